#pragma once
// The source connection of a download task for an Ovex source. It works in one
// of two modes, chosen by the source's fromService flag:
//
// - Server query (a source the resource service named, carrying the file's id):
//   logs in to server A, asks for the peers holding the file, adds each peer of
//   the answer to the task as a new Ovex source (once: the query repeats every few
//   seconds) and closes.
// - Peer: greets the peer (14 out, 15 in, 48 out, 48 or 49 in, an empty 53 out),
//   learns the byte ranges it holds from its 53, and fetches the pieces the task
//   lacks in 1024-byte blocks, two asked for at a time, at most five pieces in
//   flight. A piece whose progress timer (1 second without a block of it) expires
//   for the seventh time closes the connection.
//
// A block is taken only with exactly the length of that block of the file; a block
// of no piece in flight (a late or repeated datagram) is dropped. Pieces need not
// start on a block boundary: each is assembled from the blocks that overlap it.
//
// Every message goes through the process's OvexTrackerClient, which routes
// incoming messages here by (file id, peer address, peer port). Loop thread only.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "engine/download/base_peer_connection.h"
#include "engine/download/ovex_messages.h"
#include "engine/download/ovex_piece_assembly.h"
#include "engine/download/ovex_timer.h"
#include "engine/download/ovex_tracker_client.h"

namespace nimbrel {

class OvexPeerConnection : public BasePeerConnection, public OvexPeerHandler {
 public:
  static constexpr size_t kMaxInFlight = 5;         // pieces fetched at once
  static constexpr size_t kStartBelow = 3;          // a request starts pieces while fewer are in flight
  static constexpr size_t kBlocksPerRequest = 2;
  static constexpr int kMaxReasks = 6;              // progress expiries re-asking; the next one fails the piece
  static constexpr int64_t kAnswerMilliseconds = 5000;
  static constexpr int64_t kProgressMilliseconds = 1000;

  // Registers with client and sends the first messages. A source without a file
  // id, a task without a piece state or a key another connection holds closes the
  // connection at once (as failed).
  OvexPeerConnection(DownloadTask* task, DownloadResource* source, OvexTrackerClient* client);
  ~OvexPeerConnection() override;

  // BasePeerConnection.
  int poll() override;
  int canRetry() override;
  int fillRequests(RequestMap& requests) override;
  void sendRequest(PieceState* piece) override;
  void sendRangeRequest(PieceState*, PieceState*) override {}
  void close() override;
  void onClosed() override;
  const PieceBitfield* getPeerBitfield() const override { return peerBitfield; }

  // OvexPeerHandler.
  void onPeerList(const std::vector<OvexPeerAddress>& peers) override;
  void onOpcode15() override;
  void onOpcode48() override;
  void onPeerRanges(const std::vector<OvexByteRange>& ranges) override;
  void onPieceData(const OvexDataBlock& block) override;

  bool isServerQuery() const { return serverQuery; }
  bool isAnswered() const { return answered; }
  bool isClosed() const { return closed; }
  size_t inFlightCount() const { return inFlight.size(); }
  uint64_t getDroppedBlocks() const { return droppedBlocks; }

 private:
  struct PieceJob {
    explicit PieceJob(OvexPieceAssembly assembly) : assembly(std::move(assembly)) {}
    OvexPieceAssembly assembly;
    std::unique_ptr<OvexTimer> timer;  // progress timer
    int timeouts = 0;                  // expiries so far
    std::deque<uint32_t> pending;      // blocks still to ask for
    bool refused = false;              // the write cache refused the finished piece
  };

  OvexPeerKey key() const;
  void sendToPeer(const std::vector<uint8_t>& opcodeAndBody);
  void onAnswerTimeout();
  // Starts queued pieces while fewer than five are in flight; asks the picker for
  // the next batch once the queue is empty.
  void issueRequests();
  void startPiece(int index);
  // Restarts the job's progress timer and asks for the next two pending blocks.
  void askForBlocks(PieceJob& job);
  void onProgressExpiry(int index);
  void storePiece(int index);
  void finishPiece(int index, bool success);

  DownloadTask* task;
  OvexTrackerClient* client;
  PieceBitfield* peerBitfield = nullptr;        // owned; null until the peer's ranges arrive
  const PieceBitfield* taskBitfield = nullptr;  // the task's own
  OvexFileId fileId{};
  uint64_t fileSize = 0;
  bool serverQuery = false;
  std::unique_ptr<OvexTimer> waitTimer;  // answer timer
  bool answered = false;
  bool closed = false;
  bool registered = false;
  std::deque<int> requestQueue;  // piece indexes handed over and not started
  std::map<int, std::unique_ptr<PieceJob>> inFlight;
  uint64_t droppedBlocks = 0;    // blocks of no piece in flight or of a wrong length
};

}  // namespace nimbrel
