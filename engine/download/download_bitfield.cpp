/*
 * Hands out the pieces of a file to connections and keeps count of what is requested, done and
 * written. Two bit sets steer the search: missing holds the pieces not done, available those of
 * them that nobody requested. A PieceState record is made when a piece is taken and retired once
 * it is idle; without one, the state is worked out from the sets. The pick methods go through
 * pickBatch and scanPass to take, and markPieceDone, releaseRequest or resetPiece undo the
 * request. initPieceStates must build the sets first, and nothing here takes a lock.
 */
#include "engine/download/download_bitfield.h"

#include <endian.h>

#include <algorithm>
#include <cstring>

namespace nimbrel {
namespace {

// The lowest piece of a word sits in its top bit, so counting leading zeros finds pieces in
// ascending order. Piece 70 is kTopBit >> 6 in word 1.
constexpr uint64_t kTopBit = 1ULL << 63;

// Bits of pieces 64 * word ... 64 * word + 63 of a bitfield, most significant
// bit first; bytes past the end read as 0.
uint64_t bitfieldWord(const PieceBitfield* field, int64_t word) {
  // The memcpy allows for an unaligned address, and the big-endian load puts the first byte on
  // top. In a field of 10 bytes, word 1 takes the slow path: byte 8 fills bits 63 to 56 and byte 9
  // bits 55 to 48.
  int64_t offset = word * 8;
  if (offset + 8 <= field->byteLength) {
    uint64_t value;
    memcpy(&value, field->bits + offset, sizeof value);
    return be64toh(value);
  }
  uint64_t value = 0;
  for (int k = 0; k < 8 && offset + k < field->byteLength; ++k)
    value |= static_cast<uint64_t>(field->bits[offset + k]) << (56 - 8 * k);
  return value;
}

}  // namespace

// The last hold to go decides the record's fate: a living keeper retires it if no request remains
// on it, while an orphaned record has nobody else left to free it.
void PieceRef::release(PieceState* state) noexcept {
  if (!counted(state) || --state->holds > 0) return;
  if (state->keeper) {
    state->keeper->dropIfIdle(state);
  } else if (state->orphaned) {
    delete state;
  }
}

// Both sizes round up: 5000 pieces need 79 words, and those need 2 summary words.
void DownloadBitfield::PieceSet::reset(int32_t count) {
  words.assign((static_cast<size_t>(count) + 63) / 64, 0);
  summary.assign((words.size() + 63) / 64, 0);
}

// A summary bit is set exactly while its word is not zero, so it has to be touched only when the
// word leaves zero, which is tested before the piece's bit goes in. Piece 5000 lies in word 78,
// whose mark is bit 14 from the top of summary word 1.
void DownloadBitfield::PieceSet::insert(int32_t piece) {
  uint64_t& word = words[piece >> 6];
  if (word == 0) summary[piece >> 12] |= kTopBit >> ((piece >> 6) & 63);
  word |= kTopBit >> (piece & 63);
}

void DownloadBitfield::PieceSet::erase(int32_t piece) {
  uint64_t& word = words[piece >> 6];
  word &= ~(kTopBit >> (piece & 63));
  if (word == 0) summary[piece >> 12] &= ~(kTopBit >> ((piece >> 6) & 63));
}

// Finds the first non-empty word in [from, last], or -1. One summary word stands for 64 words, so
// an empty stretch of 4096 pieces costs a single step. The bound is tested before the next summary
// word is read, which keeps the read inside the vector.
int64_t DownloadBitfield::PieceSet::nextWord(int64_t from, int64_t last) const {
  if (from > last) return -1;
  int64_t block = from >> 6;
  uint64_t bits = summary[block] & (~0ULL >> (from & 63));
  while (bits == 0) {
    ++block;
    if (block * 64 > last) return -1;
    bits = summary[block];
  }
  int64_t word = block * 64 + __builtin_clzll(bits);
  return word <= last ? word : -1;
}

// Takes ownership of completed, which the destructor frees. written starts as a copy, so pieces
// complete at the start count as on the disk too.
DownloadBitfield::DownloadBitfield(PieceBitfield* completed, int fileIndex, uint64_t fileStart, int taskId,
                                   PieceDoneCallback callback, void* parent)
    : completed(completed),
      written(bitfield_clone(completed)),
      cbParent(parent),
      cbFileIndex(fileIndex),
      cbFileStart(fileStart),
      cbTaskId(taskId),
      onPieceDone(callback) {}

DownloadBitfield::~DownloadBitfield() {
  orphanRecords();
  bitfield_free(completed);
  bitfield_free(written);
}

// Records that are still held must outlive this object: they lose their keeper and are deleted by
// their last release. The others are deleted here, as are the spare ones, which sit in no block.
void DownloadBitfield::orphanRecords() {
  for (std::unique_ptr<RecordBlock>& block : blocks) {
    if (!block) continue;
    for (PieceState* record : block->entries) {
      if (!record) continue;
      if (record->holds > 0) {
        record->keeper = nullptr;
        record->orphaned = true;
      } else {
        delete record;
      }
    }
  }
  blocks.clear();
  liveRecords = 0;
  for (PieceState* record : spareRecords) delete record;
  spareRecords.clear();
}

int64_t DownloadBitfield::groupOf(int32_t piece) const {
  int64_t piecesPerGroup = kGroupBytes / completed->pieceLength;
  // A piece longer than a group is a group of its own.
  return piecesPerGroup > 0 ? piece / piecesPerGroup : piece;
}

// The first piece after piece's group, cut at the end of the file. With 4 pieces to a group, piece
// 5 gives (5 / 4 + 1) * 4 = 8, or 7 if there are only 7 pieces.
int32_t DownloadBitfield::groupEnd(int32_t piece) const {
  int64_t piecesPerGroup = std::max<int64_t>(1, kGroupBytes / completed->pieceLength);
  return static_cast<int32_t>(std::min<int64_t>(pieceCount, (piece / piecesPerGroup + 1) * piecesPerGroup));
}

int32_t DownloadBitfield::lengthOf(int32_t piece) const {
  return piece == pieceCount - 1 ? completed->lastPieceLength : completed->pieceLength;
}

// The first firstOffset bytes of piece 0 are left out: a length of 1000 with an offset of 300
// counts 700. An offset longer than the piece counts 0, not less.
int64_t DownloadBitfield::writtenBytesOf(int32_t piece) const {
  return std::max<int64_t>(0, int64_t{lengthOf(piece)} - (piece == 0 ? completed->firstOffset : 0));
}

void DownloadBitfield::initPieceStates() {
  orphanRecords();
  owners.clear();
  pieceCount = 0;
  remaining = 0;
  writtenBytes = 0;
  // Leaving here keeps pieceCount at 0, so the range checks of the other methods turn each piece
  // away.
  if (!completed || !completed->bits || completed->bitCount <= 0 || completed->pieceLength <= 0) return;
  pieceCount = completed->bitCount;
  available.reset(pieceCount);
  missing.reset(pieceCount);
  blocks.resize((static_cast<size_t>(pieceCount) + (1 << kBlockShift) - 1) >> kBlockShift);
  remaining = pieceCount;
  const int64_t wordCount = (int64_t{pieceCount} + 63) / 64;
  for (int64_t w = 0; w < wordCount; ++w) {
    // Masks off the bits past the last piece. With 100 pieces the last word has 36 valid bits, so
    // the mask is ~0 << 28. A full last word is handled apart, because a shift by 64 is undefined.
    uint64_t valid = w == wordCount - 1 && pieceCount % 64 ? ~0ULL << (64 - pieceCount % 64) : ~0ULL;
    uint64_t done = bitfieldWord(completed, w) & valid;
    uint64_t absent = ~done & valid;
    available.words[w] = missing.words[w] = absent;
    if (absent) {
      available.summary[w >> 6] |= kTopBit >> (w & 63);
      missing.summary[w >> 6] |= kTopBit >> (w & 63);
    }
    remaining -= __builtin_popcountll(done);
    // Walks the set bits from the lowest up, clearing one each time. The bytes are added piece by
    // piece because the first and last pieces can differ in length from the rest.
    for (uint64_t onDisk = bitfieldWord(written, w) & valid; onDisk; onDisk &= onDisk - 1)
      writtenBytes += writtenBytesOf(static_cast<int32_t>(w * 64 + 63 - __builtin_ctzll(onDisk)));
  }
  // A callback that resets a piece counts it as missing again (resetPiece).
  if (!onPieceDone) return;
  // A pass of its own, so that a callback finds the sets and counters finished for the whole file.
  // The bits in done are a snapshot of the word, hence the second look at missing before each
  // call.
  for (int64_t w = 0; w < wordCount; ++w) {
    uint64_t valid = w == wordCount - 1 && pieceCount % 64 ? ~0ULL << (64 - pieceCount % 64) : ~0ULL;
    for (uint64_t done = ~missing.words[w] & valid; done;) {
      int bit = __builtin_clzll(done);
      done &= ~(kTopBit >> bit);
      int32_t piece = static_cast<int32_t>(w * 64 + bit);
      // The callback may reset pieces, this one included.
      if (!missing.contains(piece)) onPieceDone(cbParent, cbTaskId, cbFileIndex, cbFileStart, piece);
    }
  }
}

// Null means that the piece has no record, so it is neither requested nor held. The index is not
// checked here; callers do that.
PieceState* DownloadBitfield::findRecord(int32_t piece) const {
  const std::unique_ptr<RecordBlock>& block = blocks[static_cast<size_t>(piece) >> kBlockShift];
  return block ? block->entries[piece & ((1 << kBlockShift) - 1)] : nullptr;
}

PieceState* DownloadBitfield::recordFor(int32_t piece) {
  std::unique_ptr<RecordBlock>& block = blocks[static_cast<size_t>(piece) >> kBlockShift];
  if (!block) block = std::make_unique<RecordBlock>();
  PieceState*& slot = block->entries[piece & ((1 << kBlockShift) - 1)];
  if (slot) return slot;
  PieceState* record;
  if (spareRecords.empty()) {
    record = new PieceState();
  } else {
    record = spareRecords.back();
    spareRecords.pop_back();
    *record = PieceState();
  }
  record->index = piece;
  record->length = lengthOf(piece);
  record->pieceLength = completed->pieceLength;
  record->firstOffset = piece == 0 ? completed->firstOffset : 0;
  record->group = groupOf(piece);
  // The record may be made long after the piece changed state, so done comes from the set. The
  // keeper set next is what leads a last release back to dropIfIdle.
  record->done = !missing.contains(piece);
  record->keeper = this;
  slot = record;
  block->live += 1;
  liveRecords += 1;
  return record;
}

// Retires a record that has no hold, requester or request left. It goes to the spare list for
// reuse, and its block is freed with the last live record, so a caller must not use the record or
// its slot after this call.
void DownloadBitfield::dropIfIdle(PieceState* record) {
  if (record->holds > 0 || record->requesters > 0 || record->requested) return;
  size_t blockIndex = static_cast<size_t>(record->index) >> kBlockShift;
  std::unique_ptr<RecordBlock>& block = blocks[blockIndex];
  block->entries[record->index & ((1 << kBlockShift) - 1)] = nullptr;
  spareRecords.push_back(record);
  liveRecords -= 1;
  if (--block->live == 0) block.reset();
}

std::optional<PieceView> DownloadBitfield::pieceState(int32_t piece) const {
  if (piece < 0 || piece >= pieceCount) return std::nullopt;
  PieceView state;
  if (const PieceState* record = findRecord(piece)) {
    static_cast<PieceState&>(state) = *record;
  } else {
    state.index = piece;
    state.length = lengthOf(piece);
    state.pieceLength = completed->pieceLength;
    state.firstOffset = piece == 0 ? completed->firstOffset : 0;
    state.group = groupOf(piece);
    state.done = !missing.contains(piece);
  }
  state.owner = owners.ownerOf(piece);
  // The copy is nobody's record: it must not look held or lead back to this object.
  state.holds = 0;
  state.keeper = nullptr;
  state.orphaned = false;
  return state;
}

// Normally a piece has one requester. Once no more than kEndGamePieces are left, a requested piece
// may be asked of further connections, up to kMaxRequesters, so that one slow source does not hold
// up the end.
bool DownloadBitfield::canRequest(const PieceState* state) const {
  return !state->done &&
         (!state->requested || (remaining <= kEndGamePieces && state->requesters < kMaxRequesters));
}

// Keeps available a subset of missing: a piece is in it only while neither done nor requested.
void DownloadBitfield::updateSets(int32_t piece, bool done, bool requested) {
  if (done)
    missing.erase(piece);
  else
    missing.insert(piece);
  if (!done && !requested)
    available.insert(piece);
  else
    available.erase(piece);
}

// The piece must lie in [0, pieceCount). The set tests settle most cases cheaply; the record and
// the connection's own requests matter only for a piece that is already requested.
bool DownloadBitfield::eligible(int32_t piece, const PieceBitfield* peerPieces,
                                const PieceRequestMap* requests) const {
  if (bitfield_bit(peerPieces, piece) != 1) return false;
  if (available.contains(piece)) return true;  // not done, not requested
  if (!missing.contains(piece)) return false;  // done
  // Requested, so it has a record.
  const PieceState* record = findRecord(piece);
  if (!record || !canRequest(record)) return false;
  // A connection never holds two requests for one piece.
  return requests->find(piece) == requests->end();
}

void DownloadBitfield::take(int32_t piece, PieceRequestMap* requests) {
  PieceState* record = recordFor(piece);
  // The hint suits pieces taken in ascending order. An entry already there would be left as it is
  // while requesters still rose, so callers first make sure that this connection has no request
  // for the piece.
  requests->try_emplace(requests->end(), piece, record);
  record->requested = true;
  record->requesters += 1;
  available.erase(piece);
  if (takenLog) takenLog->push_back(piece);
}

// Takes consecutive pieces from first, up to the first one not eligible or the end of the group,
// and makes serial their owner. With groups of 4, first 5 and piece 7 not eligible, it takes 5 and
// 6 and returns 2.
int DownloadBitfield::takeRun(uint64_t serial, int32_t first, const PieceBitfield* peerPieces,
                              PieceRequestMap* requests) {
  if (!requests || !peerPieces || first < 0 || first >= pieceCount) return 0;
  int32_t end = std::min(groupEnd(first), peerPieces->bitCount);
  int32_t piece = first;
  for (; piece < end && eligible(piece, peerPieces, requests); ++piece) take(piece, requests);
  if (piece > first) owners.assign(first, piece, serial);
  return piece - first;
}

// Only one stream can be active, though its owner may start it anew. The reach begins at the end
// of the lead, so the whole lead is kept from other HTTP connections until setStreamReach lowers
// it.
bool DownloadBitfield::startStream(uint64_t serial, int32_t front, int32_t end) {
  if (serial == kNoOwner || (streamOwner != kNoOwner && streamOwner != serial)) return false;
  streamOwner = serial;
  streamFront = std::max(0, front);
  streamEnd = std::max(streamFront, end);
  streamReach = streamEnd;
  return true;
}

int DownloadBitfield::takeStreamRun(uint64_t serial, int32_t first, const PieceBitfield* peerPieces,
                                    PieceRequestMap* requests) {
  if (!requests || !peerPieces || first < 0 || first >= pieceCount || first >= peerPieces->bitCount) return 0;
  if (streamOwner != serial) return 0;
  int32_t end = std::min(groupEnd(first), peerPieces->bitCount);
  int32_t piece = first;
  // Takes only pieces that nobody requested, even in the end game, unlike takeRun. The front then
  // moves past the run, so the lead shrinks as the stream advances; an empty run leaves it in
  // place.
  for (; piece < end && available.contains(piece) && bitfield_bit(peerPieces, piece) == 1 &&
         requests->find(piece) == requests->end();
       ++piece)
    take(piece, requests);
  if (piece == first) return 0;
  owners.assign(first, piece, serial);
  streamFront = piece;
  return piece - first;
}

void DownloadBitfield::setStreamReach(uint64_t serial, int32_t reach) {
  if (streamOwner == serial) streamReach = std::max(0, reach);
}

void DownloadBitfield::endStream(uint64_t serial) {
  // The bounds keep their old values, which is harmless because their readers test streamOwner
  // first.
  if (streamOwner == serial) streamOwner = kNoOwner;
}

int DownloadBitfield::pickHttpAhead(uint64_t serial, const PieceBitfield* peerPieces, PieceRequestMap* requests) {
  if (!requests) return -1;
  int64_t taken = 0;
  // The final false keeps this pick out of the lead's last stage in pickBatch. With nothing new
  // taken, the answer is still 0 while older requests are outstanding.
  if (pickBatch(serial, kHttpPeerType, peerPieces, requests, kMinBatch, nullptr, true, taken, false) == 0) return 0;
  return requests->empty() ? -1 : 0;
}

bool DownloadBitfield::scanOutsideLead(int32_t begin, int32_t end, uint64_t serial, int peerType,
                                       const PieceBitfield* peerPieces, PieceRequestMap* requests, int64_t batch,
                                       int64_t& taken, bool reserve) {
  // Only HTTP connections other than the stream's own have to go round the lead. With a lead of
  // [10, 20), a scan of [0, 100) becomes [0, 10) and then [20, 100).
  if (peerType != kHttpPeerType || streamOwner == kNoOwner || streamOwner == serial || streamEnd <= streamFront)
    return scanPass(begin, end, serial, peerType, peerPieces, requests, batch, taken, reserve);
  // A player waiting in the lead beyond the stream's reach: the lead from its
  // position on is fetched as anywhere else (a player elsewhere changes nothing).
  int32_t leadEnd = streamEnd;
  if (preferredOffset != 0 && completed && completed->pieceLength > 0) {
    const uint64_t firstOffset = static_cast<uint64_t>(static_cast<int64_t>(completed->firstOffset));
    // Adding firstOffset turns an offset in the file into one counted from the start of piece 0.
    // With the lead [10, 20), a reach of 12 and the player at piece 15, the second pass starts at
    // 15 instead of 20.
    const uint64_t wanted = (preferredOffset + firstOffset) / static_cast<uint64_t>(completed->pieceLength);
    if (wanted >= static_cast<uint64_t>(std::max(streamFront, streamReach)) && wanted < static_cast<uint64_t>(streamEnd))
      leadEnd = static_cast<int32_t>(wanted);
  }
  return scanPass(begin, std::min(end, streamFront), serial, peerType, peerPieces, requests, batch, taken, reserve) ||
         scanPass(std::max(begin, leadEnd), end, serial, peerType, peerPieces, requests, batch, taken, reserve);
}

void DownloadBitfield::reservePiece(int32_t piece, uint64_t serial) {
  if (piece >= 0 && piece < pieceCount) owners.assign(piece, piece + 1, serial);
}

// Keeps the rest of the group for serial, stopping at the first piece that another connection
// owns. Owners are heeded here and for preferred pieces; scanPass does not look at them.
void DownloadBitfield::reserveGroup(int32_t piece, int32_t end, uint64_t serial) {
  int32_t stop = std::min(end, groupEnd(piece));
  owners.assign(piece + 1, owners.firstOwnedByOther(piece + 1, stop, serial), serial);
}

bool DownloadBitfield::scanPass(int32_t begin, int32_t end, uint64_t serial, int peerType,
                                const PieceBitfield* peerPieces, PieceRequestMap* requests, int64_t batch,
                                int64_t& taken, bool reserve) {
  if (begin >= end) return false;
  // Outside the end game only pieces that nobody requested can be taken.
  const PieceSet& candidates = remaining <= kEndGamePieces ? missing : available;
  const int64_t firstWord = begin >> 6;
  const int64_t lastWord = (end - 1) >> 6;
  for (int64_t w = candidates.nextWord(firstWord, lastWord); w >= 0; w = candidates.nextWord(w + 1, lastWord)) {
    uint64_t mask = ~0ULL;
    // The two masks trim the scan to [begin, end). For [70, 100), both fall on word 1: the first
    // drops pieces 64 to 69, the second shifts by 28 and keeps pieces up to 99. Using end - 1
    // keeps the shift below 64.
    if (w == firstWord) mask &= ~0ULL >> (begin & 63);
    if (w == lastWord) mask &= ~0ULL << (63 - ((end - 1) & 63));
    uint64_t found = candidates.words[w] & mask & bitfieldWord(peerPieces, w);
    while (found) {
      int bit = __builtin_clzll(found);
      found &= ~(kTopBit >> bit);
      int32_t p = static_cast<int32_t>(w * 64 + bit);
      if (!eligible(p, peerPieces, requests)) continue;
      if (peerType == kHttpPeerType) {
        // One contiguous run inside p's group; it ends the call.
        int32_t runEnd = std::min(end, groupEnd(p));
        // p has just passed the eligible test, so the loop tests only the pieces after it.
        int32_t q = p;
        for (; q < runEnd && (q == p || eligible(q, peerPieces, requests)); ++q) take(q, requests);
        owners.assign(p, q, serial);
        return true;
      }
      take(p, requests);
      if (++taken >= batch) {
        if (reserve) reserveGroup(p, end, serial);
        return true;
      }
    }
  }
  return false;
}

// The size test is a cheap way out. The count that follows is needed because the requests can
// include pieces that another connection has finished meanwhile. With nothing remaining the answer
// is true, even for an empty map.
bool DownloadBitfield::holdsAllMissing(const PieceRequestMap& requests) const {
  if (requests.size() < static_cast<size_t>(std::max(remaining, 0))) return false;
  int32_t held = 0;
  for (const auto& entry : requests)
    if (entry.first >= 0 && entry.first < pieceCount && missing.contains(entry.first)) held += 1;
  return held >= remaining;
}

int DownloadBitfield::pickPieces(uint64_t serial, int peerType, const PieceBitfield* peerPieces,
                                 PieceRequestMap* requests, int maxCount,
                                 const std::vector<int32_t>* preferredPieces) {
  if (!requests) return -1;
  int64_t batch = maxCount;
  // Near the end a connection takes only half of what is left, so others get a share: with 30
  // remaining and a maxCount of 40 the batch is 15, or kMinBatch if that is more.
  if (static_cast<uint32_t>(remaining) <= static_cast<uint32_t>(maxCount)) batch = remaining / 2;
  batch = std::max<int64_t>(batch, kMinBatch);
  int64_t taken = 0;
  if (pickBatch(serial, peerType, peerPieces, requests, batch, preferredPieces, true, taken) == 0) return 0;
  return requests->empty() ? -1 : 0;
}

int DownloadBitfield::pickUpTo(uint64_t serial, int peerType, const PieceBitfield* peerPieces,
                               PieceRequestMap* requests, int count, const std::vector<int32_t>* preferredPieces,
                               std::vector<int32_t>* taken) {
  if (!requests || count <= 0) return 0;
  // take appends to the caller's vector through this pointer, so it is set for this call only and
  // cleared before returning.
  takenLog = taken;
  int64_t took = 0;
  (void)pickBatch(serial, peerType, peerPieces, requests, count, preferredPieces, false, took);
  takenLog = nullptr;
  return static_cast<int>(took);
}

// Tries the sources in order until one fills the batch: preferred pieces (only without a preferred
// offset), the pieces from the preferred offset to the end, those before it, and last the stream's
// lead. Returns 0 when the pick is complete and -1 when the sources ran out, though some pieces
// may have been taken by then.
int DownloadBitfield::pickBatch(uint64_t serial, int peerType, const PieceBitfield* peerPieces,
                                PieceRequestMap* requests, int64_t batch,
                                const std::vector<int32_t>* preferredPieces, bool reserve, int64_t& taken,
                                bool leadToo) {
  int32_t end = 0;  // pieces [0, end) are both ours and the peer's
  if (peerPieces && peerPieces->bits && pieceCount > 0)
    end = std::min({peerPieces->bitCount, pieceCount, static_cast<int32_t>(
                        std::min<int64_t>(INT32_MAX, static_cast<int64_t>(peerPieces->byteLength) * 8))});
  uint64_t start = 0;
  if (preferredOffset == 0) {
    if (preferredPieces) {
      for (int32_t p : *preferredPieces) {
        if (p < 0 || p >= end) continue;
        // A preferred piece reserved for another connection is passed over.
        uint64_t owner = owners.ownerOf(p);
        if ((owner != serial && owner != kNoOwner) || !eligible(p, peerPieces, requests)) continue;
        take(p, requests);
        if (++taken >= batch) return 0;
      }
    }
  } else if (completed && completed->pieceLength > 0) {
    uint64_t firstOffset = static_cast<uint64_t>(static_cast<int64_t>(completed->firstOffset));
    start = (preferredOffset + firstOffset) / static_cast<uint64_t>(completed->pieceLength);
  }

  // The minimum is taken in 64 bits before narrowing. An offset past the end gives split = end, so
  // the first scan is empty and the second covers the whole range.
  int32_t split = static_cast<int32_t>(std::min<uint64_t>(start, static_cast<uint64_t>(end)));
  if (scanOutsideLead(split, end, serial, peerType, peerPieces, requests, batch, taken, reserve)) return 0;
  if (start > 0 && scanOutsideLead(0, split, serial, peerType, peerPieces, requests, batch, taken, reserve)) return 0;
  if (!leadToo || peerType != kHttpPeerType || streamOwner == kNoOwner || streamOwner == serial || streamEnd <= streamFront)
    return -1;
  // The stream's lead beyond its reach, the groups farthest from its front first.
  const int32_t leadEnd = std::min(streamEnd, end);
  const int32_t lowest = std::max(streamFront, streamReach);
  const int64_t piecesPerGroup = std::max<int64_t>(1, kGroupBytes / completed->pieceLength);
  // Works backwards because the stream gets to the far end last. With groups of 4, a reach of 12
  // and a lead ending at 20, it tries [16, 20) and then [12, 16).
  for (int32_t stop = leadEnd; stop > lowest;) {
    int32_t begin = static_cast<int32_t>(std::max<int64_t>(lowest, (stop - 1) / piecesPerGroup * piecesPerGroup));
    if (scanPass(begin, stop, serial, peerType, peerPieces, requests, batch, taken, reserve)) return 0;
    stop = begin;
  }
  return -1;
}

// Counts the groups with a free piece that an HTTP connection could start on, at most limit. A
// group counts once however many gaps it has: with groups of 4 and pieces 1, 2 and 9 available,
// the result is 2.
int32_t DownloadBitfield::freeHttpRuns(int32_t limit) const {
  if (limit <= 0 || pieceCount <= 0 || !completed || completed->pieceLength <= 0) return 0;
  const int64_t piecesPerGroup = std::max<int64_t>(1, kGroupBytes / completed->pieceLength);
  // Pieces [leadBegin, leadEnd) are left to the stream.
  int32_t leadBegin = 0, leadEnd = 0;
  if (streamOwner != kNoOwner && streamEnd > streamFront) {
    leadBegin = streamFront;
    // Only the lead up to the reach is kept out, since pickBatch opens the part beyond it.
    leadEnd = std::min(std::max(streamFront, streamReach), streamEnd);
  }
  const int64_t lastWord = (pieceCount - 1) >> 6;
  int32_t runs = 0;
  int64_t from = 0;  // the first piece not looked at yet
  while (runs < limit && from < pieceCount) {
    const int64_t w = available.nextWord(from >> 6, lastWord);
    if (w < 0) break;
    uint64_t bits = available.words[w];
    if (w == (from >> 6)) bits &= ~0ULL >> (from & 63);
    // The word was found through pieces before from, which the mask has removed; go on with the
    // next word.
    if (bits == 0) {
      from = (w + 1) * 64;
      continue;
    }
    const int64_t piece = w * 64 + __builtin_clzll(bits);
    if (piece >= pieceCount) break;
    if (piece >= leadBegin && piece < leadEnd) {
      from = leadEnd;
      continue;
    }
    runs += 1;
    from = (piece / piecesPerGroup + 1) * piecesPerGroup;  // the next group
  }
  return runs;
}

int DownloadBitfield::pickPiecesDefault(uint64_t serial, int peerType, const PieceBitfield* peerPieces,
                                        PieceRequestMap* requests) {
  return pickPieces(serial, peerType, peerPieces, requests, kDefaultBatch, nullptr);
}

// Returns 1 only when the piece changes from missing to done, so a second copy from an end-game
// request changes nothing and runs no callback.
int DownloadBitfield::markPieceDone(int piece) {
  if (piece < 0 || piece >= pieceCount || !missing.contains(piece)) return 0;
  (void)bitfield_set(completed, piece, 1);
  remaining -= 1;
  updateSets(piece, true, false);
  if (PieceState* record = findRecord(piece)) {
    // Only the finishing connection is counted off. With two requesters one remains, and the
    // record stays until that connection calls releaseRequest.
    record->requesters = std::max(0, record->requesters - 1);
    record->done = true;
    record->requested = false;
    dropIfIdle(record);
  }
  // Last, because the callback may reset this very piece and must find the state settled. The
  // record may be retired by now and is not used again.
  if (onPieceDone) onPieceDone(cbParent, cbTaskId, cbFileIndex, cbFileStart, piece);
  return 1;
}

int DownloadBitfield::markPieceWritten(int piece) {
  if (piece < 0 || piece >= pieceCount) return 0;
  // Bytes are added once per piece, however often it is reported. Any valid piece returns 1, new
  // or not.
  if (bitfield_bit(written, piece) == 0) {
    (void)bitfield_set(written, piece, 1);
    writtenBytes += writtenBytesOf(piece);
  }
  return 1;
}

void DownloadBitfield::releaseRequest(const int& piece) {
  if (piece < 0 || piece >= pieceCount) return;
  // Done before the record is looked up, so that a piece merely reserved is freed too.
  owners.assign(piece, piece + 1, kNoOwner);
  PieceState* record = findRecord(piece);
  if (!record) return;  // neither requested nor held: nothing else to give back
  record->requesters = std::max(0, record->requesters - 1);
  // In the end game the piece stays requested while another connection still asks for it, and so
  // stays out of available.
  record->requested = record->requesters != 0;
  updateSets(piece, record->done, record->requested);
  dropIfIdle(record);
}

void DownloadBitfield::resetPiece(int piece) {
  if (piece < 0 || piece >= pieceCount) return;
  // This test and the next read the old state, so they must come before the bits and sets change;
  // otherwise a piece reset twice would be counted twice.
  if (!missing.contains(piece)) remaining += 1;
  if (bitfield_bit(written, piece) == 1) writtenBytes -= writtenBytesOf(piece);
  (void)bitfield_set(completed, piece, 0);
  (void)bitfield_set(written, piece, 0);
  owners.assign(piece, piece + 1, kNoOwner);
  updateSets(piece, false, false);
  if (PieceState* record = findRecord(piece)) {
    record->done = false;
    record->requested = false;
    // A connection that still gives back its request later finds 0 here, and releaseRequest does
    // not go below that.
    record->requesters = 0;
    dropIfIdle(record);
  }
}

// Makes the whole file missing again without running the callback. The sets are filled a word at a
// time, with the summaries written by hand to match.
void DownloadBitfield::resetAllPieces() {
  if (pieceCount == 0) return;
  memset(completed->bits, 0, static_cast<size_t>(completed->byteLength));
  memset(written->bits, 0, static_cast<size_t>(written->byteLength));
  available.reset(pieceCount);
  missing.reset(pieceCount);
  const int64_t wordCount = (int64_t{pieceCount} + 63) / 64;
  for (int64_t w = 0; w < wordCount; ++w) {
    uint64_t valid = w == wordCount - 1 && pieceCount % 64 ? ~0ULL << (64 - pieceCount % 64) : ~0ULL;
    available.words[w] = missing.words[w] = valid;
    available.summary[w >> 6] |= kTopBit >> (w & 63);
    missing.summary[w >> 6] |= kTopBit >> (w & 63);
  }
  remaining = pieceCount;
  writtenBytes = 0;
  owners.clear();
  for (size_t b = 0; b < blocks.size(); ++b) {
    // dropIfIdle frees the block with its last record.
    for (int slot = 0; blocks[b] && slot < (1 << kBlockShift); ++slot) {
      PieceState* record = blocks[b]->entries[slot];
      if (!record) continue;
      // A record that is still held stays in its slot with its state cleared; the others are
      // retired.
      record->done = false;
      record->requested = false;
      record->requesters = 0;
      dropIfIdle(record);
    }
  }
}

}  // namespace nimbrel
