// What failed and verified pieces say about the peers that sent their blocks. A
// peer is held responsible for a bad piece only on evidence it alone gave: it sent
// the whole failed piece, or a block of a failed piece that differs from the copy
// that later passed its SHA-1. A piece that fails with blocks of several peers is
// fetched again from one peer at a time. Two bad pieces drop the peer for the rest
// of the task: a peer we dial is known by its address and port, one that connects
// to us by its address and the listen port it names (its source port changes with
// every connect), or by its address alone when it names none. Four peers at one
// address shown to have sent a bad piece drop the address. The bookkeeping stays
// bounded: a peer that leaves without having sent a counted block is forgotten at
// once, the others when kMaxEvidencePeers are held and nothing pending names them.
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "engine/bittorrent/torrent_download_task.h"
#include "engine/bittorrent/torrent_peer_connection.h"
#include "engine/common/engine_log.h"
#include "engine/download/download_resource.h"

namespace nimbrel {

int TorrentDownloadTask::evidenceIdOf(const std::string& host, uint16_t port) {
  std::string key = peer_key(host, port);
  auto found = evidenceIds.find(key);
  if (found != evidenceIds.end()) return found->second;
  if (evidencePeers.size() >= evidenceSweepAt) sweepEvidence();
  int peer = nextEvidenceId;
  if (!freeEvidenceIds.empty()) {
    peer = freeEvidenceIds.back();
    freeEvidenceIds.pop_back();
  } else {
    ++nextEvidenceId;
  }
  EvidencePeer& record = evidencePeers[peer];
  record.key = key;
  record.host = host;
  evidenceIds.emplace(std::move(key), peer);
  return peer;
}

void TorrentDownloadTask::noteBlockSource(int32_t piece, uint64_t offset, int peer) {
  std::vector<BlockSource>& sources = pieceSources[piece];
  // A piece has at least a block's worth of sources; many more where small files cut it.
  if (sources.empty()) sources.reserve(std::max<size_t>(1, layout.getPieceLength() / TorrentLayout::kBlockLength));
  sources.push_back({offset, peer});
  auto found = evidencePeers.find(peer);
  if (found != evidencePeers.end()) found->second.contributed = true;
}

void TorrentDownloadTask::forgetEvidenceOf(const TorrentPeerConnection* leaving) {
  const int peer = leaving->getEvidenceId();
  auto found = evidencePeers.find(peer);
  if (found == evidencePeers.end() || found->second.contributed || strikes.count(peer) != 0) return;
  for (const TorrentPeerConnection* connection : connections)
    if (connection != leaving && connection->getEvidenceId() == peer) return;
  forgetEvidencePeer(peer);
}

void TorrentDownloadTask::forgetEvidencePeer(int peer) {
  auto found = evidencePeers.find(peer);
  if (found == evidencePeers.end()) return;
  evidenceIds.erase(found->second.key);
  evidencePeers.erase(found);
  strikes.erase(peer);
  freeEvidenceIds.push_back(peer);
}

void TorrentDownloadTask::sweepEvidence() {
  std::unordered_set<int> named;
  for (const TorrentPeerConnection* connection : connections) named.insert(connection->getEvidenceId());
  for (const auto& entry : pieceSources)
    for (const BlockSource& sender : entry.second) named.insert(sender.peer);
  for (const auto& entry : suspects) {
    for (const BlockSource& sender : entry.second.senders) named.insert(sender.peer);
    named.insert(entry.second.claimedBy);
  }
  std::vector<int> unnamed;
  for (const auto& entry : evidencePeers)
    if (named.count(entry.first) == 0) unnamed.push_back(entry.first);
  // Peers without a strike first; a banned peer stays refused by its key.
  for (int peer : unnamed) {
    auto found = evidencePeers.find(peer);
    if (strikesOf(peer) == 0 || bannedPeers.count(found->second.key) != 0) forgetEvidencePeer(peer);
  }
  if (evidencePeers.size() >= kMaxEvidencePeers) {
    engine_logf("torrent %d: more than %zu peers hold evidence; strikes of peers that left are forgotten", id,
                kMaxEvidencePeers);
    for (int peer : unnamed) forgetEvidencePeer(peer);
  }
  evidenceSweepAt = std::max(kMaxEvidencePeers, 2 * evidencePeers.size());
}

int TorrentDownloadTask::strikesOf(int peer) const {
  auto found = strikes.find(peer);
  return found == strikes.end() ? 0 : found->second;
}

bool TorrentDownloadTask::isBanned(const std::string& host, uint16_t port) const {
  return (!bannedPeers.empty() && bannedPeers.count(peer_key(host, port)) != 0) || isAddressBanned(host);
}

bool TorrentDownloadTask::isAddressBanned(const std::string& host) const {
  return !bannedAddresses.empty() && bannedAddresses.count(host) != 0;
}

std::vector<std::array<uint8_t, 20>> TorrentDownloadTask::blockDigests(int32_t piece) {
  std::vector<std::array<uint8_t, 20>> digests;
  ByteSpan span = layout.pieceSpan(piece);
  std::vector<uint8_t> buffer(TorrentLayout::kBlockLength);
  for (uint64_t begin = 0; begin < span.length; begin += TorrentLayout::kBlockLength) {
    int length = static_cast<int>(std::min<uint64_t>(TorrentLayout::kBlockLength, span.length - begin));
    if (readBlock(piece, static_cast<uint32_t>(begin), buffer.data(), length) != 0) return {};
    std::array<uint8_t, 20> digest;
    SHA1(buffer.data(), static_cast<size_t>(length), digest.data());
    digests.push_back(digest);
  }
  return digests;
}

void TorrentDownloadTask::judgeFailedPiece(int32_t piece) {
  std::vector<BlockSource> senders;
  auto found = pieceSources.find(piece);
  if (found != pieceSources.end()) {
    senders = std::move(found->second);
    pieceSources.erase(found);
  }
  std::vector<int> peers;
  for (const BlockSource& sender : senders)
    if (std::find(peers.begin(), peers.end(), sender.peer) == peers.end()) peers.push_back(sender.peer);
  std::vector<uint64_t> blocks;
  for (const BlockSource& sender : senders)
    if (std::find(blocks.begin(), blocks.end(), sender.offset) == blocks.end()) blocks.push_back(sender.offset);
  uint64_t blockCount = (layout.pieceSpan(piece).length + TorrentLayout::kBlockLength - 1) / TorrentLayout::kBlockLength;
  auto suspect = suspects.find(piece);
  if (peers.size() == 1 && blocks.size() == blockCount) {
    // One peer sent every block of this copy: the copy is its own.
    strike(peers.front(), piece);
    if (suspect != suspects.end()) {
      suspect->second.claimedBy = 0;
      suspect->second.claimSerial = 0;
    }
    return;
  }
  if (peers.empty()) return;
  if (suspect != suspects.end()) {
    // Several peers again (late blocks of earlier requests): the first failed copy
    // stays the one compared with the copy that passes.
    suspect->second.claimedBy = 0;
    suspect->second.claimSerial = 0;
    return;
  }
  Suspect record;
  record.senders = std::move(senders);
  record.digests = blockDigests(piece);
  suspects.emplace(piece, std::move(record));
}

void TorrentDownloadTask::judgeVerifiedPiece(int32_t piece) {
  pieceSources.erase(piece);
  auto suspect = suspects.find(piece);
  if (suspect == suspects.end()) return;
  Suspect record = std::move(suspect->second);
  suspects.erase(suspect);
  if (record.digests.empty()) return;
  std::vector<std::array<uint8_t, 20>> good = blockDigests(piece);
  if (good.size() != record.digests.size()) return;
  uint64_t pieceStart = layout.pieceSpan(piece).offset;
  // The one sender of each 16 KiB block (0: none; -1: several, which proves nothing).
  std::vector<int> senderOf(good.size(), 0);
  for (const BlockSource& sender : record.senders) {
    if (sender.offset < pieceStart) continue;
    size_t index = static_cast<size_t>((sender.offset - pieceStart) / TorrentLayout::kBlockLength);
    if (index >= senderOf.size()) continue;
    int& one = senderOf[index];
    one = one == 0 || one == sender.peer ? sender.peer : -1;
  }
  std::vector<int> struck;
  for (size_t index = 0; index < good.size(); ++index) {
    int peer = senderOf[index];
    if (peer <= 0 || good[index] == record.digests[index]) continue;
    if (std::find(struck.begin(), struck.end(), peer) != struck.end()) continue;
    struck.push_back(peer);
    strike(peer, piece);
  }
}

bool TorrentDownloadTask::maySendPiece(int32_t piece, int peer) {
  auto suspect = suspects.find(piece);
  if (suspect == suspects.end()) return true;
  Suspect& record = suspect->second;
  if (record.claimedBy == 0 || record.claimedBy == peer) return true;
  // The claim lasts while the claiming connection is fetching: open, unchoked, with
  // requests out. A peer that chokes this side or stops answering lets it go.
  for (TorrentPeerConnection* connection : connections)
    if (connection->getSerial() == record.claimSerial && !connection->isClosed() && connection->peerUnchoking() &&
        connection->activeRequests() > 0)
      return false;
  record.claimedBy = 0;
  record.claimSerial = 0;
  return true;
}

void TorrentDownloadTask::strike(int peer, int32_t piece) {
  auto found = evidencePeers.find(peer);
  if (found == evidencePeers.end()) return;
  const std::string key = found->second.key;
  const std::string host = found->second.host;
  int count = ++strikes[peer];
  engine_logf("torrent %d: peer %s sent bad piece %d", id, key.c_str(), piece);
  if (count == 1 && !isAddressBanned(host)) {
    auto tally = addressStrikes.find(host);
    if (tally == addressStrikes.end() && addressStrikes.size() < kMaxEvidencePeers)
      tally = addressStrikes.emplace(host, 0).first;
    if (tally != addressStrikes.end() && ++tally->second >= kStruckPeersPerAddress) {
      engine_logf("torrent %d: dropping address %s, where %d peers sent bad pieces", id, host.c_str(),
                  tally->second);
      addressStrikes.erase(tally);
      bannedAddresses.insert(host);
      for (DownloadResource* resource : resources) {
        if (resource->host != host) continue;
        resource->rejected = true;
        resource->usable = false;
      }
      std::vector<TorrentPeerConnection*> open = connections;
      for (TorrentPeerConnection* connection : open)
        if (!connection->isClosed() && connection->getHost() == host) connection->close();
    }
  }
  if (count < kBadPiecesBeforeBan || bannedPeers.count(key)) return;
  engine_logf("torrent %d: dropping peer %s, which sent %d bad pieces", id, key.c_str(), count);
  bannedPeers.insert(key);
  for (DownloadResource* resource : resources) {
    if (resource->type != RESOURCE_TYPE_BITTORRENT || peer_key(resource->host, resource->port) != key) continue;
    resource->rejected = true;
    resource->usable = false;
  }
  std::vector<TorrentPeerConnection*> open = connections;
  for (TorrentPeerConnection* connection : open)
    if (!connection->isClosed() && connection->getEvidenceId() == peer) connection->close();
}

}  // namespace nimbrel
