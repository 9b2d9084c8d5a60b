#pragma once
// The source connection of a download for one Tarn peer: one TCP connection that
// sends the hello, waits for the peer's range list, then asks the piece picker for
// batches of 16 KiB pieces, sends one data request per piece, assembles the data
// frames into pieces and hands each whole piece to the task's write cache.
//
// Every data frame is checked against what was asked: its offset must be where the
// piece being assembled continues and its data must fit that piece; any other frame
// ends the connection and the piece goes back to the picker.
//
// A peer is held to what it gives: the idle rule counts only useful frames (an
// acceptable range list, data of a requested piece), not chatter; the frames
// queued for it are bounded (past kMaxOutputBytes the connection stops reading
// until the peer takes them, and ends when it does not within kIdleSeconds). A
// connection that the peer made fail (refused or failed connect, closed by the
// peer, a refusal, silence past a time-out, a protocol violation) without a
// stored piece makes the source wait before the next one (1 s doubling to a
// minute, as HTTP sources do); a source failing so for
// EngineConfig::httpGiveUpSeconds without a stored piece is given up. A
// connection the task closes, or that ends because the peer holds nothing the
// task needs (which has its own pause), counts for neither.
//
// Everything runs on the engine loop thread. Socket callbacks reach the connection
// only through its registered handle cell.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/download/base_peer_connection.h"
#include "engine/download/tarn_protocol.h"

struct bufferevent;

namespace nimbrel {

struct HandleCell;
struct PieceBitfield;
struct ResourceReplySource;
struct ServiceBlobs;
class TarnPeerConnection;

// The two one-shot timers of a Tarn connection, behind a small interface so that
// tests can fire them without waiting real seconds.
class TarnTimers {
 public:
  enum Timer {
    HANDSHAKE_TIMER,  // fires the owner's onHandshakeTimeout
    IDLE_TIMER,       // fires the owner's onIdleTimeout
  };
  virtual ~TarnTimers() = default;
  // Fires timer once, seconds from now; arming an armed timer replaces its deadline.
  virtual void arm(Timer timer, int64_t seconds) = 0;
  // Takes timer off the loop; cancelling a timer that is not armed does nothing.
  virtual void cancel(Timer timer) = 0;
};

// Builds the timers of owner, called once by the owner's constructor.
using TarnTimersFactory = std::function<std::unique_ptr<TarnTimers>(TarnPeerConnection* owner)>;

class TarnPeerConnection : public BasePeerConnection, private TarnFrameListener {
 public:
  static constexpr int64_t kHandshakeSeconds = 10;  // from construction to an acceptable range list
  static constexpr int64_t kIdleSeconds = 5;        // without a received byte
  static constexpr size_t kReadBytes = 262144;      // one socket read at most
  static constexpr size_t kMaxOutputBytes = 65536;  // frames queued for the peer before reading stops

  // Starts connecting to the source's IPv4 address and port. A source that cannot
  // be connected to closes the connection before the constructor returns (the task
  // then sees onConnectionFailed). The task must know its length. makeTarnTimers and
  // makeTimers replace the timers (tests); empty means the installed factories, or
  // libevent timers on the engine loop.
  TarnPeerConnection(DownloadTask* task, DownloadResource* source, const TarnTimersFactory& makeTarnTimers = {},
                     const ConnectionTimersFactory& makeTimers = {});
  ~TarnPeerConnection() override;

  // -1 before an acceptable range list; 0 while a requested piece is outstanding;
  // otherwise 1 (the request map is emptied).
  int poll() override;
  // 1 when the peer holds a piece the task lacks.
  int canRetry() override;
  // A batch of up to 128 pieces the peer holds, from the picker.
  int fillRequests(RequestMap& requests) override;
  // Sends the data request for one piece.
  void sendRequest(PieceState* piece) override;
  void sendRangeRequest(PieceState*, PieceState*) override {}
  void close() override;
  void onClosed() override;
  // The peer's pieces from its last range list; null before one arrived.
  const PieceBitfield* getPeerBitfield() const override { return peerBitfield; }

  // Timer callbacks (public for the timer seam): both end the connection.
  void onHandshakeTimeout();
  void onIdleTimeout();
  // No answer to the requests in time: the connection ends as the peer's failure.
  void onRequestTimeout() override;

  bool isClosed() const { return closed; }
  bool isHandshakeDone() const { return handshakeDone; }
  // True once the connection stopped reading because the peer does not take what
  // is queued for it.
  bool isReadingPaused() const { return readingPaused; }

  // Replaces how connections built without their own factory make their Tarn
  // timers; an empty factory restores libevent timers. Loop thread (or a test
  // before it builds connections).
  static void setTimersFactory(TarnTimersFactory factory);

 private:
  bool connectToPeer();
  void sendHello();
  void send(const uint8_t* bytes, size_t length);
  void send(const std::vector<uint8_t>& bytes) { send(bytes.data(), bytes.size()); }
  void onRead();
  void onEvent(short events);
  // Logs what the peer did wrong and returns false: the connection ends as a
  // failed attempt.
  bool violation(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Ends the connection as a failed attempt of the peer's making.
  void failByPeer();
  // The output went past kMaxOutputBytes: no more reading until it drains.
  void pauseReading();
  void onOutputDrained();
  // A useful frame arrived: the idle time starts again.
  void noteUsefulFrame();
  // The range list: acceptable when the peer holds a piece the task lacks.
  bool onRangeList(const uint8_t* body, uint32_t length);
  // Hands the assembled piece to the task; false when it could not be stored.
  bool storePiece(const uint8_t* data);
  static TarnPeerConnection* fromHandle(void* argument);
  static void readCallback(bufferevent* event, void* argument);
  static void eventCallback(bufferevent* event, short events, void* argument);
  static void writeCallback(bufferevent* event, void* argument);

  // TarnFrameListener.
  bool onTarnCommand(uint32_t magic, const uint8_t* body, uint32_t length) override;
  bool onTarnDataHead(uint64_t offset, uint32_t length) override;
  bool onTarnDataBytes(const uint8_t* data, size_t length) override;
  bool onTarnDataEnd() override;

  PieceBitfield* peerBitfield = nullptr;  // owned
  PieceBitfield* taskBitfield = nullptr;  // the task's completed pieces; not owned
  bufferevent* bufferEvent = nullptr;
  std::unique_ptr<TarnTimers> tarnTimers;
  TarnFrameReader reader;
  uint64_t pieceBytesExpected = 0;  // bytes of the piece being assembled; 0 when none
  uint64_t pieceBytesHeld = 0;      // of them, received so far
  uint64_t pieceStart = 0;          // file offset of the piece being assembled
  int32_t currentPiece = 0;
  std::unique_ptr<uint8_t[]> pieceBuffer;  // assembly area of one piece; made on first use
  DownloadTask* task;
  bool closed = false;
  bool handshakeDone = false;
  bool violated = false;       // ended for a protocol violation or a peer that does not read
  bool peerFailed = false;     // ended by what the peer did (or did not do), not by the task
  bool storedPiece = false;    // a whole piece from this connection was stored
  bool readingPaused = false;  // waiting for the output to drain
  HandleCell* handle = nullptr;
};

// A Tarn source for a peer named by the resource service, pointing at the task's
// blobs (which its hello carries). The caller owns the record.
std::unique_ptr<DownloadResource> make_tarn_source(const ResourceReplySource& named, ServiceBlobs* blobs);

}  // namespace nimbrel
