#pragma once
// The connection of a torrent task to one BitTorrent peer over TCP: the handshake,
// the length-prefixed messages, interest and choking, a pipeline of block requests
// sized to the peer's measured rate, and serving the peer's requests from the
// verified pieces on disk.
//
// A block of a child is the child's bytes in one 16 KiB stretch of the stream: the
// blocks of small files that lie next to each other in one such stretch go out
// together as one request, as a client asking for the torrent's 16 KiB blocks would
// ask, so that a peer answers one request where it would otherwise answer several.
//
// Outgoing connections are built by the task's scheduler and then connect();
// incoming ones are built by the listener around an accepted socket once the
// peer's handshake named the torrent. Everything runs on the engine loop thread;
// libevent reaches the connection only through its registered handle cell, and the
// task deletes it on a later loop turn after it closed.
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "engine/bittorrent/peer_block_views.h"
#include "engine/bittorrent/peer_wire.h"
#include "engine/download/base_peer_connection.h"

struct event;
struct evbuffer;

namespace nimbrel {

struct HandleCell;
struct PieceBitfield;
class TorrentDownloadTask;

class TorrentPeerConnection : public BasePeerConnection {
 public:
  // Read time-outs, seconds: no byte from the peer for this long closes the connection.
  static constexpr int kOutgoingReadTimeout = 15;
  static constexpr int kIncomingReadTimeout = 10;
  // Longest block served, bytes.
  static constexpr uint32_t kMaxServedLength = 65535;
  // Served bytes waiting in the socket's output before further requests wait in
  // the upload queue.
  static constexpr size_t kUploadHighWater = 1 << 20;
  // Requests waiting in the upload queue at most; later ones are dropped.
  static constexpr size_t kMaxQueuedUploads = 1024;
  // Bytes read from the socket in one loop turn at most; then others get their turn.
  // What the bytes read ask to send leaves after each read, within the turn.
  static constexpr size_t kReadBytesPerTurn = 4 * 1024 * 1024;
  // Messages handled in one loop turn at most (checked after each read): 4 MiB of
  // small messages is a hundred thousand of them, and a peer that keeps sending them
  // would hold the loop from every other connection for most of its time.
  static constexpr uint64_t kMessagesPerTurn = 4096;
  // Blocks asked for and not received yet, at most (also counting requests given
  // up on after a time-out, whose blocks still count when they come).
  static constexpr size_t kMaxBlocksInFlight = 256;
  // The pipeline, blocks: a peer that has sent nothing yet gets kInitialWindow;
  // each block received widens it by one, up to what the peer's measured rate
  // delivers in kQueueSeconds (at least kMinWindow), and a time-out narrows it to one.
  static constexpr int kInitialWindow = 4;
  static constexpr int kMinWindow = 2;
  static constexpr int64_t kQueueSeconds = 4;
  // Ticks (seconds) without a block, while blocks are asked for (or requests given
  // up on fill the whole pipeline), after which the requests time out and go to
  // other peers: kSilentTimeoutTicks for a peer whose
  // rate is not known or 0, else long enough for two blocks at its rate, at most
  // kMaxTimeoutTicks. A peer whose requests time out twice in a row with no block
  // in between is closed.
  static constexpr int kSilentTimeoutTicks = 10;
  static constexpr int kMaxTimeoutTicks = 60;
  // Suggested and allowed-fast pieces kept at most; later ones are ignored.
  static constexpr size_t kMaxSuggestedPieces = 32;
  // A peer that chokes this side more than kMaxChokes times within
  // kChokeWindowSeconds is closed; after an unchoke that follows a choke within
  // a second, requests go out one tick later.
  static constexpr size_t kMaxChokes = 20;
  static constexpr int64_t kChokeWindowSeconds = 60;
  // Requests this side stopped waiting for (cancelled, given back on a choke,
  // purged with their file) that are remembered, at most; a block that answers
  // one of them still counts. Older ones are forgotten first.
  static constexpr size_t kMaxRecentlyCancelled = kMaxBlocksInFlight;
  // Blocks that answer no request of ours, neither open nor remembered as just
  // cancelled, that a peer may send over its connection; one more closes it. They
  // are dropped: their bytes reach no file, check or other peer.
  static constexpr uint64_t kMaxUnrequestedBlocks = 16;

  // Outgoing: call connect() next. resource: the peer (owned by the task).
  TorrentPeerConnection(TorrentDownloadTask* task, DownloadResource* resource,
                        const ConnectionTimersFactory& makeTimers = {});
  // Incoming: takes over the accepted socket (non-blocking); feed the peer's
  // handshake with processInput, then call onReadable for what already waits
  // behind it.
  TorrentPeerConnection(TorrentDownloadTask* task, DownloadResource* resource, int acceptedSocket,
                        const ConnectionTimersFactory& makeTimers = {});
  ~TorrentPeerConnection() override;

  // Starts the TCP connect to the resource's address. 0 when under way; -1 when it
  // could not start (refused by the network policy, no socket): the connection is
  // then unusable and closed without calling the task back.
  [[nodiscard]] int connect();

  // BasePeerConnection. The poll step runs this connection's own request pass
  // (which sizes and sends its requests itself) and always returns 0; the base
  // class's fill and send steps are not used.
  int poll() override;
  // 1 when the peer still has a piece the task needs.
  int canRetry() override;
  int fillRequests(RequestMap&) override { return -1; }
  void sendRequest(PieceState*) override {}
  void sendRangeRequest(PieceState*, PieceState*) override {}
  // The request tick (once a second while requests are out): samples the rate,
  // resizes the pipeline and times out requests of a stalled peer.
  void onRequestTimeout() override;
  void close() override;
  void onClosed() override;
  const PieceBitfield* getPeerBitfield() const override { return peerBitfield; }

  // Parses bytes from the peer (the handshake first, then messages).
  void processInput(const uint8_t* data, size_t length);
  // Reads what waits in the socket and parses it; while the task's disk is busy it
  // reads nothing and stops watching the socket until resumeReading.
  void onReadable();
  // The task's disk drained: the socket is watched again (with a fresh read
  // time-out and request time-out) and further requests may go out, also from a
  // connection whose reading went on but whose last request pass met the full disk.
  void resumeReading();
  bool isReadingPaused() const { return readingPaused; }

  // Senders. Each appends to the socket's output; have is held back until this
  // side's bitfield went out.
  void sendHave(uint32_t piece);
  void sendInterested();
  void sendNotInterested();
  void sendUnchoke();
  void sendKeepAlive();

  // Extension protocol (torrent_peer_extension.cpp). The extension handshake goes
  // out after the bitfield when the peer's handshake has the extension bit; peer
  // exchange goes out once, in answer to the peer's first extension handshake that
  // offers "ut_pex". Both return 0.
  int sendExtensionHandshake();
  int sendPex();
  bool peerEnablePex() const { return peerEnablePex_; }
  uint32_t peerPexId() const { return peerPexId_; }
  bool pexSent() const { return pexSent_; }
  // Bit 0x01: the peer asked for encryption ("e").
  uint8_t peerFlags() const { return peerFlags_; }
  // The port the peer listens on: the resource's for outgoing connections, the
  // extension handshake's "p" for accepted ones (0 until it came).
  uint16_t peerListenPort() const;

  // Gives every outstanding request back; the next unchoke asks again.
  void cancelRequests();
  // Drops the outstanding requests of child `slot` without giving them back (the
  // child is going away) and lets the connection pick again.
  void forgetRequestsOf(int slot);
  // The block came from another peer: a request for it is cancelled.
  void dropDuplicate(int slot, int block);
  // A request pass on the next loop turn, when the pipeline has room.
  void wake();
  // Requests out and still counted (not given up after a time-out).
  size_t activeRequests() const { return activeCount; }
  // Every request out, given up ones included.
  size_t outstandingRequests() const { return outstanding.size(); }
  // Requests sent over the connection's life.
  uint64_t getRequestsSent() const { return requestsSent; }
  int getWindow() const { return window; }
  size_t suggestedCount() const { return suggestedPieces.size(); }
  // The peer's id for evidence of bad pieces (TorrentDownloadTask::evidenceIdOf);
  // 0 for an accepted peer until it is first asked for blocks.
  int getEvidenceId() const { return evidenceId; }
  // The port that, with the address, names the peer for evidence and bans: the
  // dialled port of an outgoing connection; for an accepted one the port named in
  // its first extension handshake that came before it was asked for anything, 0
  // (the address alone) when there was none.
  uint16_t getIdentityPort() const { return identityPort; }

  bool isHandshake() const { return handshakeDone; }
  bool isConnected() const { return connected; }
  bool isClosed() const { return closed; }
  bool isIncoming() const { return incoming; }
  // Opened by the scheduler: counted against its limit.
  bool isCounted() const { return counted; }
  void setCounted(bool value) { counted = value; }
  bool amInterested() const { return amInterested_; }
  bool amUnchoking() const { return amUnchoking_; }
  bool peerInterested() const { return peerInterested_; }
  bool peerUnchoking() const { return peerUnchoking_; }
  bool peerEnableDht() const { return peerEnableDht_; }
  bool peerEnableExtension() const { return peerEnableExtension_; }
  const uint8_t* getRemotePeerId() const { return remotePeerId; }
  const std::string& getHost() const { return host; }
  uint16_t getPort() const { return port; }
  int64_t getCreateTime() const { return createTime; }
  size_t queuedUploads() const { return uploadQueue.size(); }
  // Blocks received that answered no request of ours (dropped).
  uint64_t getUnmatchedBlocks() const { return unmatchedBlocks; }
  // Requests remembered as just cancelled.
  size_t recentlyCancelledCount() const { return recentlyCancelled.size(); }

 private:
  // A request on the wire: torrent piece, begin and length.
  struct WireKey {
    uint32_t piece;
    uint32_t begin;
    uint32_t length;
    bool operator<(const WireKey& other) const {
      if (piece != other.piece) return piece < other.piece;
      if (begin != other.begin) return begin < other.begin;
      return length < other.length;
    }
    bool operator==(const WireKey& other) const {
      return piece == other.piece && begin == other.begin && length == other.length;
    }
  };
  // One block asked for, keyed by its own stream bytes (piece, begin, length).
  struct Outstanding {
    int slot = 0;
    int block = 0;
    bool active = true;  // false: timed out and given back; a late copy still counts
    WireKey wire{};      // the request on the wire that asks for it (with blocks beside it)
  };
  struct Upload {
    uint32_t piece;
    uint32_t begin;
    uint32_t length;
  };
  struct Cancelled {
    WireKey key;
    int slot = 0;
    int block = 0;
    WireKey wire{};
  };

  // Builds the read and write events of fd (and arms the read event when reading).
  void setUpSocket(bool reading, int readTimeoutSeconds);
  void finishConnect();
  void onConnected();
  // Parses the buffered input until it holds no whole message.
  void parseInput();
  void acceptHandshake();
  void handleMessage(const uint8_t* body, uint32_t length);
  void onChoke();
  void onUnchoke();
  void onHave(uint32_t piece);
  void onBitfield(const uint8_t* bits, uint32_t length);
  void onHaveAll();
  void onPiece(const uint8_t* body, uint32_t length);
  void onRequest(uint32_t piece, uint32_t begin, uint32_t length);
  void onCancel(uint32_t piece, uint32_t begin, uint32_t length);
  void onReject(uint32_t piece, uint32_t begin, uint32_t length);
  void onSuggest(uint32_t piece);
  void updateInterest();
  void requestPass();
  // Gives the peer its evidence id, known from now on by its address and identity
  // port; false when that peer was banned (the connection is closed).
  bool settleIdentity();
  // Room in the pipeline, blocks.
  int room() const;
  // Records a picked block as asked for; false when the block has no request span.
  // *fresh: a new request is to be sent for key (else a request given up after a
  // time-out counts again, and the peer may still answer it).
  bool addBlockRequest(int slot, int block, WireKey* key, bool* fresh);
  // Sends one request for the blocks of keys (next to each other in one 16 KiB
  // stretch of a piece, recorded with addBlockRequest).
  void sendJoinedRequest(const std::vector<WireKey>& keys);
  bool wireKeyOf(int slot, int block, WireKey* key) const;
  // The outstanding blocks that the request wire asks for, in stream order.
  std::vector<WireKey> blocksOfWire(const WireKey& wire) const;
  // Takes an outstanding request out; gives the block back to its child when asked.
  void removeRequest(std::map<WireKey, Outstanding>::iterator entry, bool giveBack);
  void sendCancel(const WireKey& key);
  // This side no longer waits for the request: remembered for its late block.
  void rememberCancelled(const WireKey& key, const Outstanding& request);
  // A block that answers a request just cancelled: taken like a late answer.
  void takeLateBlock(const Cancelled& request, const uint8_t* data, uint32_t length);
  // The bytes of one block that an answer brought.
  void takeBlock(std::map<WireKey, Outstanding>::iterator entry, const uint8_t* data, uint32_t length);
  // The outstanding requests time out: their blocks go to other peers.
  void timeOutRequests();
  void armRequestTick();
  bool serve(const Upload& upload);
  void serveQueue();
  void sendMessage(uint8_t id, const uint8_t* payload, size_t length);
  // An extended message (id 20) with its extended id and bencoded payload.
  void sendExtended(uint8_t extendedId, const std::string& payload);
  void onExtended(const uint8_t* payload, uint32_t length);
  // Writes what the output holds as far as the socket takes it; the write event
  // waits for the rest. False when the socket failed (the connection is closed).
  bool flushOutput();
  void scheduleWrite();
  void releaseSocket();
  void pauseReading();
  void sendBitfield();
  void sendPort(uint16_t dhtPort);
  bool outputFull() const;

  static void readCallback(int fd, short events, void* cell);
  static void writeCallback(int fd, short events, void* cell);
  static TorrentPeerConnection* fromCell(void* cell);

  TorrentDownloadTask* task;
  int fd = -1;
  event* readEvent = nullptr;
  event* writeEvent = nullptr;
  evbuffer* output = nullptr;
  bool writeScheduled = false;
  bool parsing = false;
  uint64_t messagesHandled = 0;
  bool readingPaused = false;  // the read event is off while the task's disk is busy
  HandleCell* handle = nullptr;
  bool incoming = false;
  bool counted = false;
  bool connected = false;
  bool closed = false;
  bool handshakeSent = false;
  bool handshakeDone = false;
  bool bitfieldSent = false;
  bool amUnchoking_ = false;
  bool amInterested_ = false;
  bool peerUnchoking_ = false;
  bool peerInterested_ = false;
  bool peerEnableDht_ = false;
  bool peerEnableExtension_ = false;
  bool peerEnablePex_ = false;
  bool pexSent_ = false;
  uint32_t peerPexId_ = 0;
  uint8_t peerFlags_ = 0;
  uint16_t advertisedPort = 0;  // "p" of the peer's extension handshake
  int pexRecordsAdded = 0;      // records this peer's peer exchange added to the task
  uint8_t peerId[kPeerIdLength] = {};
  uint8_t remotePeerId[kPeerIdLength] = {};
  uint8_t infoHash[kInfoHashLength] = {};
  uint8_t handshakeBuffer[kHandshakeLength] = {};
  int handshakeLength = 0;
  PieceBitfield* peerBitfield = nullptr;
  std::vector<int> suggestedPieces;
  std::string host;
  uint16_t port = 0;
  int64_t createTime = 0;  // Unix seconds
  PeerInputBuffer input;
  int evidenceId = 0;
  uint16_t identityPort = 0;
  std::map<WireKey, Outstanding> outstanding;   // every request sent and not answered
  HeldRequests held;       // the active ones: the pickers' records
  size_t activeCount = 0;
  PeerBlockViews peerViews;
  std::vector<PickedBlock> pickedBuffer;  // kept between request passes (bounded by room())
  std::vector<WireKey> joinBuffer;        // the blocks of the request being put together
  int window = kInitialWindow;
  uint64_t rate = 0;            // bytes per second, smoothed over the ticks
  bool rateKnown = false;
  uint64_t tickBytes = 0;       // block bytes received since the last tick
  bool tickArmed = false;
  int stalledTicks = 0;         // ticks without a block while requests were active
  int timeoutsWithoutBlock = 0;
  uint64_t requestsSent = 0;
  std::deque<int64_t> chokeTimes;  // microseconds, the last kMaxChokes
  bool passPending = false;        // a deferred pass is armed
  bool passWaitsForDisk = false;   // the last request pass met the full disk and asked for nothing
  std::deque<Upload> uploadQueue;
  uint64_t unmatchedBlocks = 0;
  std::deque<Cancelled> recentlyCancelled;  // oldest first, at most kMaxRecentlyCancelled
};

}  // namespace nimbrel
