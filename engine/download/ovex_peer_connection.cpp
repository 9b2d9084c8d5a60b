/*
 * Runs one connection of a download task as a chain of events: the constructor registers it and
 * sends the first messages, and the rest happens in routed messages and timer callbacks. A piece
 * index goes from sendRequest into requestQueue, then into inFlight as a job, and leaves through
 * storePiece, which hands the bytes to the task and lets finishPiece start the next one. The
 * inherited requests map decides whether a queued index is still wanted. Endings go through close
 * to onClosed, where answered separates a failed connection from a normal close.
 */
#include "engine/download/ovex_peer_connection.h"

#include <algorithm>

#include "engine/common/engine_clock.h"
#include "engine/common/engine_log.h"
#include "engine/common/piece_bitfield.h"
#include "engine/download/download_bitfield.h"
#include "engine/download/download_resource.h"
#include "engine/download/download_task.h"

namespace nimbrel {
namespace {

int64_t unixSeconds() { return now_us() / 1000000; }

// A peer address that can be contacted: not 0.0.0.0, not the broadcast address,
// and a port.
bool contactable(const OvexPeerAddress& peer) {
  return peer.address != 0 && peer.address != 0xFFFFFFFFu && peer.port != 0;
}

}  // namespace

OvexPeerConnection::OvexPeerConnection(DownloadTask* task, DownloadResource* source, OvexTrackerClient* client)
    : BasePeerConnection(source, RESOURCE_TYPE_OVEX), task(task), client(client) {
  DownloadBitfield* picker = task ? task->getDownloadBitfield() : nullptr;
  taskBitfield = picker ? picker->getBitfield() : nullptr;
  fileSize = task ? task->getTotalLength() : 0;
  serverQuery = source && source->fromService;
  if (source) fileId = source->fileId;
  if (client) {
    waitTimer = client->makeTimer("answer", [this] { onAnswerTimeout(); });
  }
  // Registration is tried last, once everything it needs is known to exist. If the key is refused,
  // registered is still false, so close leaves the other connection's entry alone. Nothing is sent
  // before this point because replies are routed by the registered key.
  if (!task || !source || !source->hasFileId || !taskBitfield || !client || client->registerConnection(key(), this) != 0) {
    close();
    return;
  }
  registered = true;
  if (serverQuery) {
    client->sendOpcode76();
    client->sendToServerA(ovex_build_file_query(client->getSessionId(), fileId));
    client->sendOpcode18();
    client->sendOpcode80();
    client->sendOpcode102(fileId, fileSize);
  } else {
    sendToPeer(ovex_build_peer_hello(fileId, fileSize, client->getSessionId()));
  }
  // This one deadline covers the whole greeting: messages 15 and 48 do not extend it, and it is
  // stopped only by a peer list, a usable range list or the close.
  waitTimer->arm(kAnswerMilliseconds);
}

OvexPeerConnection::~OvexPeerConnection() {
  if (registered && client) client->unregisterConnection(key(), this);
  waitTimer.reset();
  if (peerBitfield) bitfield_free(peerBitfield);
  requestQueue.clear();
  inFlight.clear();
}

// A query is keyed by a fixed host and port 0 instead of its source's address, so two queries for
// the same file share a key and the second is refused.
OvexPeerKey OvexPeerConnection::key() const {
  if (serverQuery) return OvexPeerKey{fileId, kOvexQueryHost, 0};
  return OvexPeerKey{fileId, resource ? resource->host : std::string(), resource ? resource->port : uint16_t{0}};
}

void OvexPeerConnection::sendToPeer(const std::vector<uint8_t>& opcodeAndBody) {
  if (!resource) return;
  client->sendMessage(opcodeAndBody, resource->host, resource->port);
  uploadsz += opcodeAndBody.size();
}

int OvexPeerConnection::poll() {
  if (!peerBitfield) return -1;
  for (const auto& entry : requests)
    if (entry.second) return 0;
  requests.clear();
  return 1;
}

int OvexPeerConnection::canRetry() { return bitfield_is_interesting(peerBitfield, taskBitfield) == 1 ? 1 : 0; }

int OvexPeerConnection::fillRequests(RequestMap& map) {
  DownloadBitfield* picker = task->getDownloadBitfield();
  if (!picker || !peerBitfield) return -1;
  return picker->pickPiecesDefault(getSerial(), RESOURCE_TYPE_OVEX, peerBitfield, &map);
}

// With 3 or 4 pieces in flight the index only waits in the queue; with 2, the call below may start
// up to three queued pieces at once.
void OvexPeerConnection::sendRequest(PieceState* piece) {
  if (!piece || closed) return;
  requestQueue.push_back(piece->index);
  if (inFlight.size() < kStartBelow) issueRequests();
}

void OvexPeerConnection::issueRequests() {
  while (!closed && !requestQueue.empty() && inFlight.size() < kMaxInFlight) {
    int index = requestQueue.front();
    requestQueue.pop_front();
    // An index can go stale while it waits: its request may have left the map, or a job for it may
    // still exist, such as one whose finished piece the cache refused.
    if (inFlight.count(index) || requests.find(index) == requests.end()) continue;
    startPiece(index);
  }
  if (!closed && requestQueue.empty()) (void)onPollTimer();
}

void OvexPeerConnection::startPiece(int index) {
  auto [start, length] = task->pieceRange(index);
  OvexPieceAssembly assembly(index, start, start + length, fileSize);
  if (!assembly.valid()) {
    // Left in the request map: the request timeout ends the connection.
    engine_logf("ovex: piece %d cannot be fetched in blocks", index);
    return;
  }
  auto job = std::make_unique<PieceJob>(std::move(assembly));
  job->timer = client->makeTimer("progress", [this, index] { onProgressExpiry(index); });
  for (uint32_t block : job->assembly.missingBlocks()) job->pending.push_back(block);
  PieceJob& started = *job;
  inFlight[index] = std::move(job);
  askForBlocks(started);
}

// The timer is armed even when nothing is left to ask for, since blocks already asked for can
// still be lost. An arriving block that leaves its piece incomplete also leads here: for a piece
// of 16 blocks, the start asks for 2 and the first seven arrivals for the other 14.
void OvexPeerConnection::askForBlocks(PieceJob& job) {
  job.timer->arm(kProgressMilliseconds);
  uint32_t blocks[kBlocksPerRequest];
  size_t count = 0;
  while (count < kBlocksPerRequest && !job.pending.empty()) {
    blocks[count++] = job.pending.front();
    job.pending.pop_front();
  }
  if (count > 0) sendToPeer(ovex_build_block_request(fileId, client->getSessionId(), blocks, count));
}

// The count of timeouts runs over the job's whole life: an arriving block restarts the timer, not
// the count.
void OvexPeerConnection::onProgressExpiry(int index) {
  auto it = inFlight.find(index);
  if (closed || it == inFlight.end()) return;
  PieceJob& job = *it->second;
  if (job.timeouts >= kMaxReasks) {
    finishPiece(index, false);
    return;
  }
  job.timeouts += 1;
  // The list is rebuilt from what has not arrived, so blocks that were asked for and lost come
  // round again, lowest first. For a refused piece it stays empty and the call below only restarts
  // the timer.
  job.pending.clear();
  if (!job.refused)
    for (uint32_t block : job.assembly.missingBlocks()) job.pending.push_back(block);
  askForBlocks(job);
}

void OvexPeerConnection::onPieceData(const OvexDataBlock& block) {
  if (closed || serverQuery) return;
  if (block.length != OvexPieceAssembly::expectedBlockLength(block.blockNumber, fileSize)) {
    droppedBlocks += 1;
    return;
  }
  // A block may hold the end of one piece and the start of the next.
  int taken[kMaxInFlight];
  size_t takenCount = 0;
  // With pieces of 1500 bytes from offset 0, block 1 (bytes 1024 to 2047) gives its first 476
  // bytes to piece 0 and the other 548 to piece 1.
  for (auto& [index, job] : inFlight) {
    if (job->refused || !job->assembly.covers(block.blockNumber)) continue;
    if (job->assembly.place(block.blockNumber, block.data, block.length) == OvexPieceAssembly::Placement::TAKEN &&
        takenCount < kMaxInFlight)
      taken[takenCount++] = index;
  }
  if (takenCount == 0) {
    droppedBlocks += 1;
    return;
  }
  // Storing a piece erases its job and may start others, which would upset a loop over inFlight
  // itself. That is why the indexes were gathered first and each is looked up again here.
  for (size_t i = 0; i < takenCount && !closed; ++i) {
    auto it = inFlight.find(taken[i]);
    if (it == inFlight.end()) continue;
    if (it->second->assembly.complete())
      storePiece(taken[i]);
    else
      askForBlocks(*it->second);
  }
}

void OvexPeerConnection::storePiece(int index) {
  PieceJob& job = *inFlight.at(index);
  auto entry = requests.find(index);
  bool doneElsewhere = entry != requests.end() && entry->second && entry->second->done;
  // The request leaves the map before the write is tried, so a piece released after a refusal has
  // no entry left that onClosed would release a second time.
  if (entry != requests.end()) requests.erase(entry);
  const int length = job.assembly.length();
  if (!doneElsewhere) {
    if (task->cacheBlock(index, 0, job.assembly.data(), length) < 0) {
      // Back to the picker; the job's remaining expiries end in a failure.
      task->releaseRequest(index);
      job.refused = true;
      return;
    }
    downsz += static_cast<uint64_t>(length);
    if (task->markPieceDone(index) == 1) task->addDownloadedBytes(length);
  }
  connecting = true;
  job.timer->cancel();
  finishPiece(index, true);
}

void OvexPeerConnection::finishPiece(int index, bool success) {
  auto it = inFlight.find(index);
  if (it == inFlight.end()) return;
  // The job may be running its own timer's callback: the timer is freed with it,
  // which the timers allow, and nothing of the job is touched afterwards.
  std::unique_ptr<PieceJob> job = std::move(it->second);
  inFlight.erase(it);
  job.reset();
  if (success)
    issueRequests();
  else
    close();
}

void OvexPeerConnection::onAnswerTimeout() {
  if (!closed) close();
}

void OvexPeerConnection::onPeerList(const std::vector<OvexPeerAddress>& peers) {
  if (closed || !serverQuery) return;
  // Set for an empty list too, so a query that finds no peers ends as a normal close and not as a
  // failure.
  answered = true;
  waitTimer->cancel();
  for (const OvexPeerAddress& peer : peers) {
    if (!contactable(peer)) continue;
    auto* source = new DownloadResource();
    source->type = RESOURCE_TYPE_OVEX;
    source->host = ovex_address_text(peer.address);
    source->port = peer.port;
    source->ipv4 = peer.address;
    source->fileId = fileId;
    source->hasFileId = true;
    // The query repeats every few seconds and names the same peers again.
    if (task->hasResource(source)) {
      delete source;
      continue;
    }
    task->addResource(source);
  }
  resource->lastQueryTime = unixSeconds();
  close();
}

void OvexPeerConnection::onOpcode15() {
  if (closed || serverQuery) return;
  uint32_t address = 0;
  (void)ovex_parse_address(resource->host, &address);
  sendToPeer(ovex_build_peer_info(fileId, client->getSessionId(), address, resource->port));
}

void OvexPeerConnection::onOpcode48() {
  if (closed || serverQuery) return;
  sendToPeer(ovex_build_empty_ranges(fileId));
}

void OvexPeerConnection::onPeerRanges(const std::vector<OvexByteRange>& ranges) {
  if (closed || serverQuery) return;
  if (ranges.empty()) {
    resource->noInterestAt = static_cast<uint64_t>(now_us());
    close();
    return;
  }
  PieceBitfield* held = ovex_peer_bitfield(taskBitfield, fileSize, ranges);
  // The previous bitfield, if there is one, stays in use. On a first list the answer timer is
  // still running and will end the connection.
  if (!held) return;
  // Only pieces whose bytes the piece hashes check are taken from a peer.
  task->keepCheckablePieces(held);
  if (peerBitfield) bitfield_free(peerBitfield);
  peerBitfield = held;
  if (bitfield_is_interesting(peerBitfield, taskBitfield) != 1) {
    resource->noInterestAt = static_cast<uint64_t>(now_us());
    close();
    return;
  }
  resource->noInterestAt = 0;
  resource->delivered = true;
  resource->state = 2;
  answered = true;
  waitTimer->cancel();
  (void)onPollTimer();
}

void OvexPeerConnection::close() {
  if (registered) {
    client->unregisterConnection(key(), this);
    registered = false;
  }
  onClosed();
}

void OvexPeerConnection::onClosed() {
  BasePeerConnection::onClosed();
  if (closed || !isAlive()) return;
  for (const auto& entry : requests) task->releaseRequest(entry.first);
  requests.clear();
  requestQueue.clear();
  // Set before the task is told, so a call that comes back into this connection finds it closed
  // and a repeated onClosed returns early.
  closed = true;
  if (waitTimer) waitTimer->cancel();
  for (auto& entry : inFlight) entry.second->timer->cancel();
  if (!task || !resource) return;
  resource->state = 0;
  if (!answered) {
    resource->lastFailureTime = unixSeconds();
    task->onConnectionFailed(this);
  } else {
    resource->lastFailureTime = 0;
    task->onConnectionClosed(this);
  }
}

}  // namespace nimbrel
