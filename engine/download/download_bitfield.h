#pragma once
// The piece picker of one file: decides which pieces each source connection asks
// for. Pieces are handed out in ascending order from a start point, in batches,
// with an end game that lets up to six connections fetch the same piece when at
// most 128 pieces remain, and with 4 MiB groups that keep runs of consecutive
// pieces with one connection. Runs on the engine loop thread only.
//
// Memory: a few bits per piece (the completed and written bitfields and two piece
// sets), reservations as runs of pieces, and a PieceState record only for pieces
// in flight. A 1 TiB file of 16 KiB pieces thus needs about 40 MiB, not a record
// per piece.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "engine/common/piece_bitfield.h"
#include "engine/download/piece_owner_runs.h"
#include "engine/download/piece_state.h"

namespace nimbrel {

// Called when a piece becomes done: (parent, task id, file index, file start in
// bytes, piece index).
using PieceDoneCallback = void (*)(void* parent, int taskId, int fileIndex, uint64_t fileStart, int piece);

class DownloadBitfield {
 public:
  static constexpr uint64_t kNoOwner = UINT64_MAX;
  // Peer type of HTTP sources: they take one contiguous run within a group.
  static constexpr int kHttpPeerType = 2;
  static constexpr int kEndGamePieces = 128;   // end game when remaining <= this
  static constexpr int kMaxRequesters = 6;     // connections per piece in the end game
  static constexpr int kMinBatch = 16;
  static constexpr int kDefaultBatch = 128;
  static constexpr int64_t kGroupBytes = 4194304;

  // Takes ownership of completed (malloc heap, freed with bitfield_free);
  // written starts as a copy of it.
  DownloadBitfield(PieceBitfield* completed, int fileIndex, uint64_t fileStart, int taskId,
                   PieceDoneCallback callback, void* parent);
  // Records still held in request maps outlive the picker (their last holder frees them).
  virtual ~DownloadBitfield();
  DownloadBitfield(const DownloadBitfield&) = delete;
  DownloadBitfield& operator=(const DownloadBitfield&) = delete;

  // Sets up the piece sets from the completed bitfield; the callback is called for
  // every piece already done. Call once, right after construction.
  void initPieceStates();

  PieceBitfield* getBitfield() { return completed; }
  PieceBitfield* getWrittenBitfield() { return written; }
  const PieceBitfield* getWrittenBitfield() const { return written; }

  // Adds a batch of pieces that the peer has to requests and marks them
  // requested. Returns 0 when a batch or a run ended, otherwise 0 when requests
  // is not empty and -1 when it is empty. peerType kHttpPeerType takes one
  // contiguous run inside one 4 MiB group (reserved for serial); other types
  // take up to a batch of maxCount (at least 16, remaining / 2 near the end) and
  // reserve the rest of the last piece's group. preferredPieces (may be null)
  // is served first while no preferred offset is set.
  int pickPieces(uint64_t serial, int peerType, const PieceBitfield* peerPieces, PieceRequestMap* requests,
                 int maxCount, const std::vector<int32_t>* preferredPieces);
  // Takes piece first and the eligible pieces after it within its 4 MiB group, as
  // one HTTP run reserved for serial: for a connection that reads the file in
  // order. Returns the number taken (0 when first is not eligible or not a piece).
  int takeRun(uint64_t serial, int32_t first, const PieceBitfield* peerPieces, PieceRequestMap* requests);

  // One HTTP connection at a time may read the file in order from one long answer
  // (a stream). startStream makes serial that connection (false when another one
  // is); front is the first piece after what it holds, end the piece after the
  // answer's last. It then claims its pieces a run at a time (takeStreamRun: piece
  // first and the pieces after it within its group that nobody has requested and
  // that are not done, also in the end game; the number taken). While it streams,
  // HTTP picks (pickPieces) leave the lead, pieces [front, end), to it as long as
  // others are free, and then take those beyond its reach, farthest from front
  // first; pickHttpAhead never takes them. A preferred offset (a waiting player)
  // in the lead beyond the reach opens the lead from there to both. The reach (the
  // piece the stream will have got to before another answer could bring it)
  // starts at end, so nothing of the lead is taken before the stream's pace is known.
  bool startStream(uint64_t serial, int32_t front, int32_t end);
  void setStreamReach(uint64_t serial, int32_t reach);
  int takeStreamRun(uint64_t serial, int32_t first, const PieceBitfield* peerPieces, PieceRequestMap* requests);
  // The stream of serial has ended (nothing when another one holds it).
  void endStream(uint64_t serial);
  bool streamHeld() const { return streamOwner != kNoOwner; }
  // An HTTP run for a connection asking ahead of its current answer: as pickPieces
  // for kHttpPeerType, never within the stream's lead (but from a preferred offset
  // in it beyond its reach).
  int pickHttpAhead(uint64_t serial, const PieceBitfield* peerPieces, PieceRequestMap* requests);
  // Runs an HTTP connection that holds nothing could take now without asking for a
  // piece that another connection has asked for (end game or not): the groups with a
  // piece nobody requested, the stream's lead within its reach left out. Counts up
  // to limit.
  int32_t freeHttpRuns(int32_t limit) const;
  // For connections that size their own pipeline: takes at most count pieces
  // (no minimum batch, no group reservation) the same way, appending each index
  // taken to taken (may be null). Returns how many were taken.
  int pickUpTo(uint64_t serial, int peerType, const PieceBitfield* peerPieces, PieceRequestMap* requests, int count,
               const std::vector<int32_t>* preferredPieces, std::vector<int32_t>* taken);
  // pickPieces with maxCount 128 and no preferred list.
  int pickPiecesDefault(uint64_t serial, int peerType, const PieceBitfield* peerPieces,
                        PieceRequestMap* requests);

  // 1 when the piece was not done before (it is now, and the callback ran);
  // 0 when it was already done or piece is not a piece index.
  int markPieceDone(int piece);
  // Records that the piece reached the disk. Returns 1 (0 for an index outside the pieces).
  int markPieceWritten(int piece);
  // Gives one request on the piece back and clears its reservation.
  void releaseRequest(const int& piece);
  // The piece is missing again (in both bitfields); out-of-range indexes do nothing.
  void resetPiece(int piece);
  // Every piece is missing again, in both bitfields, with no reservation; records
  // still held keep existing (not done, not requested). For content that changed
  // under the download; the connections have given their requests back.
  void resetAllPieces();
  // Reserves piece for the connection with serial (kNoOwner clears the reservation).
  void reservePiece(int32_t piece, uint64_t serial);
  // File offset in bytes from which picking starts (playback position); 0 = none.
  void setPreferredOffset(uint64_t offset) { preferredOffset = offset; }
  uint64_t getPreferredOffset() const { return preferredOffset; }

  // Not done and (not requested, or in the end game with fewer than six requesters).
  bool canRequest(const PieceState* state) const;
  // True when requests (one connection's) hold every piece not done yet: that
  // connection can take nothing more here.
  bool holdsAllMissing(const PieceRequestMap& requests) const;

  int32_t getRemaining() const { return remaining; }
  int32_t getPieceCount() const { return pieceCount; }
  // Bytes of the pieces in the written bitfield (less the first offset), kept as
  // pieces are written and reset.
  int64_t getWrittenBytes() const { return writtenBytes; }
  // A description of any piece (its record when in flight, else made from the
  // bitfields) with its reservation; nothing for an index outside the pieces.
  std::optional<PieceView> pieceState(int32_t piece) const;
  // Number of records in flight and of reservation runs (memory follows them).
  size_t recordCount() const { return liveRecords; }
  size_t reservationRunCount() const { return owners.runCount(); }

 private:
  friend class PieceRef;

  // A set of piece indexes with a one-bit-per-word summary, so that runs of
  // absent pieces are skipped 64 (and 4096) at a time. Piece i is bit 63 - i % 64
  // of word i / 64, the order of the bitfield bytes read big-endian.
  struct PieceSet {
    std::vector<uint64_t> words;
    std::vector<uint64_t> summary;  // bit set when the word is not zero
    void reset(int32_t count);
    void insert(int32_t piece);
    void erase(int32_t piece);
    bool contains(int32_t piece) const { return (words[piece >> 6] >> (63 - (piece & 63))) & 1; }
    // First word at or after `from` that is not zero and at most `last`; -1 when none.
    int64_t nextWord(int64_t from, int64_t last) const;
  };

  // Records of 64 consecutive pieces; a block exists while one of them is in flight.
  static constexpr int kBlockShift = 6;
  struct RecordBlock {
    PieceState* entries[1 << kBlockShift] = {};
    int32_t live = 0;
  };

  bool eligible(int32_t piece, const PieceBitfield* peerPieces, const PieceRequestMap* requests) const;
  void take(int32_t piece, PieceRequestMap* requests);
  void updateSets(int32_t piece, bool done, bool requested);
  // Scans [begin, end) in ascending order; true when pickPieces must return 0.
  bool scanPass(int32_t begin, int32_t end, uint64_t serial, int peerType, const PieceBitfield* peerPieces,
                PieceRequestMap* requests, int64_t batch, int64_t& taken, bool reserve);
  // The common part of pickPieces and pickUpTo; batch already decided. leadToo:
  // HTTP picks may take the stream's lead once nothing else is free.
  int pickBatch(uint64_t serial, int peerType, const PieceBitfield* peerPieces, PieceRequestMap* requests,
                int64_t batch, const std::vector<int32_t>* preferredPieces, bool reserve, int64_t& taken,
                bool leadToo = true);
  // scanPass over [begin, end) without the stream's lead (for HTTP picks).
  bool scanOutsideLead(int32_t begin, int32_t end, uint64_t serial, int peerType, const PieceBitfield* peerPieces,
                       PieceRequestMap* requests, int64_t batch, int64_t& taken, bool reserve);
  void reserveGroup(int32_t piece, int32_t end, uint64_t serial);

  int64_t groupOf(int32_t piece) const;
  int32_t groupEnd(int32_t piece) const;  // first piece after piece's group
  int32_t lengthOf(int32_t piece) const;
  // Bytes piece adds to the written total.
  int64_t writtenBytesOf(int32_t piece) const;
  PieceState* findRecord(int32_t piece) const;
  PieceState* recordFor(int32_t piece);  // finds or makes it
  // Frees the record when nothing holds or requests it any more.
  void dropIfIdle(PieceState* record);
  void orphanRecords();

  PieceBitfield* completed;
  PieceBitfield* written;
  int32_t pieceCount = 0;
  uint64_t preferredOffset = 0;
  int32_t remaining = 0;
  int64_t writtenBytes = 0;
  void* cbParent;
  int cbFileIndex;
  uint64_t cbFileStart;
  int cbTaskId;
  PieceDoneCallback onPieceDone;
  PieceSet available;  // not done and not requested
  PieceSet missing;    // not done
  PieceOwnerRuns owners;
  std::vector<std::unique_ptr<RecordBlock>> blocks;  // index piece >> kBlockShift
  size_t liveRecords = 0;
  std::vector<int32_t>* takenLog = nullptr;  // set while pickUpTo runs
  uint64_t streamOwner = kNoOwner;  // the connection that streams, if any
  int32_t streamFront = 0;          // the first piece after its last claim
  int32_t streamEnd = 0;            // pieces [streamFront, streamEnd) are left to it
  int32_t streamReach = 0;          // others may take lead pieces from here on
  // Freed records kept for reuse: as many as were ever in flight at once.
  std::vector<PieceState*> spareRecords;
};

}  // namespace nimbrel
