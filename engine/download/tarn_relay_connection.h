#pragma once
// The relay connection: serves one byte range of a task's file to a waiting local
// HTTP request straight from one Tarn peer, without storing anything. It opens a
// Tarn connection, learns the peer's ranges, answers 206 with the range (cut to
// what the peer holds from its start), and forwards each data frame as one chunk
// of the reply. A range the peer does not hold from its start gets 416; a peer that
// fails before the reply started gets 503 (404 once a range list arrived). The
// reply is answered once: a later range list changes nothing. The relay ends when
// no useful frame (a range list, data asked for) arrived for kReadTimeoutSeconds,
// and when the peer does not take the frames queued for it (past kMaxOutputBytes
// it stops reading, and that silence ends it).
//
// Runs on the thread of the event base it is given. It keeps itself alive until it
// has finished (and drops that hold on a later loop turn), so its creator need not
// keep the shared pointer that open() returns.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/download/base_peer_connection.h"
#include "engine/download/task_types.h"
#include "engine/download/tarn_protocol.h"

struct bufferevent;
struct event;
struct evbuffer;
struct event_base;
struct evhttp_connection;
struct evhttp_request;

namespace nimbrel {

// The peer a relay talks to, shared by every relay of that peer. The counters are
// touched on the relays' loop thread only; the range list and its flag under mutex.
struct RelayPeer {
  std::string host;         // IPv4 address as text
  uint16_t port = 0;
  uint32_t peerValue = 0;   // sent in the hello
  int activeRelays = 0;
  int endedWithBytes = 0;
  int endedWithoutBytes = 0;
  uint64_t averageSpeed = 0;  // bytes per second
  std::mutex mutex;
  bool rangeListReceived = false;  // guarded by mutex
  DownloadRanges ranges;           // guarded by mutex: the peer's last range list
};

class DownloadConnection : public BaseDownConnection,
                           public std::enable_shared_from_this<DownloadConnection>,
                           private TarnFrameListener {
 public:
  static constexpr int kReadTimeoutSeconds = 5;
  static constexpr size_t kMaxOutputBytes = 65536;  // frames queued for the peer before reading stops
  // Reply states.
  static constexpr int kReplyNotStarted = 0;
  static constexpr int kReplyStarted = 1;
  static constexpr int kReplyEnded = 2;

  // Builds a relay for bytes [rangeStart, rangeStart + rangeLength) of task's file
  // and starts connecting to peer; request is answered in every case (also when
  // the connect fails at once). value is kept and read by nothing.
  static std::shared_ptr<DownloadConnection> open(DownloadTask* task, RelayPeer* peer, uint64_t value,
                                                  uint64_t rangeStart, uint64_t rangeLength, event_base* base,
                                                  evhttp_request* request);
  ~DownloadConnection() override;
  DownloadConnection(const DownloadConnection&) = delete;
  DownloadConnection& operator=(const DownloadConnection&) = delete;

  // Ends the relay: the peer record's counters and speed are updated and a request
  // still held is answered (503 or 404 before the reply started; a started reply
  // that did not get all its bytes drops the HTTP connection, so the client sees
  // the reply cut). Does nothing the second time.
  void finish() override;
  // Stops reading and writing the peer connection, then finish.
  void close() override;
  // The HTTP client went away: the request is let go of (freed when its connection
  // already dropped it).
  void dropRequest();
  // Closes relay when it is still alive (a callback entry for code that holds a raw pointer).
  static void closeIfAlive(DownloadConnection* relay);

  int getReplyState() const { return replyState; }
  uint64_t getBytesSent() const { return bytesSent; }
  // Relays alive in the process.
  static int liveCount() { return liveRelays.load(); }

 private:
  struct Key {};

 public:
  // For open() only.
  DownloadConnection(Key, DownloadTask* task, RelayPeer* peer, uint64_t value, uint64_t rangeStart,
                     uint64_t rangeLength, event_base* base, evhttp_request* request);

 private:
  bool connectToPeer();
  void sendHello();
  void send(const std::vector<uint8_t>& bytes);
  void sendDataRequest();
  void onRead();
  bool onRangeList(const uint8_t* body, uint32_t length);
  // Lets go of the request: no close callback any more.
  evhttp_request* takeRequest();
  void releaseSelf();
  static void readCallback(bufferevent* event, void* argument);
  static void eventCallback(bufferevent* event, short events, void* argument);
  static void writeCallback(bufferevent* event, void* argument);
  static void idleCallback(int, short, void* argument);
  // A useful frame arrived: the idle time starts again.
  void noteUsefulFrame();
  static void onClientClosed(evhttp_connection* connection, void* argument);
  static void onChunkWritten(evhttp_connection* connection, void* argument);

  // TarnFrameListener.
  bool onTarnCommand(uint32_t magic, const uint8_t* body, uint32_t length) override;
  bool onTarnDataHead(uint64_t offset, uint32_t length) override;
  bool onTarnDataBytes(const uint8_t* data, size_t length) override;
  bool onTarnDataEnd() override;

  static std::atomic<int> liveRelays;

  event_base* base;
  TarnFrameReader reader;
  uint64_t outstanding = 0;  // bytes of the last data request not received yet
  uint32_t frameLength = 0;  // data bytes of the frame being received
  bufferevent* bufferEvent = nullptr;
  evhttp_request* request;
  evbuffer* replyBuffer = nullptr;
  int replyState = kReplyNotStarted;
  bool chunkInFlight = false;     // a reply chunk is not yet written to the client
  bool requestWaiting = false;    // the next data request waits for that chunk
  bool tornDown = false;          // the peer connection no longer calls back
  bool readingPaused = false;     // the peer does not take what is queued for it
  event* idleTimer = nullptr;     // ends the relay kReadTimeoutSeconds after the last useful frame
  std::shared_ptr<DownloadConnection> keepAlive;
};

}  // namespace nimbrel
