// Between torrent pieces and the children's 16 KiB blocks: which blocks a peer can
// serve, where a received block goes, where a requested block comes from, and when
// a torrent piece is on disk, checked against its SHA-1 and counted.

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/bittorrent/piece_verifier.h"
#include "engine/bittorrent/torrent_download_task.h"
#include "engine/bittorrent/torrent_peer_connection.h"
#include "engine/common/engine_log.h"
#include "engine/common/file_utils.h"
#include "engine/common/piece_bitfield.h"
#include "engine/common/torrent_info.h"
#include "engine/download/download_bitfield.h"
#include "engine/download/download_resource.h"
#include "engine/download/download_task.h"

namespace nimbrel {
namespace {

// Sets bits first ... last (inclusive) of record.
void setBits(PieceBitfield* record, int32_t first, int32_t last) {
  first = std::max(first, 0);
  last = std::min(last, record->bitCount - 1);
  if (first > last) return;
  int32_t i = first;
  for (; i <= last && (i & 7) != 0; ++i) record->bits[i >> 3] |= static_cast<uint8_t>(0x80 >> (i & 7));
  int32_t wholeBytes = (last + 1 - i) / 8;
  if (wholeBytes > 0) {
    memset(record->bits + (i >> 3), 0xFF, static_cast<size_t>(wholeBytes));
    i += wholeBytes * 8;
  }
  for (; i <= last; ++i) record->bits[i >> 3] |= static_cast<uint8_t>(0x80 >> (i & 7));
}

uint64_t blockKey(int slot, int block) {
  return (uint64_t{static_cast<uint32_t>(slot)} << 32) | static_cast<uint32_t>(block);
}

}  // namespace

// ---- childSlots ------------------------------------------------------------------

const TorrentDownloadTask::ChildSlot* TorrentDownloadTask::slotStartingAt(uint64_t streamOffset) const {
  auto it = std::lower_bound(childSlots.begin(), childSlots.end(), streamOffset,
                             [](const ChildSlot& slot, uint64_t offset) { return slot.grid.span.offset < offset; });
  return it != childSlots.end() && it->grid.span.offset == streamOffset ? &*it : nullptr;
}

std::vector<TorrentDownloadTask::ChildSlot>::const_iterator TorrentDownloadTask::firstSlotEndingAfter(
    uint64_t streamOffset) const {
  // Spans are disjoint and in stream order: their ends are in order too.
  return std::upper_bound(childSlots.begin(), childSlots.end(), streamOffset,
                          [](uint64_t offset, const ChildSlot& slot) { return offset < slot.grid.span.end(); });
}

const TorrentDownloadTask::ChildSlot* TorrentDownloadTask::findSlot(int slot) const {
  if (slot <= 0 || static_cast<size_t>(slot) >= slotOffsets.size() || slotOffsets[static_cast<size_t>(slot)] == kNoSlot)
    return nullptr;
  return slotStartingAt(slotOffsets[static_cast<size_t>(slot)]);
}

const TorrentDownloadTask::ChildSlot* TorrentDownloadTask::findSlotOfTask(const DownloadTask* child) const {
  auto found = slotOfChild.find(child);
  return found == slotOfChild.end() ? nullptr : findSlot(found->second);
}

const TorrentDownloadTask::ChildSlot* TorrentDownloadTask::findSlotOfFile(int fileIndex, uint64_t streamOffset) const {
  const ChildSlot* found = slotStartingAt(streamOffset);
  return found && found->fileIndex == fileIndex ? found : nullptr;
}

TorrentDownloadTask::PieceCheck TorrentDownloadTask::getPieceCheck(int32_t piece) const {
  if (piece < 0 || static_cast<size_t>(piece) >= pieceChecks.size()) return PIECE_OPEN;
  return static_cast<PieceCheck>(pieceChecks[static_cast<size_t>(piece)]);
}

size_t TorrentDownloadTask::checksOutstanding() const { return verifier ? verifier->outstanding() : 0; }

bool TorrentDownloadTask::diskBusy() const { return writer && writer->isFull(); }

bool TorrentDownloadTask::wantsPiece(int piece) const {
  if (piece < 0 || piece >= layout.pieceCount()) return false;
  bool selected = (wanted[static_cast<size_t>(piece) >> 3] >> (7 - (piece & 7))) & 1;
  return selected && pieceChecks[static_cast<size_t>(piece)] != PIECE_VERIFIED;
}

bool TorrentDownloadTask::isInteresting(const PieceBitfield* peerPieces) const {
  if (!peerPieces || !bitfield || peerPieces->byteLength != bitfield->byteLength) return false;
  for (int32_t i = 0; i < bitfield->byteLength; ++i)
    if (peerPieces->bits[i] & wanted[static_cast<size_t>(i)] & ~bitfield->bits[i]) return true;
  return false;
}

// ---- requests ---------------------------------------------------------------

void PeerBlockViews::clear() {
  for (auto& entry : bySlot) bitfield_free(entry.second);
  bySlot.clear();
}

const std::vector<int>& TorrentDownloadTask::pickableSlots() const {
  if (pickableEdition == slotsEdition) return pickable;
  // Positions in childSlots: the running files, and the side stretches with a byte
  // in the pieces of one of them.
  std::vector<size_t>& positions = pickablePositions;
  positions.clear();
  // Adds the side stretches over the pieces of own; false when none of them misses a block.
  auto addSideStretches = [&](const ChildSlot& own) {
    bool missing = false;
    auto [first, last] = layout.piecesOverlapping(own.grid.span);
    if (first > last) return false;
    uint64_t from = layout.pieceSpan(first).offset;
    uint64_t to = layout.pieceSpan(last).end();
    for (auto it = firstSlotEndingAfter(from); it != childSlots.end() && it->grid.span.offset < to; ++it) {
      if (!it->side) continue;
      positions.push_back(static_cast<size_t>(it - childSlots.begin()));
      const DownloadBitfield* picker = it->task ? it->task->getDownloadBitfield() : nullptr;
      missing = missing || !picker || picker->getRemaining() > 0;
    }
    return missing;
  };
  for (const DownloadTask* child : runningChildren) {
    const ChildSlot* own = findSlotOfTask(child);
    if (!own) continue;
    positions.push_back(static_cast<size_t>(own - childSlots.data()));
    // Side stretches exist only beside files left out of the selection.
    if (!sideChildren.empty()) (void)addSideStretches(*own);
  }
  // Files that wait for their checks keep the stretches they need until those are
  // in; a file that ended, runs again or needs no more is forgotten.
  std::sort(checkWaiters.begin(), checkWaiters.end());
  checkWaiters.erase(std::unique(checkWaiters.begin(), checkWaiters.end()), checkWaiters.end());
  size_t kept = 0;
  for (int slot : checkWaiters) {
    const ChildSlot* own = sideChildren.empty() ? nullptr : findSlot(slot);
    if (!own || !own->task || own->finished || own->task->isStopped() ||
        std::find(runningChildren.begin(), runningChildren.end(), own->task) != runningChildren.end())
      continue;
    if (addSideStretches(*own)) checkWaiters[kept++] = slot;
  }
  checkWaiters.resize(kept);
  // And those of the pieces that selected files that started hold until verified;
  // each held piece's are looked up once, however many files share it.
  if (!sideChildren.empty())
    for (const auto& [piece, holders] : sidePieceHolders) {
      if (!wantsPiece(piece)) continue;  // verified already
      ByteSpan span = layout.pieceSpan(piece);
      for (auto it = firstSlotEndingAfter(span.offset); it != childSlots.end() && it->grid.span.offset < span.end(); ++it)
        if (it->side) positions.push_back(static_cast<size_t>(it - childSlots.begin()));
    }
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  pickable.clear();
  for (size_t position : positions) pickable.push_back(childSlots[position].slot);
  pickableEdges.assign(pickable.size(), kEdgesUnknown);
  pickableEdition = slotsEdition;
  return pickable;
}

const std::vector<int32_t>& TorrentDownloadTask::filesNextInLine() const {
  if (nextInLineEdition == slotsEdition) return nextInLine;
  nextInLine = pendingFiles.firstInLine(kMaxRunningFiles);
  std::sort(nextInLine.begin(), nextInLine.end());
  nextInLineEdition = slotsEdition;
  return nextInLine;
}

bool TorrentDownloadTask::stretchWaitsForFile(const ByteSpan& span) const {
  if (span.length == 0) return false;
  for (int32_t file = layout.fileAtOffset(span.offset);
       file >= 0 && file < layout.fileCount() && layout.fileOffset(file) < span.end(); ++file) {
    if (layout.fileLength(file) == 0) continue;
    auto record = selectedFiles.find(file);
    if (record == selectedFiles.end() || record->second.finished) continue;
    if (record->second.task && record->second.task->isStarted()) continue;
    const std::vector<int32_t>& soon = filesNextInLine();
    if (std::binary_search(soon.begin(), soon.end(), file)) return true;
  }
  return false;
}

uint8_t TorrentDownloadTask::waitingEdges(const ChildSlot& slot) const {
  // Files larger than a block run three at a time: a block of theirs held back
  // would leave the peer with too little to answer.
  if (slot.side || !slot.task || slot.grid.span.length > TorrentLayout::kBlockLength) return 0;
  const ByteSpan& span = slot.grid.span;
  const uint64_t block = TorrentLayout::kBlockLength;
  uint8_t edges = 0;
  uint64_t stretchStart = span.offset / block * block;
  if (stretchStart < span.offset && stretchWaitsForFile({stretchStart, span.offset - stretchStart}))
    edges |= kFirstBlockWaits;
  // Pieces are whole 16 KiB stretches: a stretch ends within the stream's last piece.
  uint64_t stretchEnd = std::min((span.end() + block - 1) / block * block, layout.totalLength());
  if (span.end() < stretchEnd && stretchWaitsForFile({span.end(), stretchEnd - span.end()}))
    edges |= kLastBlockWaits;
  return edges;
}

void TorrentDownloadTask::notePeerPiece(PeerBlockViews* views, int32_t piece) const {
  if (!views || views->bySlot.empty()) return;
  ByteSpan span = layout.pieceSpan(piece);
  for (auto& entry : views->bySlot) {
    const ChildSlot* found = findSlot(entry.first);
    if (!found) continue;
    auto [firstBlock, lastBlock] = found->grid.blocksOverlapping(span);
    setBits(entry.second, firstBlock, lastBlock);
  }
}

int TorrentDownloadTask::pickBlocks(uint64_t serial, int peer, const PieceBitfield* peerPieces, PeerBlockViews* views,
                                    HeldRequests* held, const std::vector<int>& suggested, int count,
                                    std::vector<PickedBlock>* picked) {
  if (stopped || !peerPieces || !bitfield || count <= 0) return 0;
  const std::vector<int>& slots = pickableSlots();
  // Views of children that may no longer download are dropped.
  if (views->edition != slotsEdition) {
    for (auto it = views->bySlot.begin(); it != views->bySlot.end();) {
      if (std::find(slots.begin(), slots.end(), it->first) == slots.end()) {
        bitfield_free(it->second);
        it = views->bySlot.erase(it);
      } else {
        ++it;
      }
    }
    views->edition = slotsEdition;
  }
  int total = 0;
  std::vector<int32_t> taken;
  // A block that shares its 16 KiB stretch with a selected file that has not
  // started waits for it, so that the two go out as one whole-stretch request;
  // a connection with nothing else to ask for and nothing asked takes it as it is.
  bool holdEdges = true;
  bool edgesHeld = false;
  for (size_t i = 0;; ++i) {
    if (i == slots.size()) {
      bool asking = std::any_of(held->begin(), held->end(), [](const auto& entry) { return !entry.second.empty(); });
      if (total > 0 || !edgesHeld || !holdEdges || asking) break;
      holdEdges = false;
      i = 0;
    }
    if (total >= count) break;
    const int slot = slots[i];
    const ChildSlot* candidate = &childSlots[pickablePositions[i]];
    if (!candidate->task) continue;
    DownloadTask* child = candidate->task;
    DownloadBitfield* picker = child->getDownloadBitfield();
    if (child->getState() != TASK_STATE_RUNNING || child->isStopped() || !picker || picker->getRemaining() == 0)
      continue;
    // A file whose every missing block this peer has been asked for already (the
    // running small files, mostly) is passed over before its views are looked at.
    auto asked = held->find(slot);
    if (asked != held->end() && picker->holdsAllMissing(asked->second)) continue;
    ChildGrid grid = candidate->grid;
    auto [firstPiece, lastPiece] = layout.piecesOverlapping(grid.span);
    PieceBitfield*& view = views->bySlot[slot];
    if (!view) {
      // The peer's pieces on the child's block grid, built once per child.
      const PieceBitfield* own = picker->getBitfield();
      view = bitfield_create(own->bitCount, own->pieceLength, own->totalLength);
      if (!view) {
        views->bySlot.erase(slot);
        return total;
      }
      for (int32_t piece = firstPiece; piece <= lastPiece; ++piece) {
        if (bitfield_get(peerPieces, piece) != 1) continue;
        auto [firstBlock, lastBlock] = grid.blocksOverlapping(layout.pieceSpan(piece));
        setBits(view, firstBlock, lastBlock);
      }
    }
    // Pieces being fetched again from another single peer are hidden for this pick.
    std::vector<std::pair<int32_t, int32_t>> hidden;
    for (auto it = suspects.lower_bound(firstPiece); it != suspects.end() && it->first <= lastPiece; ++it) {
      if (maySendPiece(it->first, peer)) continue;
      auto [firstBlock, lastBlock] = grid.blocksOverlapping(layout.pieceSpan(it->first));
      for (int32_t block = firstBlock; block <= lastBlock; ++block) (void)bitfield_set(view, block, 0);
      hidden.emplace_back(firstBlock, lastBlock);
    }
    // The peer's suggestions (a bounded list) first.
    std::vector<int32_t> preferred;
    for (int piece : suggested) {
      if (piece < firstPiece || piece > lastPiece) continue;
      auto [firstBlock, lastBlock] = grid.blocksOverlapping(layout.pieceSpan(piece));
      for (int32_t block = firstBlock; block <= lastBlock; ++block) preferred.push_back(block);
    }
    std::sort(preferred.begin(), preferred.end());
    // Edge blocks waiting for a file beside them are hidden for this pick.
    std::array<std::pair<int32_t, int>, 2> waiting{{{-1, 0}, {-1, 0}}};
    uint8_t& edges = pickableEdges[i];
    if (holdEdges && (edges & kEdgesUnknown)) edges = waitingEdges(*candidate);
    if (holdEdges && edges != 0) {
      if (edges & kFirstBlockWaits) waiting[0] = {0, bitfield_get(view, 0)};
      const int32_t last = grid.blockCount() - 1;
      if (edges & kLastBlockWaits) waiting[1] = {last, bitfield_get(view, last)};
      for (const auto& [block, had] : waiting)
        if (block >= 0 && had == 1) {
          (void)bitfield_set(view, block, 0);
          edgesHeld = true;
        }
    }
    taken.clear();
    PieceRequestMap* requests = asked != held->end() ? &asked->second : &(*held)[slot];
    int got = picker->pickUpTo(serial, RESOURCE_TYPE_BITTORRENT, view, requests, count - total,
                               preferred.empty() ? nullptr : &preferred, &taken);
    for (const auto& [block, had] : waiting)
      if (block >= 0 && had == 1) (void)bitfield_set(view, block, 1);
    for (const auto& range : hidden) {
      int32_t piece = static_cast<int32_t>(grid.requestSpan(range.first).offset / layout.getPieceLength());
      if (bitfield_get(peerPieces, piece) == 1) setBits(view, range.first, range.second);
    }
    for (int32_t block : taken) {
      picked->push_back({slot, block});
      // The first peer to take a block of a suspect piece fetches the whole of it.
      ByteSpan own = grid.ownSpan(block);
      auto suspect = suspects.find(static_cast<int32_t>(own.offset / layout.getPieceLength()));
      if (suspect != suspects.end() && suspect->second.claimedBy == 0) {
        suspect->second.claimedBy = peer;
        suspect->second.claimSerial = serial;
      }
    }
    total += got;
  }
  return total;
}

void TorrentDownloadTask::noteRequestSent(int slot, int block, TorrentPeerConnection* connection) {
  blockAskers.emplace(blockKey(slot, block), connection);
}

void TorrentDownloadTask::noteRequestEnded(int slot, int block, TorrentPeerConnection* connection) {
  auto [first, last] = blockAskers.equal_range(blockKey(slot, block));
  for (auto it = first; it != last; ++it) {
    if (it->second != connection) continue;
    blockAskers.erase(it);
    return;
  }
}

void TorrentDownloadTask::onBlockArrived(int slot, int block, TorrentPeerConnection* from) {
  auto [first, last] = blockAskers.equal_range(blockKey(slot, block));
  if (first == last) return;
  // Taken out of the record as their requests are cancelled.
  std::vector<TorrentPeerConnection*> waiting;
  for (auto it = first; it != last; ++it)
    if (it->second != from) waiting.push_back(it->second);
  for (TorrentPeerConnection* connection : waiting)
    if (!connection->isClosed()) connection->dropDuplicate(slot, block);
}

void TorrentDownloadTask::wakeIdleConnections() {
  for (TorrentPeerConnection* connection : connections)
    if (connection->isHandshake() && !connection->isClosed()) connection->wake();
}

ByteSpan TorrentDownloadTask::requestSpan(int slot, int block) const {
  const ChildSlot* found = findSlot(slot);
  return found ? found->grid.requestSpan(block) : ByteSpan{};
}

int TorrentDownloadTask::blockAt(int slot, uint64_t streamOffset) const {
  const ChildSlot* found = findSlot(slot);
  if (!found) return -1;
  uint64_t base = found->grid.span.offset - static_cast<uint64_t>(found->grid.firstOffset());
  if (streamOffset < base || (streamOffset - base) % TorrentLayout::kBlockLength != 0) return -1;
  uint64_t block = (streamOffset - base) / TorrentLayout::kBlockLength;
  return block < static_cast<uint64_t>(found->grid.blockCount()) ? static_cast<int>(block) : -1;
}

int TorrentDownloadTask::writeBlock(int slot, int block, const uint8_t* data, int length) {
  const ChildSlot* found = findSlot(slot);
  if (!found || !found->task || stopped) return 0;  // the child is gone: dropped
  DownloadBitfield* picker = found->task->getDownloadBitfield();
  // A copy of a block already received (end game) never overwrites it.
  if (!picker || bitfield_get(picker->getBitfield(), block) != 0) return 0;
  ByteSpan request = found->grid.requestSpan(block);
  if (length < 0 || static_cast<uint64_t>(length) != request.length) return -1;
  return found->task->cacheBlock(block, 0, data, length);
}

int TorrentDownloadTask::markPieceDone(int slot, int block, int peer) {
  const ChildSlot* found = findSlot(slot);
  if (!found || !found->task || stopped) return 0;
  ChildGrid grid = found->grid;
  DownloadTask* child = found->task;
  ByteSpan own = grid.ownSpan(block);
  int newlyDone = child->markPieceDone(block);
  if (!newlyDone) return 0;
  child->addDownloadedBytes(static_cast<int>(own.length));
  if (peer > 0 && own.length > 0) {
    int32_t piece = static_cast<int32_t>(own.offset / layout.getPieceLength());
    noteBlockSource(piece, grid.blockStart(block), peer);
  }
  return newlyDone;
}

void TorrentDownloadTask::releaseRequest(int slot, int block) {
  const ChildSlot* found = findSlot(slot);
  if (!found || !found->task || stopped) return;
  found->task->releaseRequest(block);
}

int TorrentDownloadTask::readBlock(int piece, uint32_t begin, uint8_t* buffer, int length) {
  if (length < 0 || !bitfield) return -1;
  uint64_t position = static_cast<uint64_t>(piece) * layout.getPieceLength() + begin;
  int done = 0;
  while (done < length) {
    auto it = std::upper_bound(childSlots.begin(), childSlots.end(), position,
                               [](uint64_t offset, const ChildSlot& slot) { return offset < slot.grid.span.offset; });
    if (it == childSlots.begin()) return -1;
    const ChildSlot& found = *(it - 1);
    if (position >= found.grid.span.end()) return -1;  // a byte of no child
    uint64_t local = position - found.grid.span.offset;
    int count = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(length - done), found.grid.span.end() - position));
    if (found.task) {
      if (found.task->readData(local, buffer + done, count) != 0) return -1;
      found.task->addUploadedBytes(count);
    } else if (!found.finished || readFinished(found.fileIndex, local, buffer + done, count) != 0) {
      return -1;  // a file not started yet, or one that cannot be read
    }
    done += count;
    position += static_cast<uint64_t>(count);
  }
  return 0;
}

int TorrentDownloadTask::readFinished(int fileIndex, uint64_t offset, uint8_t* buffer, int length) {
  FileDescriptorPool::Handle file = getFinishedFile(fileIndex);
  if (!file || length < 0) return -1;
  FileDescriptorPool::Lease held = FileDescriptorPool::instance().lease(file);
  if (!held) return -1;
  return pread_fully(held.descriptor(), buffer, static_cast<size_t>(length), offset) ? 0 : -1;
}

// ---- children's reports -----------------------------------------------------

void TorrentDownloadTask::onChildPieceDone(int, int fileIndex, uint64_t fileOffset, int block) {
  const ChildSlot* found = findSlotOfFile(fileIndex, fileOffset);
  if (!found) return;
  ByteSpan own = found->grid.ownSpan(block);
  if (own.length == 0) return;
  considerPiece(static_cast<int32_t>(own.offset / layout.getPieceLength()));
}

void TorrentDownloadTask::onChildPiecesWritten(DownloadTask* child, int firstBlock, int count) {
  const ChildSlot* found = findSlotOfTask(child);
  if (!found) return;
  ChildGrid grid = found->grid;
  int32_t last = -1;
  for (int block = firstBlock; block < firstBlock + count; ++block) {
    ByteSpan own = grid.ownSpan(block);
    if (own.length == 0) continue;
    int32_t piece = static_cast<int32_t>(own.offset / layout.getPieceLength());
    if (piece != last) considerPiece(piece);
    last = piece;
  }
}

void TorrentDownloadTask::keepWrittenBlocks(DownloadTask* child, int firstBlock, std::vector<uint8_t*>& buffers,
                                            const std::vector<size_t>& lengths,
                                            const std::vector<TorrentFileWriter::PieceDigest>& digests) {
  const ChildSlot* found = findSlotOfTask(child);
  if (!found || stopped || !verifier) return;
  // Whatever was kept of the pieces these blocks were written to is older than them.
  int32_t last = -1;
  for (size_t i = 0; i < buffers.size(); ++i) {
    ByteSpan own = found->grid.ownSpan(firstBlock + static_cast<int>(i));
    if (own.length == 0) continue;
    int32_t piece = static_cast<int32_t>(own.offset / layout.getPieceLength());
    if (piece == last) continue;
    last = piece;
    keptDigests.erase(piece);
    bool digested = std::any_of(digests.begin(), digests.end(),
                                [piece](const TorrentFileWriter::PieceDigest& digest) { return digest.piece == piece; });
    if (digested) dropKeptBlocks(piece);
  }
  for (const TorrentFileWriter::PieceDigest& digest : digests) {
    if (!wantsPiece(digest.piece) || pieceChecks[static_cast<size_t>(digest.piece)] != PIECE_OPEN) continue;
    std::array<uint8_t, 20>& kept = keptDigests[digest.piece];
    memcpy(kept.data(), digest.sha1, kept.size());
  }
  for (size_t i = 0; i < buffers.size() && i < lengths.size(); ++i) {
    ByteSpan own = found->grid.ownSpan(firstBlock + static_cast<int>(i));
    if (!buffers[i] || own.length == 0 || own.length != lengths[i]) continue;
    int32_t piece = static_cast<int32_t>(own.offset / layout.getPieceLength());
    if (!wantsPiece(piece) || pieceChecks[static_cast<size_t>(piece)] != PIECE_OPEN) continue;
    std::map<uint64_t, PieceVerifier::Bytes>& blocks = keptBlocks[piece];
    auto existing = blocks.find(own.offset);
    // The block written last is the one on disk.
    size_t replaced = existing == blocks.end() ? 0 : existing->second.length;
    if (keptBytes - replaced + own.length + verifier->heldBytes() > kMaxKeptCheckBytes) {
      if (blocks.empty()) keptBlocks.erase(piece);
      continue;
    }
    keptBytes = keptBytes - replaced + own.length;
    blocks[own.offset] = PieceVerifier::Bytes(buffers[i], own.length);
    buffers[i] = nullptr;
  }
}

void TorrentDownloadTask::dropKeptBlocks(int32_t piece) {
  auto found = keptBlocks.find(piece);
  if (found == keptBlocks.end()) return;
  for (const auto& entry : found->second) keptBytes -= entry.second.length;
  keptBlocks.erase(found);
}

void TorrentDownloadTask::dropAllKeptBlocks() {
  keptBlocks.clear();
  keptBytes = 0;
  keptDigests.clear();
}

bool TorrentDownloadTask::isChildVerified(DownloadTask* child) {
  const ChildSlot* found = findSlotOfTask(child);
  if (!found) return true;
  auto [first, last] = layout.piecesOverlapping(found->grid.span);
  for (int32_t piece = first; piece <= last; ++piece) {
    if (pieceChecks[static_cast<size_t>(piece)] == PIECE_VERIFIED) continue;
    // Every block is in and only checks are missing: the child gives its running
    // slot to a waiting one (whose bytes those checks may need).
    yieldRunningPlace(child);
    return false;
  }
  return true;
}

uint64_t TorrentDownloadTask::checkedBytes(DownloadTask* child, uint64_t offset, uint64_t wanted) const {
  const ChildSlot* found = findSlotOfTask(child);
  if (!found || stopped || offset >= found->grid.span.length) return 0;
  uint64_t start = found->grid.span.offset + offset;
  uint64_t limit = std::min(found->grid.span.end(), start + std::min(wanted, found->grid.span.length - offset));
  uint64_t at = start;
  while (at < limit) {
    int32_t piece = static_cast<int32_t>(at / layout.getPieceLength());
    if (getPieceCheck(piece) != PIECE_VERIFIED) break;
    at = layout.pieceSpan(piece).end();
  }
  return std::min(at, limit) - start;
}

// ---- checks -----------------------------------------------------------------

bool TorrentDownloadTask::slotWritten(const ChildSlot& slot, uint64_t from, uint64_t to) {
  if (slot.finished) return true;
  DownloadBitfield* picker = slot.task ? slot.task->getDownloadBitfield() : nullptr;
  if (!picker) return false;
  auto [firstBlock, lastBlock] = slot.grid.blocksOverlapping({from, to - from});
  const PieceBitfield* written = picker->getWrittenBitfield();
  for (int32_t block = firstBlock; block <= lastBlock; ++block)
    if (bitfield_get(written, block) != 1) return false;
  return true;
}

bool TorrentDownloadTask::pieceOnDisk(int32_t piece) const {
  ByteSpan span = layout.pieceSpan(piece);
  if (span.length == 0) return false;
  // Files mostly come in the torrent's order, so the piece's last file is the last
  // one written: looked at first, a piece of many small files still being filled
  // costs one look per write instead of a walk over every file written before.
  auto last = firstSlotEndingAfter(span.end() - 1);
  if (last == childSlots.end() || last->grid.span.offset >= span.end()) return false;
  if (!slotWritten(*last, std::max(last->grid.span.offset, span.offset), span.end())) return false;
  uint64_t covered = span.offset;
  for (auto it = firstSlotEndingAfter(covered); it != childSlots.end(); ++it) {
    const ChildSlot& slot = *it;
    if (slot.grid.span.offset > covered) return false;  // a gap: bytes no child keeps
    uint64_t end = std::min(slot.grid.span.end(), span.end());
    if (!slotWritten(slot, covered, end)) return false;
    covered = end;
    if (covered >= span.end()) return true;
  }
  return false;
}

void TorrentDownloadTask::considerPiece(int32_t piece) {
  if (stopped || reshaping || piece < 0 || piece >= layout.pieceCount()) return;
  if (pieceChecks[static_cast<size_t>(piece)] != PIECE_OPEN) return;
  if (!wantsPiece(piece) || !pieceOnDisk(piece)) return;
  // A file whose claim is still being answered cannot be read yet: its piece is
  // considered again once the file is there (the child reports its pieces then).
  const ByteSpan span = layout.pieceSpan(piece);
  for (auto it = firstSlotEndingAfter(span.offset); it != childSlots.end() && it->grid.span.offset < span.end(); ++it)
    if (it->task && it->task->awaitsFile()) return;
  submitCheck(piece);
}

void TorrentDownloadTask::submitCheck(int32_t piece) {
  ByteSpan span = layout.pieceSpan(piece);
  PieceVerifier::Job job;
  job.piece = piece;
  job.generation = generation;
  memcpy(job.expected, torrentInfo->pieces[static_cast<size_t>(piece)].data(), 20);
  auto digest = keptDigests.find(piece);
  if (digest != keptDigests.end()) {
    // Hashed by the writer as it wrote the piece's bytes.
    job.hashed = true;
    memcpy(job.digest, digest->second.data(), sizeof job.digest);
    keptDigests.erase(digest);
    dropKeptBlocks(piece);
  }
  auto kept = job.hashed ? keptBlocks.end() : keptBlocks.find(piece);
  if (kept != keptBlocks.end()) {
    // The bytes of every block of the piece, as written: hashed without reading the
    // files back.
    uint64_t at = span.offset;
    for (const auto& entry : kept->second) {
      if (entry.first != at) break;
      at += entry.second.length;
    }
    if (at == span.end()) {
      job.memory.reserve(kept->second.size());
      for (auto& entry : kept->second) job.memory.push_back(std::move(entry.second));
    }
    dropKeptBlocks(piece);  // counts the moved bytes out too
  }
  uint64_t covered = job.memory.empty() && !job.hashed ? span.offset : span.end();
  for (auto it = firstSlotEndingAfter(covered); it != childSlots.end(); ++it) {
    const ChildSlot& slot = *it;
    if (covered >= span.end()) break;
    uint64_t end = std::min(slot.grid.span.end(), span.end());
    FileDescriptorPool::Handle file = slot.task ? slot.task->fileForReading() : getFinishedFile(slot.fileIndex);
    job.parts.push_back({std::move(file), covered - slot.grid.span.offset, end - covered});
    covered = end;
  }
  pieceChecks[static_cast<size_t>(piece)] = PIECE_CHECKING;
  verifier->submit(std::move(job));
}

void TorrentDownloadTask::noteUnreadablePart(int32_t piece, int part, int error) {
  if (piece < 0 || piece >= layout.pieceCount() || part < 0) return;
  if (pieceChecks[static_cast<size_t>(piece)] != PIECE_CHECKING) return;
  // The parts of the check, as submitCheck listed them: the children over the piece.
  ByteSpan span = layout.pieceSpan(piece);
  int index = 0;
  for (auto it = firstSlotEndingAfter(span.offset); it != childSlots.end() && it->grid.span.offset < span.end();
       ++it, ++index) {
    if (index != part) continue;
    DownloadTask* child = it->task;
    if (!child) return;  // a finished file: its pieces passed, this check is stale
    if (++unreadableChecks[it->slot] < kMaxUnreadableChecks) return;
    unreadableChecks.erase(it->slot);
    engine_logf("torrent %d: the file of piece %d cannot be read back: %s", id, piece, strerror(error));
    // Its stop reports back (onChildFinished); a side stretch ends with the torrent.
    child->failFile(TASK_FAILURE_UNREADABLE, std::string("cannot be read back for the checks of its pieces: ") +
                                                 strerror(error != 0 ? error : EIO));
    return;
  }
}

void TorrentDownloadTask::onCheckAnswer(int32_t piece, uint64_t answerGeneration, int outcome) {
  if (stopped || piece < 0 || piece >= layout.pieceCount()) return;
  // An answer about another set of children: the piece was submitted again since.
  if (answerGeneration != generation || pieceChecks[static_cast<size_t>(piece)] != PIECE_CHECKING) return;
  if (outcome == PieceVerifier::MATCH)
    onPieceVerified(piece);
  else
    onPieceFailed(piece, outcome == PieceVerifier::MISMATCH);
}

void TorrentDownloadTask::onPieceVerified(int32_t piece) {
  pieceChecks[static_cast<size_t>(piece)] = PIECE_VERIFIED;
  if (sidePieceHolders.count(piece) > 0) slotsChanged();
  (void)bitfield_set(bitfield, piece, 1);
  judgeVerifiedPiece(piece);
  for (TorrentPeerConnection* connection : connections)
    if (connection->isHandshake() && !connection->isClosed()) connection->sendHave(static_cast<uint32_t>(piece));
  wakeWaitingChildren(piece);
}

void TorrentDownloadTask::wakeWaitingChildren(int32_t piece) {
  ByteSpan span = layout.pieceSpan(piece);
  for (auto it = firstSlotEndingAfter(span.offset); it != childSlots.end() && it->grid.span.offset < span.end(); ++it) {
    const ChildSlot& slot = *it;
    DownloadBitfield* picker = slot.task ? slot.task->getDownloadBitfield() : nullptr;
    if (picker && picker->getRemaining() == 0) slot.task->wakeProgress();
  }
}

void TorrentDownloadTask::onPieceFailed(int32_t piece, bool blamePeers) {
  pieceChecks[static_cast<size_t>(piece)] = PIECE_OPEN;
  dropKeptBlocks(piece);
  keptDigests.erase(piece);
  ByteSpan span = layout.pieceSpan(piece);
  if (blamePeers) {
    hashFailures += 1;
    engine_logf("torrent %d: piece %d does not match its SHA-1; fetching it again", id, piece);
    // Read before the blocks are reset: the failed copy is still on disk.
    judgeFailedPiece(piece);
  } else {
    pieceSources.erase(piece);
  }
  // Collected first: resetting blocks may call back into the task.
  std::vector<std::pair<DownloadTask*, std::vector<int>>> resets;
  for (const ChildSlot& slot : childSlots) {
    if (!slot.task) continue;  // nothing of it was fetched, or it finished
    auto [first, last] = slot.grid.blocksOverlapping(span);
    if (first > last) continue;
    std::vector<int> blocks;
    for (int32_t block = first; block <= last; ++block) blocks.push_back(block);
    resets.emplace_back(slot.task, std::move(blocks));
  }
  for (auto& reset : resets) {
    reset.first->resetPieces(reset.second);
    // A file that gave up its running place while its checks ran downloads again
    // only once it has a place back.
    admitChild(reset.first);
  }
  wakeIdleConnections();
}

void TorrentDownloadTask::onWriterDrained() {
  if (stopped) return;
  std::vector<TorrentPeerConnection*> open = connections;
  for (TorrentPeerConnection* connection : open)
    if (connection->isAlive() && !connection->isClosed()) connection->resumeReading();
}

}  // namespace nimbrel
