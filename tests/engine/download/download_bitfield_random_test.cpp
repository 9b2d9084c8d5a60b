// The picker against a straightforward implementation of its scan, on random
// states and operations.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "engine/download/download_bitfield.h"

namespace nimbrel {
namespace {

// Serials start at 1 in the session below, so this value never collides with a connection. The
// picker under test must report the same value for an unowned piece, because owners are compared
// directly.
constexpr uint64_t kNone = UINT64_MAX;

// One piece of the reference picker.
struct RefPiece {
  // A done piece can still have requesters, since several connections may request one piece near
  // the end and the first delivery removes only one of them.
  bool done = false;
  bool requested = false;
  int32_t requesters = 0;
  uint64_t owner = kNone;
  int64_t group = 0;
};

// The scan as plainly written: every call starts at its start piece and looks
// at every piece in turn.
class ReferencePicker {
 public:
  ReferencePicker(const std::vector<bool>& done, int32_t pieceLength, int32_t firstOffset)
      : pieceLength(pieceLength), firstOffset(firstOffset) {
    pieces.resize(done.size());
    remaining = static_cast<int32_t>(done.size());
    // A piece length of 16384 gives 256 pieces per group and 1048576 gives 4. A length of 8388608
    // gives 0, in which case each piece forms its own group and the division by zero is avoided.
    int64_t perGroup = 4194304 / pieceLength;
    for (size_t i = 0; i < done.size(); ++i) {
      pieces[i].done = done[i];
      pieces[i].group = perGroup > 0 ? static_cast<int64_t>(i) / perGroup : static_cast<int64_t>(i);
      if (done[i]) --remaining;
    }
  }

  // Preferred pieces come first, then a scan from the start piece to the end, then the part before
  // it. The result is -1 only when both passes end with an empty request map; requests held from
  // earlier calls are enough for 0.
  int pick(uint64_t serial, int peerType, const std::vector<bool>& peer, std::map<int32_t, int>* requests,
           int maxCount, const std::vector<int32_t>& preferred) {
    int32_t end = static_cast<int32_t>(std::min(peer.size(), pieces.size()));
    int64_t batch = maxCount;
    // With maxCount 128, 100 remaining pieces give a batch of 50, while 20 give 10, which the
    // minimum raises to 16. A maxCount of 4 also becomes 16.
    if (static_cast<uint32_t>(remaining) <= static_cast<uint32_t>(maxCount)) batch = remaining / 2;
    if (batch < 16) batch = 16;
    int64_t taken = 0;
    uint64_t start = 0;
    if (preferredOffset == 0) {
      for (int32_t p : preferred) {
        if (p < 0 || p >= end) continue;
        // Ownership by another connection excludes a piece only here. The scan further down takes
        // pieces whoever owns them.
        if (pieces[p].owner != serial && pieces[p].owner != kNone) continue;
        if (!eligible(p, peer, *requests)) continue;
        take(p, requests);
        if (++taken >= batch) return 0;
      }
    } else {
      // With pieces of 16384, a first offset of 10000 and a preferred offset of 20000, the scan
      // starts at 30000 / 16384, which is piece 1.
      start = (preferredOffset + static_cast<uint64_t>(firstOffset)) / static_cast<uint64_t>(pieceLength);
    }
    // A start beyond the last usable piece is clamped to the end, leaving the first pass empty and
    // the second covering everything.
    int32_t split = static_cast<int32_t>(std::min<uint64_t>(start, static_cast<uint64_t>(end)));
    int32_t prev = -1;
    struct Pass {
      int32_t begin, end;
    };
    std::vector<Pass> passes = {{split, end}};
    if (start > 0) passes.push_back({0, split});
    for (const Pass& pass : passes) {
      for (int32_t p = pass.begin; p < pass.end; ++p) {
        if (!eligible(p, peer, *requests)) continue;
        if (peerType == 2) {
          // Peer type 2 takes one unbroken run inside a single group, without a batch limit. With
          // 16 pieces per group, a run starting at 14 takes 14 and 15 and stops at 16. Since prev
          // survives into the second pass, a run that has begun does not wrap around.
          if (prev >= 0 && (p != prev + 1 || pieces[p].group != pieces[prev].group)) return 0;
          take(p, requests);
          pieces[p].owner = serial;
          prev = p;
          continue;
        }
        take(p, requests);
        if (++taken >= batch) {
          // Once the batch is full, the rest of the last piece's group is reserved without being
          // requested. With 16 pieces per group, all free, a batch of 16 starting at piece 3 takes
          // 3 to 18 and reserves 19 to 31. Done pieces are reserved too; another connection's
          // piece ends the run.
          for (int32_t q = p + 1; q < pass.end && pieces[q].group == pieces[p].group; ++q) {
            if (pieces[q].owner != kNone && pieces[q].owner != serial) break;
            pieces[q].owner = serial;
          }
          return 0;
        }
      }
    }
    return requests->empty() ? -1 : 0;
  }

  // Returns 1 only when the piece changes state, so remaining drops once per piece. A second
  // delivery returns 0 and leaves the requester count as it is. The count is clamped at 0 because
  // the session also completes pieces nobody requested. The owner is kept.
  int markDone(int32_t i) {
    if (i < 0 || i >= static_cast<int32_t>(pieces.size()) || pieces[i].done) return 0;
    pieces[i].requesters = std::max(0, pieces[i].requesters - 1);
    pieces[i].done = true;
    pieces[i].requested = false;
    --remaining;
    return 1;
  }

  void release(int32_t i) {
    if (i < 0 || i >= static_cast<int32_t>(pieces.size())) return;
    pieces[i].requesters = std::max(0, pieces[i].requesters - 1);
    // The reservation is dropped even if other connections still request the piece; with two
    // requesters, one remains and the piece stays requested.
    pieces[i].owner = kNone;
    pieces[i].requested = pieces[i].requesters != 0;
  }

  // Connections may still hold the piece in their maps afterwards, so a later release finds a
  // count of 0 and relies on the clamp there.
  void reset(int32_t i) {
    if (i < 0 || i >= static_cast<int32_t>(pieces.size())) return;
    if (pieces[i].done) ++remaining;
    pieces[i] = RefPiece{false, false, 0, kNone, pieces[i].group};
  }

  std::vector<RefPiece> pieces;
  int32_t remaining;
  uint64_t preferredOffset = 0;

 private:
  // The caller keeps p below both sizes. A requested piece may be shared once at most 128 pieces
  // remain, up to a sixth requester, but not twice by the same connection. This also refuses a
  // duplicate in the preferred list.
  bool eligible(int32_t p, const std::vector<bool>& peer, const std::map<int32_t, int>& requests) const {
    const RefPiece& piece = pieces[p];
    if (piece.done || !peer[p]) return false;
    if (piece.requested && !(remaining <= 128 && piece.requesters <= 5)) return false;
    return !piece.requested || requests.count(p) == 0;
  }

  void take(int32_t p, std::map<int32_t, int>* requests) {
    // After a reset the map may already hold the piece; emplace then keeps the old entry while the
    // requester count still rises.
    requests->emplace(p, 0);
    pieces[p].requested = true;
    pieces[p].requesters += 1;
  }

  int32_t pieceLength;
  int32_t firstOffset;
};

// Both pickers fill their own request map, and the two must hold the same keys after every step.
// The peer vector and peerField describe the same pieces.
struct Connection {
  uint64_t serial;
  std::vector<bool> peer;
  PieceBitfield* peerField;
  PieceRequestMap fast;
  std::map<int32_t, int> reference;
};

// The vectors are compared in order, so PieceRequestMap has to iterate in ascending piece order as
// std::map does.
std::vector<int32_t> keysOf(const PieceRequestMap& map) {
  std::vector<int32_t> result;
  for (const auto& entry : map) result.push_back(entry.first);
  return result;
}

std::vector<int32_t> keysOf(const std::map<int32_t, int>& map) {
  std::vector<int32_t> result;
  for (const auto& entry : map) result.push_back(entry.first);
  return result;
}

// Applies each random operation to both pickers and compares results, request keys and piece
// states. All choices come from one generator, so adding or moving a draw changes the rest of the
// session for a given seed. The function returns void because the ASSERT macros need that.
void runRandomSession(uint32_t seed) {
  std::mt19937 random(seed);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };
  auto below = [&](int64_t n) { return static_cast<int64_t>(std::uniform_int_distribution<int64_t>(0, n - 1)(random)); };

  const int32_t pieceLengths[] = {16384, 262144, 1048576, 8388608};
  const int32_t pieceLength = pieceLengths[below(4)];
  const int32_t count = static_cast<int32_t>(1 + below(chance(0.5) ? 300 : 3000));
  const int32_t firstOffset = chance(0.3) ? static_cast<int32_t>(below(pieceLength)) : 0;
  // The 0.95 share leaves few pieces, about 15 of 300, so the rules for sharing requested pieces
  // come into play.
  const double doneShare = chance(0.3) ? 0.95 : std::uniform_real_distribution<double>(0, 1)(random);

  std::vector<bool> done(count);
  PieceBitfield* completed = bitfield_create(count, pieceLength, int64_t{pieceLength} * count - below(pieceLength));
  ASSERT_NE(completed, nullptr);
  completed->firstOffset = firstOffset;
  for (int32_t i = 0; i < count; ++i)
    if (chance(doneShare)) {
      done[i] = true;
      ASSERT_EQ(bitfield_set(completed, i, 1), 0);
    }
  DownloadBitfield fast(completed, 0, 0, 1, nullptr, nullptr);
  fast.initPieceStates();
  ReferencePicker reference(done, pieceLength, firstOffset);

  std::vector<Connection> connections(1 + below(8));
  for (size_t c = 0; c < connections.size(); ++c) {
    Connection& connection = connections[c];
    connection.serial = c + 1;
    // Peers may describe fewer or more pieces than the file has.
    int32_t peerCount = chance(0.8) ? count : static_cast<int32_t>(1 + below(count + 100));
    double has = chance(0.5) ? 1.0 : std::uniform_real_distribution<double>(0.2, 1)(random);
    connection.peer.resize(peerCount);
    connection.peerField = bitfield_create(peerCount, pieceLength, int64_t{pieceLength} * peerCount);
    for (int32_t i = 0; i < peerCount; ++i)
      if (chance(has)) {
        connection.peer[i] = true;
        ASSERT_EQ(bitfield_set(connection.peerField, i, 1), 0);
      }
  }

  for (int step = 0; step < 400; ++step) {
    Connection& connection = connections[below(connections.size())];
    int action = static_cast<int>(below(100));
    if (action < 40) {
      int peerType = static_cast<int>(below(5));
      int maxCount = static_cast<int>(std::vector<int>{4, 16, 128, 1, 1000}[below(5)]);
      std::vector<int32_t> preferred;
      // Values run from -5 to count + 4 and may repeat, covering indices outside the file at both
      // ends.
      if (chance(0.3))
        for (int k = below(40); k > 0; --k) preferred.push_back(static_cast<int32_t>(below(count + 10)) - 5);
      int fastResult = fast.pickPieces(connection.serial, peerType, connection.peerField, &connection.fast,
                                       maxCount, &preferred);
      int refResult = reference.pick(connection.serial, peerType, connection.peer, &connection.reference,
                                     maxCount, preferred);
      ASSERT_EQ(fastResult, refResult) << "seed " << seed << " step " << step;
      ASSERT_EQ(keysOf(connection.fast), keysOf(connection.reference)) << "seed " << seed << " step " << step;
    } else if (action < 70) {
      // Deliver some of the connection's pieces.
      for (auto it = connection.fast.begin(); it != connection.fast.end();) {
        if (!chance(0.5)) {
          ++it;
          continue;
        }
        // The index is copied because erasing the entry below invalidates the iterator.
        int32_t piece = it->first;
        if (chance(0.8)) {
          ASSERT_EQ(fast.markPieceDone(piece), reference.markDone(piece));
        } else {
          fast.releaseRequest(piece);
          reference.release(piece);
        }
        connection.reference.erase(piece);
        it = connection.fast.erase(it);
      }
    } else if (action < 80) {
      // The connection closes: every request is given back.
      for (const auto& entry : connection.fast) {
        fast.releaseRequest(entry.first);
        reference.release(entry.first);
      }
      connection.fast.clear();
      connection.reference.clear();
    } else if (action < 88) {
      // The range is -2 to count + 1, so both pickers must also ignore invalid indices.
      int32_t piece = static_cast<int32_t>(below(count + 4)) - 2;
      fast.resetPiece(piece);
      reference.reset(piece);
    } else if (action < 94) {
      int32_t piece = static_cast<int32_t>(below(count + 4)) - 2;
      ASSERT_EQ(fast.markPieceDone(piece), reference.markDone(piece));
    } else {
      // Offsets near the start of the file test the wrap-around's short second pass.
      uint64_t offset = chance(0.4)   ? 0
                        : chance(0.3) ? static_cast<uint64_t>(below(int64_t{pieceLength} * 3))
                                      : static_cast<uint64_t>(below(int64_t{pieceLength} * (count + 20)));
      fast.setPreferredOffset(offset);
      reference.preferredOffset = offset;
    }

    ASSERT_EQ(fast.getRemaining(), reference.remaining) << "seed " << seed << " step " << step;
    // Records exist exactly for the pieces in flight: held by a map, or requested.
    std::set<int32_t> inFlight;
    // The maps have to be consulted as well as the reference, because a reset clears a piece's
    // counts while a connection still holds it.
    for (const Connection& held : connections)
      for (const auto& entry : held.fast) inFlight.insert(entry.first);
    for (int32_t i = 0; i < count; ++i)
      if (reference.pieces[i].requested || reference.pieces[i].requesters > 0) inFlight.insert(i);
    ASSERT_EQ(fast.recordCount(), inFlight.size()) << "seed " << seed << " step " << step;
    if (step % 8 != 7) continue;  // every record is compared every few steps
    for (int32_t i = 0; i < count; ++i) {
      std::optional<PieceView> state = fast.pieceState(i);
      const RefPiece& expected = reference.pieces[i];
      ASSERT_EQ(state->done, expected.done) << "seed " << seed << " step " << step << " piece " << i;
      ASSERT_EQ(state->requested, expected.requested) << "seed " << seed << " step " << step << " piece " << i;
      ASSERT_EQ(state->requesters, expected.requesters) << "seed " << seed << " step " << step << " piece " << i;
      ASSERT_EQ(state->owner, expected.owner) << "seed " << seed << " step " << step << " piece " << i;
      ASSERT_EQ(state->group, expected.group) << "seed " << seed << " piece " << i;
      ASSERT_EQ(bitfield_get(fast.getBitfield(), i), expected.done ? 1 : 0);
    }
  }
  for (Connection& connection : connections) (void)bitfield_free(connection.peerField);
}

TEST(DownloadBitfieldRandom, MatchesTheStraightforwardScan) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    runRandomSession(seed);
    // A failed ASSERT leaves only runRandomSession, so the loop must check for it to stop at the
    // first failing seed.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace nimbrel
