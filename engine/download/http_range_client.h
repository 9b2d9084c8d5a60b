#pragma once
// The HTTP/1.1 client of an HTTP source: one keep-alive connection, plain or TLS,
// to one address, the answer read straight from the socket in large reads and its
// body handed on in place (no copy before the listener). One request is answered
// at a time; one more may wait behind it on the same connection (sendNext), so that
// its answer follows without a round trip. The connection may also be opened (and
// its TLS handshake made) before there is a request to send (preconnect).
//
// Every answer is bounded: a head longer than 64 KiB or with more than 100 header
// lines is refused, bytes past an answer's length are never kept (the connection
// is dropped instead of reused), and a request ends when no byte moves for the
// idle time-out or when its head is not complete within the head time-out.
//
// A body is read only when its framing says one thing: a field sent on several
// lines is read as one list, and an answer whose Transfer-Encoding is anything but
// chunked alone, or whose Content-Length lines name different lengths, is refused
// before the listener sees it.
//
// Engine loop thread only. The listener may call send() or detach() from inside
// its callbacks; after detach() no callback runs and the object may be deleted on
// a later loop turn (never inside one of its own callbacks).
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct event;
struct event_base;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace nimbrel {

// The status line and header fields of one answer.
struct HttpAnswerHead {
  int status = 0;
  int minorVersion = 1;  // HTTP/1.x
  // One entry per field, in the order of their first lines: the value of a field
  // sent on several lines is their values joined as one comma-separated list.
  std::vector<std::pair<std::string, std::string>> headers;
  // The value of the field of that name (any case), or null.
  const char* find(const char* name) const;
};

// Parses a head (status line and header lines, each ending in LF or CRLF, without
// the empty line that ends it). -1 when it is not an HTTP/1.x answer head.
[[nodiscard]] int parse_answer_head(const char* text, size_t length, HttpAnswerHead* out);

// Why a request ended.
enum class HttpFailure {
  kNone,          // the answer ended as its framing says
  kConnect,       // no connection: refused, unreachable, or reset before any answer byte
  kRefused,       // the network policy does not allow the address
  kTlsHandshake,  // the TLS handshake failed for a reason other than trust
  kUntrusted,     // the server's certificate chain or name did not verify
  kTimeout,       // no byte for the idle time-out, or the head not complete in time
  kMalformed,     // not an HTTP/1.x answer, a head too large, or broken body framing
  kCutShort,      // the connection ended before the body did
  kStopped,       // the listener refused the head or stopped the body
  kTransferCoding,  // the body is in a transfer coding other than chunked alone: it cannot be read
};

const char* http_failure_name(HttpFailure failure);

struct HttpAnswerEnd {
  bool answered = false;  // a head arrived (and was handed to the listener)
  HttpFailure failure = HttpFailure::kNone;
};

class HttpRangeClientListener {
 public:
  virtual ~HttpRangeClientListener() = default;
  // The head of the answer. false drops the answer and closes the connection.
  virtual bool onAnswerHead(const HttpAnswerHead& head) = 0;
  // The next length body bytes (chunked bodies already decoded). false stops
  // reading: the connection is closed and the request ends.
  virtual bool onAnswerBody(const uint8_t* data, size_t length) = 0;
  // Plain connections, bodies of a known length: the listener may move the next
  // body bytes (at most limit) straight from socket, e.g. into a file with splice,
  // instead of receiving them through onAnswerBody. Asked whenever no body byte is
  // buffered. Returns the bytes it took (> 0), or one of the values below.
  static constexpr int64_t kBodyDeclined = -1;    // the client reads them itself
  static constexpr int64_t kBodyWouldBlock = -2;  // none ready yet
  static constexpr int64_t kBodyStopped = -3;     // as onAnswerBody's false
  static constexpr int64_t kBodyEnded = 0;        // the connection ended (or failed)
  virtual int64_t takeBodyFromSocket(int socket, uint64_t limit) {
    (void)socket;
    (void)limit;
    return kBodyDeclined;
  }
  // The request is over. isReusable() tells whether the connection can carry the
  // next request. A request waiting behind it (sendNext) goes on once this returns,
  // unless dropNext was called here: on this connection when it was kept, otherwise
  // sent again on a new one; its answer is reported like any other.
  virtual void onAnswerEnd(const HttpAnswerEnd& end) = 0;
};

struct HttpClientSettings {
  int idleTimeoutMs = 30000;  // a request ends when no byte moves for this long
  int headTimeoutMs = 30000;  // the answer head must be whole this long after the request went out
  // https when set: the shared context (not owned), the URL's host (server name
  // and the name verified) and port (with the host, the key of the kept session).
  SSL_CTX* tlsContext = nullptr;
  std::string tlsHost;
  int tlsPort = 443;
  // Bytes. A body of known length read into the client's buffer is handed on in
  // runs that end on multiples of this from the body's first byte (or at its end),
  // wherever the buffer holds one: a reader of pieces this long (a download
  // task's) then gets whole pieces. 0: runs end wherever the buffer is full.
  uint64_t bodyGrid = 16384;
};

class HttpRangeClient {
 public:
  static constexpr size_t kReadBytes = 98304;           // one read buffer
  static constexpr size_t kMaxHeadBytes = 65536;        // a longer answer head is refused
  static constexpr int kMaxHeaderLines = 100;           // more header lines are refused
  static constexpr int kMaxInterimAnswers = 8;          // 1xx answers before the real one
  static constexpr size_t kReadBytesPerTurn = 524288;   // then the other connections get their turn (and
                                                        // new ones send their requests)
  static constexpr int kAttempts = 2;                   // connections tried for one request

  // address must already have passed the network policy (it is checked again on
  // connect).
  HttpRangeClient(event_base* base, const sockaddr* address, socklen_t length, const HttpClientSettings& settings,
                  HttpRangeClientListener* listener);
  ~HttpRangeClient();
  HttpRangeClient(const HttpRangeClient&) = delete;
  HttpRangeClient& operator=(const HttpRangeClient&) = delete;

  // Sends request (a whole request head, ending in an empty line), connecting
  // first when there is no clean open connection (or going on with the connection
  // that preconnect is opening). 0, or -1 when a request is under way, the client is
  // detached or no socket can be made (no callback follows a -1).
  [[nodiscard]] int send(const std::string& request);
  // Sends request behind the one under way, on the same connection: its answer
  // follows that one's. At most one request waits this way. 0, or -1 when no request
  // is under way on an open connection, one already waits, or the client is
  // detached (nothing is sent then).
  [[nodiscard]] int sendNext(const std::string& request);
  // Gives up the request waiting behind the one under way (no callback reports it).
  // Its bytes may have gone out: the connection then ends with the current answer.
  void dropNext();
  // True when a request waits behind the one under way.
  bool hasNext() const { return nextBytes > 0; }
  // Opens the connection with no request yet, so that the first send finds it
  // ready. Over TLS the handshake is made too when a session of the server is kept;
  // otherwise it waits for the first send, so that it can resume the session a
  // connection made meanwhile brings. A failure is silent: send then connects anew.
  // 0, or -1 when the client is detached, busy or already connected, or no socket
  // can be made.
  [[nodiscard]] int preconnect();
  // Hands the client's callbacks to another listener (a connection opened ahead
  // passing to the source connection that uses it). Only while no request is under
  // way.
  void setListener(HttpRangeClientListener* newListener) { listener = newListener; }
  // True when a request is under way (or waits to go out).
  bool busy() const { return requesting || nextBytes > 0; }
  // True when the connection is open and the last answer ended cleanly (or a
  // connection opened ahead is ready).
  bool isReusable() const { return fd >= 0 && state == State::kIdle && reusable; }
  // True while preconnect's connection is being opened.
  bool isWarming() const { return warming; }
  // From the answer head on: true when the answer keeps its connection open after it.
  bool answerKeepsConnection() const { return keepAlive; }
  // Answer bytes received and not read by the listener yet: those the client holds
  // and those waiting in the socket (plain connections; over TLS the client's only).
  uint64_t bytesWaiting() const;
  // Connections opened so far (tests).
  int connectionsOpened() const { return opened; }
  // Closes the connection; no callback runs afterwards.
  void detach();

 private:
  enum class State { kIdle, kConnecting, kHandshake, kSending, kHead, kBody };
  enum class Framing { kLength, kChunked, kUntilClose };
  enum class ChunkStep { kSize, kData, kDataEnd, kTrailer };
  // Results of one socket or TLS read or write.
  static constexpr ssize_t kWouldBlock = -2;
  static constexpr ssize_t kIoError = -1;

  bool openSocket();
  void closeSocket();
  // True when the idle connection holds no unexpected byte and was not closed.
  bool connectionClean() const;
  // Waits for readability and/or writability, each with the idle time-out.
  void waitFor(bool readable, bool writable);
  // Moves the request on as far as the socket allows.
  void drive();
  bool startTls();
  void handshake();
  void writeRequest();
  // Writes what is left of a request sent behind the one being answered; when the
  // connection takes no more, it is not kept after the answer under way.
  void writeNext();
  bool hasUnsent() const { return sent < outgoing.size() && !writeFailed; }
  void readAnswer();
  ssize_t ioRead(uint8_t* into, size_t length);
  // The bytes the next read may add to the buffer: the free room, cut to end on the
  // body's grid (settings.bodyGrid). 0 when the buffer is to be processed first
  // (unprocessed bytes and no grid point within the room) or has no room.
  size_t readRoom(size_t unprocessed) const;
  ssize_t ioWrite(const char* from, size_t length);
  // A failure before any answer byte on a reused connection: a new one is tried once.
  void failOrRetry(HttpFailure failure);
  // Ends the request and tells the listener; then a request waiting behind it
  // becomes the one under way (see onAnswerEnd).
  void finish(bool answered, HttpFailure failure, bool keepConnection);
  // The request that waited behind the finished one goes on on the kept connection.
  void promoteNext();
  // Resets what is known of the answer to the request under way.
  void startAnswer();
  // After finish: true when the request now under way is being answered on this
  // connection, so that the bytes read go on being processed.
  bool answerGoesOn() const { return !detached && (state == State::kHead || state == State::kBody); }
  // Consumes buffered bytes; false when the request ended (or the client was
  // detached) inside.
  bool process();
  bool processHead();
  bool processBody();
  bool deliver(const uint8_t* data, size_t length);
  static void onEvent(int fd, short what, void* argument);
  static void onHeadTimeout(int fd, short what, void* argument);

  event_base* base;
  sockaddr_storage address{};
  socklen_t addressLength = 0;
  HttpClientSettings settings;
  HttpRangeClientListener* listener;

  int fd = -1;
  SSL* tls = nullptr;
  bool tlsWantsWrite = false;  // the last TLS read or write waits for writability
  event* readEvent = nullptr;
  event* writeEvent = nullptr;
  event* headTimer = nullptr;
  State state = State::kIdle;
  bool requesting = false;  // a request is under way (sent or being sent)
  uint64_t requestNumber = 0;  // counts the requests that went under way
  bool warming = false;     // preconnect's connection is being opened, no request yet
  bool handshakeHeld = false;  // preconnect over TLS: the handshake waits for the first send
  bool detached = false;
  bool reusable = false;
  bool usedBefore = false;  // the open connection carried an earlier request
  int attempts = 0;
  int opened = 0;
  // The request under way, followed by the one waiting behind it (nextBytes of it).
  std::string outgoing;
  size_t sent = 0;
  size_t requestBytes = 0;
  size_t nextBytes = 0;
  bool writeFailed = false;  // the connection took no more bytes: not kept
  bool nextDropped = false;  // a dropped request's bytes went out: not kept

  // kReadBytes, taken on the first read from a pool that outlives the clients, so
  // that connections coming and going neither map nor fault memory each time.
  uint8_t* input = nullptr;
  size_t begin = 0;  // unread bytes are input[begin, end)
  size_t end = 0;
  size_t headScanned = 0;  // bytes after begin already searched for the head's end
  int headLines = 0;       // lines of the head seen so far
  bool answerStarted = false;
  bool keepAlive = false;
  Framing framing = Framing::kLength;
  ChunkStep chunkStep = ChunkStep::kSize;
  uint64_t bodyLeft = 0;  // kLength: body bytes still to come; kChunked: of this chunk
  uint64_t bodyLength = 0;  // kLength: the whole body's
  int headsSeen = 0;
  int interimAnswers = 0;
};

}  // namespace nimbrel
