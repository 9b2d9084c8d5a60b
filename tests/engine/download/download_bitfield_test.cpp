#include "engine/download/download_bitfield.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace nimbrel {
namespace {

constexpr int32_t kPiece = 16384;
constexpr int kTarnPeerType = 1;
constexpr int kHttp = DownloadBitfield::kHttpPeerType;

struct FreeBitfield {
  void operator()(PieceBitfield* record) const { (void)bitfield_free(record); }
};
using BitfieldPtr = std::unique_ptr<PieceBitfield, FreeBitfield>;

// A file of `count` 16 KiB pieces with the given ones already done.
PieceBitfield* completedField(int32_t count, const std::vector<int32_t>& done = {}) {
  PieceBitfield* field = bitfield_create(count, kPiece, int64_t{kPiece} * count);
  for (int32_t i : done) EXPECT_EQ(bitfield_set(field, i, 1), 0);
  return field;
}

BitfieldPtr fullPeer(int32_t count) {
  BitfieldPtr peer(bitfield_create(count, kPiece, int64_t{kPiece} * count));
  EXPECT_EQ(bitfield_set_all(peer.get()), 0);
  return peer;
}

// Marks every piece below `from` and at or after `to` done, leaving `to - from` missing.
std::unique_ptr<DownloadBitfield> pickerWithMissing(int32_t count, int32_t from, int32_t to) {
  std::vector<int32_t> done;
  for (int32_t i = 0; i < count; ++i)
    if (i < from || i >= to) done.push_back(i);
  auto picker = std::make_unique<DownloadBitfield>(completedField(count, done), 0, 0, 1, nullptr, nullptr);
  picker->initPieceStates();
  return picker;
}

std::vector<int32_t> keys(const PieceRequestMap& requests) {
  std::vector<int32_t> result;
  for (const auto& entry : requests) result.push_back(entry.first);
  return result;
}

std::vector<int32_t> range(int32_t from, int32_t to) {
  std::vector<int32_t> result;
  for (int32_t i = from; i < to; ++i) result.push_back(i);
  return result;
}

TEST(DownloadBitfield, InitBuildsOneRecordPerPiece) {
  PieceBitfield* completed = completedField(300, {0, 5});
  completed->firstOffset = 700;
  completed->lastPieceLength = 1000;
  DownloadBitfield picker(completed, 0, 0, 1, nullptr, nullptr);
  picker.initPieceStates();
  ASSERT_EQ(picker.getPieceCount(), 300);
  EXPECT_EQ(picker.getRemaining(), 298);
  EXPECT_NE(picker.getWrittenBitfield(), picker.getBitfield());
  EXPECT_EQ(bitfield_get(picker.getWrittenBitfield(), 5), 1);
  std::optional<PieceView> first = picker.pieceState(0);
  EXPECT_TRUE(first->done);
  EXPECT_EQ(first->firstOffset, 700);
  EXPECT_EQ(first->owner, DownloadBitfield::kNoOwner);
  std::optional<PieceView> last = picker.pieceState(299);
  EXPECT_EQ(last->length, 1000);
  EXPECT_EQ(last->pieceLength, kPiece);
  EXPECT_EQ(last->group, 1);  // 256 pieces of 16 KiB per 4 MiB group
  EXPECT_EQ(picker.pieceState(255)->group, 0);
  EXPECT_EQ(picker.pieceState(1)->firstOffset, 0);
  EXPECT_EQ(picker.pieceState(300), std::nullopt);
  EXPECT_EQ(picker.pieceState(-1), std::nullopt);
}

TEST(DownloadBitfield, BatchSizeFollowsRemaining) {
  struct Case {
    int32_t remaining;
    size_t batch;
  };
  for (const Case& c : {Case{300, 128}, Case{129, 128}, Case{128, 64}, Case{100, 50}, Case{20, 16}, Case{10, 10}}) {
    auto picker = pickerWithMissing(1000, 500, 500 + c.remaining);
    BitfieldPtr peer = fullPeer(1000);
    PieceRequestMap requests;
    EXPECT_EQ(picker->pickPiecesDefault(7, kTarnPeerType, peer.get(), &requests), 0);
    EXPECT_EQ(requests.size(), c.batch) << "remaining " << c.remaining;
    EXPECT_EQ(requests.begin()->first, 500);
  }
}

TEST(DownloadBitfield, EndGameStartsAt128Remaining) {
  // 129 remaining: a requested piece is never handed out twice.
  auto picker = pickerWithMissing(1000, 0, 129);
  BitfieldPtr peer = fullPeer(1000);
  PieceRequestMap first, second;
  ASSERT_EQ(picker->pickPieces(1, kTarnPeerType, peer.get(), &first, 200, nullptr), 0);
  EXPECT_EQ(first.size(), 64u);
  ASSERT_EQ(picker->pickPieces(2, kTarnPeerType, peer.get(), &second, 200, nullptr), 0);
  EXPECT_EQ(second.size(), 64u);
  EXPECT_EQ(second.begin()->first, 64);
  PieceRequestMap third;
  ASSERT_EQ(picker->pickPieces(3, kTarnPeerType, peer.get(), &third, 200, nullptr), 0);
  EXPECT_EQ(keys(third), std::vector<int32_t>{128});
  PieceRequestMap fourth;
  EXPECT_EQ(picker->pickPieces(4, kTarnPeerType, peer.get(), &fourth, 200, nullptr), -1);

  // 128 remaining: each piece goes to up to six connections (batches of 64).
  auto endGame = pickerWithMissing(1000, 0, 128);
  std::vector<PieceRequestMap> maps(13);
  for (size_t c = 0; c < maps.size(); ++c) {
    int result = endGame->pickPieces(c + 1, kTarnPeerType, peer.get(), &maps[c], 128, nullptr);
    if (c < 12) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(keys(maps[c]), c < 6 ? range(0, 64) : range(64, 128)) << c;
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_TRUE(maps[c].empty());
    }
  }
  EXPECT_EQ(endGame->pieceState(0)->requesters, 6);
  EXPECT_EQ(endGame->pieceState(127)->requesters, 6);
  EXPECT_TRUE(endGame->pieceState(0)->requested);
}

TEST(DownloadBitfield, EndGameNeverGivesOneConnectionAPieceTwice) {
  auto picker = pickerWithMissing(100, 0, 20);
  BitfieldPtr peer = fullPeer(100);
  PieceRequestMap requests;
  ASSERT_EQ(picker->pickPieces(1, kTarnPeerType, peer.get(), &requests, 16, nullptr), 0);
  EXPECT_EQ(keys(requests), range(0, 16));
  ASSERT_EQ(picker->pickPieces(1, kTarnPeerType, peer.get(), &requests, 16, nullptr), 0);
  EXPECT_EQ(keys(requests), range(0, 20));
  EXPECT_EQ(picker->pieceState(3)->requesters, 1);
}

TEST(DownloadBitfield, HttpRunStopsAtTheGroupBoundary) {
  auto picker = pickerWithMissing(1000, 10, 301);
  BitfieldPtr peer = fullPeer(1000);
  PieceRequestMap requests;
  ASSERT_EQ(picker->pickPieces(9, kHttp, peer.get(), &requests, 4, nullptr), 0);
  EXPECT_EQ(keys(requests), range(10, 256));
  EXPECT_EQ(picker->pieceState(255)->owner, 9u);
  EXPECT_EQ(picker->pieceState(256)->owner, DownloadBitfield::kNoOwner);
  EXPECT_FALSE(picker->pieceState(256)->requested);

  // The next HTTP connection gets the next group's run.
  PieceRequestMap next;
  ASSERT_EQ(picker->pickPieces(10, kHttp, peer.get(), &next, 4, nullptr), 0);
  EXPECT_EQ(keys(next), range(256, 301));
}

TEST(DownloadBitfield, AStreamKeepsItsLeadWhileOtherGroupsAreFree) {
  // Eight groups; connection 1 reads group 0 and streams on, with a lead of three
  // groups (1-3, its answer ends with group 3).
  auto picker = pickerWithMissing(2048, 0, 2048);
  BitfieldPtr peer = fullPeer(2048);
  PieceRequestMap stream;
  ASSERT_EQ(picker->pickPieces(1, kHttp, peer.get(), &stream, 4, nullptr), 0);
  ASSERT_EQ(keys(stream), range(0, 256));
  ASSERT_TRUE(picker->startStream(1, 256, 1024));
  EXPECT_FALSE(picker->startStream(2, 256, 512));  // one stream at a time

  // The others get the groups after the lead, asked ahead or not.
  PieceRequestMap ahead, second, third, fourth;
  ASSERT_EQ(picker->pickHttpAhead(2, peer.get(), &ahead), 0);
  EXPECT_EQ(keys(ahead), range(1024, 1280));
  ASSERT_EQ(picker->pickPieces(3, kHttp, peer.get(), &second, 4, nullptr), 0);
  ASSERT_EQ(picker->pickPieces(4, kHttp, peer.get(), &third, 4, nullptr), 0);
  ASSERT_EQ(picker->pickPieces(5, kHttp, peer.get(), &fourth, 4, nullptr), 0);
  EXPECT_EQ(keys(fourth), range(1792, 2048));
  // Then nothing is free until the stream's pace is known: all of its lead is
  // within its reach.
  PieceRequestMap none, far;
  EXPECT_EQ(picker->pickPieces(7, kHttp, peer.get(), &far, 4, nullptr), -1);
  EXPECT_TRUE(far.empty());
  // With its reach at group 3, a run asked ahead still finds nothing, and one asked
  // for now the lead group farthest from the stream.
  picker->setStreamReach(2, 256);  // only the stream sets it
  picker->setStreamReach(1, 768);
  EXPECT_EQ(picker->pickHttpAhead(6, peer.get(), &none), -1);
  EXPECT_TRUE(none.empty());
  ASSERT_EQ(picker->pickPieces(7, kHttp, peer.get(), &far, 4, nullptr), 0);
  EXPECT_EQ(keys(far), range(768, 1024));
  PieceRequestMap near;
  EXPECT_EQ(picker->pickPieces(9, kHttp, peer.get(), &near, 4, nullptr), -1);  // group 2: within reach

  // The stream claims the next group; no other connection can.
  PieceRequestMap run;
  EXPECT_EQ(picker->takeStreamRun(2, 256, peer.get(), &run), 0);
  ASSERT_EQ(picker->takeStreamRun(1, 256, peer.get(), &run), 256);
  EXPECT_EQ(keys(run), range(256, 512));
  EXPECT_EQ(picker->pieceState(300)->owner, 1u);
  // Its pace drops: another connection takes the last free group; the stream meets
  // it and gets none.
  picker->setStreamReach(1, 512);
  PieceRequestMap last, met;
  ASSERT_EQ(picker->pickPieces(8, kHttp, peer.get(), &last, 4, nullptr), 0);
  EXPECT_EQ(keys(last), range(512, 768));
  EXPECT_EQ(picker->takeStreamRun(1, 512, peer.get(), &met), 0);
  EXPECT_TRUE(met.empty());

  // Once it has ended, a piece given back is picked as ever.
  picker->endStream(1);
  EXPECT_FALSE(picker->streamHeld());
  picker->releaseRequest(600);
  last.erase(600);
  PieceRequestMap again;
  ASSERT_EQ(picker->pickPieces(9, kHttp, peer.get(), &again, 4, nullptr), 0);
  EXPECT_EQ(keys(again), std::vector<int32_t>{600});
}

TEST(DownloadBitfield, HttpRunStopsAtAGap) {
  auto picker = pickerWithMissing(1000, 0, 1000);
  BitfieldPtr peer = fullPeer(1000);
  ASSERT_EQ(bitfield_set(peer.get(), 20, 0), 0);
  PieceRequestMap requests;
  ASSERT_EQ(picker->pickPieces(1, kHttp, peer.get(), &requests, 4, nullptr), 0);
  EXPECT_EQ(keys(requests), range(0, 20));
  PieceRequestMap second;
  ASSERT_EQ(picker->pickPieces(2, kHttp, peer.get(), &second, 4, nullptr), 0);
  EXPECT_EQ(keys(second), range(21, 256));
}

TEST(DownloadBitfield, FullBatchReservesTheRestOfTheGroup) {
  auto picker = pickerWithMissing(1000, 0, 1000);
  BitfieldPtr peer = fullPeer(1000);
  // Pieces 0 .. 23 are requested by others, so a batch of 16 fills at piece 39.
  PieceRequestMap other;
  ASSERT_EQ(picker->pickPieces(1, kTarnPeerType, peer.get(), &other, 24, nullptr), 0);
  ASSERT_EQ(keys(other), range(0, 24));
  for (int32_t q = 24; q < 256; ++q) picker->reservePiece(q, DownloadBitfield::kNoOwner);
  // Someone else owns piece 200: the reservation stops before it.
  picker->reservePiece(200, 77);
  PieceRequestMap requests;
  ASSERT_EQ(picker->pickPieces(5, kTarnPeerType, peer.get(), &requests, 16, nullptr), 0);
  EXPECT_EQ(keys(requests), range(24, 40));
  for (int32_t q = 40; q < 200; ++q) EXPECT_EQ(picker->pieceState(q)->owner, 5u) << q;
  EXPECT_EQ(picker->pieceState(200)->owner, 77u);
  EXPECT_EQ(picker->pieceState(201)->owner, DownloadBitfield::kNoOwner);

  // Without another owner the reservation runs to the group's end (piece 255).
  picker->reservePiece(200, DownloadBitfield::kNoOwner);
  PieceRequestMap more;
  ASSERT_EQ(picker->pickPieces(5, kTarnPeerType, peer.get(), &more, 1, nullptr), 0);
  EXPECT_EQ(keys(more), range(40, 56));
  for (int32_t q = 56; q < 256; ++q) EXPECT_EQ(picker->pieceState(q)->owner, 5u) << q;
  EXPECT_EQ(picker->pieceState(256)->owner, DownloadBitfield::kNoOwner);
}

TEST(DownloadBitfield, PreferredListRespectsReservations) {
  auto picker = pickerWithMissing(1000, 0, 1000);
  BitfieldPtr peer = fullPeer(1000);
  picker->reservePiece(500, 3);
  std::vector<int32_t> preferred = {700, 500, 501, -4, 5000, 700};
  PieceRequestMap requests;
  ASSERT_EQ(picker->pickPieces(4, 0, peer.get(), &requests, 16, &preferred), 0);
  // 500 is reserved for connection 3; 700 is taken once; then the scan from 0.
  std::vector<int32_t> expected = {700, 501};
  for (int32_t i = 0; i < 14; ++i) expected.push_back(i);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keys(requests), expected);
}

TEST(DownloadBitfield, APlayPositionInAStreamsLeadBeyondItsReachIsPickedThere) {
  // Eight groups; the stream holds group 0 and a lead of groups 1-6. A player waits
  // at group 5: while the stream's pace is unknown the lead stays its own (the
  // pick goes to group 7), then, with its reach at group 3, group 5 is picked first.
  auto picker = pickerWithMissing(2048, 0, 2048);
  BitfieldPtr peer = fullPeer(2048);
  PieceRequestMap stream;
  ASSERT_EQ(picker->pickPieces(1, kHttp, peer.get(), &stream, 4, nullptr), 0);
  ASSERT_TRUE(picker->startStream(1, 256, 1792));
  picker->setPreferredOffset(uint64_t{kPiece} * 1280);
  PieceRequestMap after, seek;
  ASSERT_EQ(picker->pickPieces(2, kHttp, peer.get(), &after, 4, nullptr), 0);
  EXPECT_EQ(keys(after), range(1792, 2048));
  picker->setStreamReach(1, 768);
  ASSERT_EQ(picker->pickPieces(3, kHttp, peer.get(), &seek, 4, nullptr), 0);
  EXPECT_EQ(keys(seek), range(1280, 1536));
}

TEST(DownloadBitfield, APlayerBehindAStreamLeavesItsLeadAsWithoutOne) {
  // Eight groups; the stream holds group 0 and a lead of groups 1-6, its reach at
  // group 3. A player waits in group 0, behind the stream: the others take group 7,
  // then the lead group farthest from the stream, not the one at its reach.
  auto picker = pickerWithMissing(2048, 0, 2048);
  BitfieldPtr peer = fullPeer(2048);
  PieceRequestMap stream;
  ASSERT_EQ(picker->pickPieces(1, kHttp, peer.get(), &stream, 4, nullptr), 0);
  ASSERT_TRUE(picker->startStream(1, 256, 1792));
  picker->setStreamReach(1, 768);
  picker->setPreferredOffset(uint64_t{kPiece} * 100);
  PieceRequestMap after, far;
  ASSERT_EQ(picker->pickPieces(2, kHttp, peer.get(), &after, 4, nullptr), 0);
  EXPECT_EQ(keys(after), range(1792, 2048));
  ASSERT_EQ(picker->pickPieces(3, kHttp, peer.get(), &far, 4, nullptr), 0);
  EXPECT_EQ(keys(far), range(1536, 1792));
}

TEST(DownloadBitfield, PreferredOffsetWrapsAround) {
  auto picker = pickerWithMissing(1000, 0, 1000);
  BitfieldPtr peer = fullPeer(1000);
  picker->setPreferredOffset(uint64_t{kPiece} * 990);
  std::vector<int32_t> preferred = {3};  // ignored while an offset is set
  PieceRequestMap requests;
  ASSERT_EQ(picker->pickPieces(1, 0, peer.get(), &requests, 16, &preferred), 0);
  std::vector<int32_t> expected = range(0, 6);
  for (int32_t i = 990; i < 1000; ++i) expected.push_back(i);
  EXPECT_EQ(keys(requests), expected);

  // Every missing piece can still be picked from the middle.
  auto middle = pickerWithMissing(1000, 0, 1000);
  middle->setPreferredOffset(uint64_t{kPiece} * 500);
  PieceRequestMap secondHalf, firstHalf;
  EXPECT_EQ(middle->pickPieces(1, 0, peer.get(), &secondHalf, 100000, nullptr), 0);  // batch 500
  EXPECT_EQ(keys(secondHalf), range(500, 1000));
  EXPECT_EQ(middle->pickPieces(2, 0, peer.get(), &firstHalf, 100000, nullptr), 0);
  EXPECT_EQ(keys(firstHalf), range(0, 500));
  // The first offset shifts the start piece.
  auto shifted = pickerWithMissing(1000, 0, 1000);
  shifted->getBitfield()->firstOffset = kPiece / 2;
  shifted->setPreferredOffset(uint64_t{kPiece} * 3 - kPiece / 2);
  PieceRequestMap one;
  EXPECT_EQ(shifted->pickPieces(1, kHttp, peer.get(), &one, 4, nullptr), 0);
  EXPECT_EQ(one.begin()->first, 3);
  // An offset past the end scans from 0.
  auto beyond = pickerWithMissing(1000, 0, 1000);
  beyond->setPreferredOffset(uint64_t{1} << 50);
  PieceRequestMap wrapped;
  EXPECT_EQ(beyond->pickPieces(1, 0, peer.get(), &wrapped, 16, nullptr), 0);
  EXPECT_EQ(keys(wrapped), range(0, 16));
}

TEST(DownloadBitfield, NothingToPickGivesMinusOneOnlyForAnEmptyMap) {
  auto picker = pickerWithMissing(100, 0, 0);
  BitfieldPtr peer = fullPeer(100);
  PieceRequestMap requests;
  EXPECT_EQ(picker->pickPiecesDefault(1, 1, peer.get(), &requests), -1);
  PieceState dummy;
  requests[5] = &dummy;
  EXPECT_EQ(picker->pickPiecesDefault(1, 1, peer.get(), &requests), 0);
  EXPECT_EQ(picker->pickPiecesDefault(1, 1, nullptr, &requests), 0);
  EXPECT_EQ(picker->pickPiecesDefault(1, 1, peer.get(), nullptr), -1);
}

TEST(DownloadBitfield, PeerShorterThanTheFileLimitsTheScan) {
  auto picker = pickerWithMissing(1000, 0, 1000);
  BitfieldPtr peer = fullPeer(10);
  PieceRequestMap requests;
  EXPECT_EQ(picker->pickPieces(1, 0, peer.get(), &requests, 128, nullptr), 0);
  EXPECT_EQ(keys(requests), range(0, 10));
}

struct CallbackLog {
  std::vector<int> pieces;
  DownloadBitfield* resetDuringCallback = nullptr;
};

void recordPiece(void* parent, int taskId, int fileIndex, uint64_t fileStart, int piece) {
  auto* log = static_cast<CallbackLog*>(parent);
  EXPECT_EQ(taskId, 42);
  EXPECT_EQ(fileIndex, 3);
  EXPECT_EQ(fileStart, 1234u);
  log->pieces.push_back(piece);
  if (log->resetDuringCallback && piece == 2) log->resetDuringCallback->resetPiece(piece);
}

TEST(DownloadBitfield, MarkPieceDoneTwiceCountsOnce) {
  CallbackLog log;
  DownloadBitfield picker(completedField(10), 3, 1234, 42, recordPiece, &log);
  picker.initPieceStates();
  EXPECT_EQ(picker.markPieceDone(4), 1);
  EXPECT_EQ(picker.markPieceDone(4), 0);
  EXPECT_EQ(picker.markPieceDone(-1), 0);
  EXPECT_EQ(picker.markPieceDone(10), 0);
  EXPECT_EQ(log.pieces, std::vector<int>{4});
  EXPECT_EQ(picker.getRemaining(), 9);
  EXPECT_EQ(bitfield_get(picker.getBitfield(), 4), 1);
  EXPECT_EQ(bitfield_get(picker.getWrittenBitfield(), 4), 0);
  EXPECT_EQ(picker.markPieceWritten(4), 1);
  EXPECT_EQ(bitfield_get(picker.getWrittenBitfield(), 4), 1);
  EXPECT_EQ(picker.pieceState(4)->requesters, 0);
}

TEST(DownloadBitfield, InitCallsTheCallbackForDonePieces) {
  CallbackLog log;
  DownloadBitfield picker(completedField(10, {1, 2, 7}), 3, 1234, 42, recordPiece, &log);
  log.resetDuringCallback = &picker;
  picker.initPieceStates();
  EXPECT_EQ(log.pieces, (std::vector<int>{1, 2, 7}));
  // Piece 2 was reset by the callback and counts as missing once.
  EXPECT_EQ(picker.getRemaining(), 8);
  EXPECT_FALSE(picker.pieceState(2)->done);
}

TEST(DownloadBitfield, ReleaseAndResetReturnPieces) {
  auto picker = pickerWithMissing(1000, 0, 1000);
  BitfieldPtr peer = fullPeer(1000);
  PieceRequestMap requests;
  ASSERT_EQ(picker->pickPieces(1, kHttp, peer.get(), &requests, 4, nullptr), 0);
  picker->releaseRequest(5);
  picker->releaseRequest(5);  // one release too many leaves the piece free
  EXPECT_EQ(picker->pieceState(5)->requesters, 0);
  EXPECT_FALSE(picker->pieceState(5)->requested);
  EXPECT_EQ(picker->pieceState(5)->owner, DownloadBitfield::kNoOwner);
  picker->releaseRequest(-1);
  picker->releaseRequest(1000);

  ASSERT_EQ(picker->markPieceDone(6), 1);
  ASSERT_EQ(picker->markPieceWritten(6), 1);
  EXPECT_EQ(picker->getRemaining(), 999);
  picker->resetPiece(6);
  EXPECT_EQ(picker->getRemaining(), 1000);
  EXPECT_EQ(bitfield_get(picker->getBitfield(), 6), 0);
  EXPECT_EQ(bitfield_get(picker->getWrittenBitfield(), 6), 0);
  picker->resetPiece(6);  // not done: nothing more is missing
  EXPECT_EQ(picker->getRemaining(), 1000);
  picker->resetPiece(-1);
  picker->resetPiece(1000);
  EXPECT_EQ(picker->getRemaining(), 1000);

  PieceRequestMap again;
  ASSERT_EQ(picker->pickPieces(2, kHttp, peer.get(), &again, 4, nullptr), 0);
  EXPECT_EQ(keys(again), range(5, 7));
}

TEST(DownloadBitfield, RecordsExistOnlyForPiecesInFlight) {
  auto picker = pickerWithMissing(100000, 0, 100000);
  EXPECT_EQ(picker->recordCount(), 0u);
  BitfieldPtr peer = fullPeer(100000);
  PieceRequestMap requests;
  ASSERT_EQ(picker->pickPieces(1, kHttp, peer.get(), &requests, 4, nullptr), 0);
  ASSERT_EQ(requests.size(), 256u);
  EXPECT_EQ(picker->recordCount(), 256u);
  // A piece brought in stays readable through the map until its entry goes.
  ASSERT_EQ(picker->markPieceDone(0), 1);
  EXPECT_TRUE(requests.at(0)->done);
  EXPECT_EQ(picker->recordCount(), 256u);
  requests.erase(0);
  EXPECT_EQ(picker->recordCount(), 255u);
  // Given back and dropped from the map: no record is left.
  for (const auto& entry : requests) picker->releaseRequest(entry.first);
  EXPECT_EQ(picker->recordCount(), 255u);
  requests.clear();
  EXPECT_EQ(picker->recordCount(), 0u);
  // Only the piece brought in keeps its reservation.
  EXPECT_EQ(picker->reservationRunCount(), 1u);
  EXPECT_EQ(picker->pieceState(0)->owner, 1u);
  EXPECT_EQ(picker->pieceState(5)->owner, DownloadBitfield::kNoOwner);
  EXPECT_EQ(picker->pieceState(5)->requesters, 0);
}

TEST(DownloadBitfield, HeldRecordsOutliveThePicker) {
  PieceRequestMap requests;
  {
    auto picker = pickerWithMissing(1000, 0, 1000);
    BitfieldPtr peer = fullPeer(1000);
    ASSERT_EQ(picker->pickPieces(1, kTarnPeerType, peer.get(), &requests, 16, nullptr), 0);
    ASSERT_EQ(picker->markPieceDone(3), 1);
  }
  // The picker is gone; the connection still reads its records, and frees them
  // with its map (the sanitizer runs check both).
  ASSERT_EQ(requests.size(), 16u);
  EXPECT_EQ(requests.at(3)->index, 3);
  EXPECT_TRUE(requests.at(3)->done);
  EXPECT_EQ(requests.at(15)->length, kPiece);
  PieceRequestMap copy = requests;
  requests.clear();
  EXPECT_FALSE(copy.at(4)->done);
}

TEST(DownloadBitfield, WrittenBytesFollowTheWrittenPieces) {
  PieceBitfield* completed = completedField(3, {1});
  completed->firstOffset = 1000;
  completed->lastPieceLength = 7232 + 1000;
  DownloadBitfield picker(completed, 0, 0, 1, nullptr, nullptr);
  picker.initPieceStates();
  EXPECT_EQ(picker.getWrittenBytes(), kPiece);
  ASSERT_EQ(picker.markPieceWritten(0), 1);
  EXPECT_EQ(picker.getWrittenBytes(), kPiece + kPiece - 1000);
  ASSERT_EQ(picker.markPieceWritten(0), 1);  // twice counts once
  ASSERT_EQ(picker.markPieceWritten(2), 1);
  EXPECT_EQ(picker.getWrittenBytes(), kPiece + kPiece - 1000 + 8232);
  picker.resetPiece(1);
  picker.resetPiece(1);
  EXPECT_EQ(picker.getWrittenBytes(), kPiece - 1000 + 8232);
  EXPECT_EQ(picker.markPieceWritten(3), 0);
}

TEST(DownloadBitfield, ResetAllPiecesStartsTheFileOver) {
  auto picker = pickerWithMissing(1000, 100, 900);
  BitfieldPtr peer = fullPeer(1000);
  PieceRequestMap held;
  ASSERT_EQ(picker->pickPieces(1, kHttp, peer.get(), &held, 4, nullptr), 0);
  ASSERT_EQ(picker->markPieceDone(100), 1);
  ASSERT_EQ(picker->markPieceWritten(5), 1);
  for (const auto& entry : held) picker->releaseRequest(entry.first);
  picker->resetAllPieces();
  EXPECT_EQ(picker->getRemaining(), 1000);
  EXPECT_EQ(picker->getWrittenBytes(), 0);
  EXPECT_EQ(picker->reservationRunCount(), 0u);
  for (int32_t i : {0, 5, 100, 999}) {
    EXPECT_EQ(bitfield_get(picker->getBitfield(), i), 0) << i;
    EXPECT_EQ(bitfield_get(picker->getWrittenBitfield(), i), 0) << i;
  }
  // A record still held by a map reads as missing.
  EXPECT_FALSE(held.at(100)->done);
  held.clear();
  EXPECT_EQ(picker->recordCount(), 0u);
  PieceRequestMap everything;
  ASSERT_EQ(picker->pickPieces(2, kTarnPeerType, peer.get(), &everything, 100000, nullptr), 0);
  EXPECT_EQ(keys(everything), range(0, 500));  // a batch of remaining / 2 from the start
}

TEST(DownloadBitfield, CanRequestMatchesTheRule) {
  auto picker = pickerWithMissing(1000, 0, 1000);
  PieceState state;
  EXPECT_TRUE(picker->canRequest(&state));
  state.requested = true;
  state.requesters = 1;
  EXPECT_FALSE(picker->canRequest(&state));
  auto endGame = pickerWithMissing(1000, 0, 100);
  EXPECT_TRUE(endGame->canRequest(&state));
  state.requesters = 6;
  EXPECT_FALSE(endGame->canRequest(&state));
  state.done = true;
  state.requested = false;
  EXPECT_FALSE(endGame->canRequest(&state));
}

}  // namespace
}  // namespace nimbrel
