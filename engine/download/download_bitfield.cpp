#include "engine/download/download_bitfield.h"

#include <endian.h>

#include <algorithm>
#include <cstring>

namespace nimbrel {
namespace {

constexpr uint64_t kTopBit = 1ULL << 63;

// Bits of pieces 64 * word ... 64 * word + 63 of a bitfield, most significant
// bit first; bytes past the end read as 0.
uint64_t peerWord(const PieceBitfield* peer, int64_t word) {
  int64_t offset = word * 8;
  if (offset + 8 <= peer->byteLength) {
    uint64_t value;
    memcpy(&value, peer->bits + offset, sizeof value);
    return be64toh(value);
  }
  uint64_t value = 0;
  for (int k = 0; k < 8 && offset + k < peer->byteLength; ++k)
    value |= static_cast<uint64_t>(peer->bits[offset + k]) << (56 - 8 * k);
  return value;
}

int64_t groupOf(int32_t index, int32_t pieceLength) {
  int64_t piecesPerGroup = DownloadBitfield::kGroupBytes / pieceLength;
  // A piece longer than a group is a group of its own.
  return piecesPerGroup > 0 ? index / piecesPerGroup : index;
}

}  // namespace

void DownloadBitfield::PieceSet::reset(int32_t count) {
  words.assign((static_cast<size_t>(count) + 63) / 64, 0);
  summary.assign((words.size() + 63) / 64, 0);
}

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
  bitfield_free(completed);
  bitfield_free(written);
}

void DownloadBitfield::initPieceStates() {
  pieces.clear();
  remaining = 0;
  if (!completed || !completed->bits || completed->bitCount <= 0 || completed->pieceLength <= 0) return;
  int32_t count = completed->bitCount;
  pieces.resize(static_cast<size_t>(count));
  available.reset(count);
  missing.reset(count);
  remaining = count;
  for (int32_t i = 0; i < count; ++i) {
    PieceState& state = pieces[i];
    state.index = i;
    state.length = i == count - 1 ? completed->lastPieceLength : completed->pieceLength;
    state.pieceLength = completed->pieceLength;
    state.firstOffset = i == 0 ? completed->firstOffset : 0;
    state.owner = kNoOwner;
    state.requesters = 0;
    state.requested = false;
    state.group = groupOf(i, completed->pieceLength);
    state.done = bitfield_bit(completed, i) == 1;
    if (state.done)
      --remaining;
    else
      updateSets(i);
  }
  // A callback that resets a piece counts it as missing again (resetPiece).
  if (!onPieceDone) return;
  for (int32_t i = 0; i < count; ++i)
    if (pieces[i].done) onPieceDone(cbParent, cbTaskId, cbFileIndex, cbFileStart, i);
}

PieceState* DownloadBitfield::getPieceState(int32_t piece) {
  if (piece < 0 || piece >= getPieceCount()) return nullptr;
  return &pieces[piece];
}

bool DownloadBitfield::canRequest(const PieceState* state) const {
  return !state->done &&
         (!state->requested || (remaining <= kEndGamePieces && state->requesters < kMaxRequesters));
}

void DownloadBitfield::updateSets(int32_t piece) {
  const PieceState& state = pieces[piece];
  if (state.done)
    missing.erase(piece);
  else
    missing.insert(piece);
  if (!state.done && !state.requested)
    available.insert(piece);
  else
    available.erase(piece);
}

bool DownloadBitfield::eligible(int32_t piece, const PieceBitfield* peerPieces,
                                const PieceRequestMap* requests) const {
  const PieceState& state = pieces[piece];
  if (!canRequest(&state) || bitfield_bit(peerPieces, piece) != 1) return false;
  // A connection never holds two requests for one piece.
  return !state.requested || requests->find(piece) == requests->end();
}

void DownloadBitfield::take(int32_t piece, PieceRequestMap* requests) {
  PieceState& state = pieces[piece];
  requests->try_emplace(requests->end(), piece, &state);
  state.requested = true;
  state.requesters += 1;
  available.erase(piece);
}

void DownloadBitfield::reserveGroup(int32_t piece, int32_t end, uint64_t serial) {
  int64_t group = pieces[piece].group;
  for (int32_t q = piece + 1; q < end && pieces[q].group == group; ++q) {
    if (pieces[q].owner != kNoOwner && pieces[q].owner != serial) return;
    pieces[q].owner = serial;
  }
}

bool DownloadBitfield::scanPass(int32_t begin, int32_t end, uint64_t serial, int peerType,
                                const PieceBitfield* peerPieces, PieceRequestMap* requests, int64_t batch,
                                int64_t& taken) {
  if (begin >= end) return false;
  // Outside the end game only pieces that nobody requested can be taken.
  const PieceSet& candidates = remaining <= kEndGamePieces ? missing : available;
  const int64_t firstWord = begin >> 6;
  const int64_t lastWord = (end - 1) >> 6;
  for (int64_t w = candidates.nextWord(firstWord, lastWord); w >= 0; w = candidates.nextWord(w + 1, lastWord)) {
    uint64_t mask = ~0ULL;
    if (w == firstWord) mask &= ~0ULL >> (begin & 63);
    if (w == lastWord) mask &= ~0ULL << (63 - ((end - 1) & 63));
    uint64_t found = candidates.words[w] & mask & peerWord(peerPieces, w);
    while (found) {
      int bit = __builtin_clzll(found);
      found &= ~(kTopBit >> bit);
      int32_t p = static_cast<int32_t>(w * 64 + bit);
      if (!eligible(p, peerPieces, requests)) continue;
      if (peerType == kHttpPeerType) {
        // One contiguous run inside p's group; it ends the call.
        take(p, requests);
        pieces[p].owner = serial;
        for (int32_t q = p + 1; q < end && pieces[q].group == pieces[p].group && eligible(q, peerPieces, requests);
             ++q) {
          take(q, requests);
          pieces[q].owner = serial;
        }
        return true;
      }
      take(p, requests);
      if (++taken >= batch) {
        reserveGroup(p, end, serial);
        return true;
      }
    }
  }
  return false;
}

int DownloadBitfield::pickPieces(uint64_t serial, int peerType, const PieceBitfield* peerPieces,
                                 PieceRequestMap* requests, int maxCount,
                                 const std::vector<int32_t>* preferredPieces) {
  if (!requests) return -1;
  int32_t end = 0;  // pieces [0, end) are both ours and the peer's
  if (peerPieces && peerPieces->bits && !pieces.empty())
    end = std::min({peerPieces->bitCount, getPieceCount(), static_cast<int32_t>(
                        std::min<int64_t>(INT32_MAX, static_cast<int64_t>(peerPieces->byteLength) * 8))});
  int64_t batch = maxCount;
  if (static_cast<uint32_t>(remaining) <= static_cast<uint32_t>(maxCount)) batch = remaining / 2;
  batch = std::max<int64_t>(batch, kMinBatch);
  int64_t taken = 0;

  uint64_t start = 0;
  if (preferredOffset == 0) {
    if (preferredPieces) {
      for (int32_t p : *preferredPieces) {
        if (p < 0 || p >= end) continue;
        uint64_t owner = pieces[p].owner;
        if ((owner != serial && owner != kNoOwner) || !eligible(p, peerPieces, requests)) continue;
        take(p, requests);
        if (++taken >= batch) return 0;
      }
    }
  } else if (completed && completed->pieceLength > 0) {
    uint64_t firstOffset = static_cast<uint64_t>(static_cast<int64_t>(completed->firstOffset));
    start = (preferredOffset + firstOffset) / static_cast<uint64_t>(completed->pieceLength);
  }

  int32_t split = static_cast<int32_t>(std::min<uint64_t>(start, static_cast<uint64_t>(end)));
  if (scanPass(split, end, serial, peerType, peerPieces, requests, batch, taken)) return 0;
  if (start > 0 && scanPass(0, split, serial, peerType, peerPieces, requests, batch, taken)) return 0;
  return requests->empty() ? -1 : 0;
}

int DownloadBitfield::pickPiecesDefault(uint64_t serial, int peerType, const PieceBitfield* peerPieces,
                                        PieceRequestMap* requests) {
  return pickPieces(serial, peerType, peerPieces, requests, kDefaultBatch, nullptr);
}

int DownloadBitfield::markPieceDone(int piece) {
  if (piece < 0 || piece >= getPieceCount() || pieces[piece].done) return 0;
  PieceState& state = pieces[piece];
  (void)bitfield_set(completed, piece, 1);
  state.requesters = std::max(0, state.requesters - 1);
  state.done = true;
  state.requested = false;
  remaining -= 1;
  updateSets(piece);
  if (onPieceDone) onPieceDone(cbParent, cbTaskId, cbFileIndex, cbFileStart, piece);
  return 1;
}

int DownloadBitfield::markPieceWritten(int piece) {
  (void)bitfield_set(written, piece, 1);
  return 1;
}

void DownloadBitfield::releaseRequest(const int& piece) {
  if (piece < 0 || piece >= getPieceCount()) return;
  PieceState& state = pieces[piece];
  state.requesters = std::max(0, state.requesters - 1);
  state.owner = kNoOwner;
  state.requested = state.requesters != 0;
  updateSets(piece);
}

void DownloadBitfield::resetPiece(int piece) {
  if (piece < 0 || piece >= getPieceCount()) return;
  PieceState& state = pieces[piece];
  bool wasDone = state.done;
  state.done = false;
  state.requested = false;
  state.requesters = 0;
  state.owner = kNoOwner;
  (void)bitfield_set(completed, piece, 0);
  (void)bitfield_set(written, piece, 0);
  if (wasDone) remaining += 1;
  updateSets(piece);
}

}  // namespace nimbrel
