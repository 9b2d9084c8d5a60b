#pragma once
// A small HTTP/1.1 client for the range requests of a plain-http source: one
// keep-alive connection to one address, one request at a time, the answer read
// straight from the socket in large reads and its body handed on in place. It
// exists because the general HTTP client reads 4 KiB per loop turn and copies the
// body twice before the task sees it.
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

namespace nimbrel {

// The status line and headers of one answer.
struct HttpAnswerHead {
  int status = 0;
  int minorVersion = 1;  // HTTP/1.x
  std::vector<std::pair<std::string, std::string>> headers;
  // The value of the first header of that name (any case), or null.
  const char* find(const char* name) const;
};

// Parses a head (status line and header lines, each ending in LF or CRLF, without
// the empty line that ends it). -1 when it is not an HTTP/1.x answer head.
[[nodiscard]] int parse_answer_head(const char* text, size_t length, HttpAnswerHead* out);

class HttpRangeClientListener {
 public:
  virtual ~HttpRangeClientListener() = default;
  // The head of the answer. false drops the answer and closes the connection.
  virtual bool onAnswerHead(const HttpAnswerHead& head) = 0;
  // The next length body bytes (chunked bodies already decoded). false stops
  // reading: the connection is closed and the request ends.
  virtual bool onAnswerBody(const uint8_t* data, size_t length) = 0;
  // The request is over: answered when a head arrived. isReusable() tells whether
  // the connection can carry the next request.
  virtual void onAnswerEnd(bool answered) = 0;
};

class HttpRangeClient {
 public:
  static constexpr size_t kReadBytes = 262144;         // one socket read at most
  static constexpr size_t kMaxHeadBytes = 65536;       // a longer answer head is refused
  static constexpr size_t kReadBytesPerTurn = 4194304; // then other connections get their turn
  static constexpr int kAttempts = 2;                  // connections tried for one request

  // address must already have passed the network policy (it is checked again on
  // connect). timeoutSeconds bounds the connect and every wait for answer bytes.
  HttpRangeClient(event_base* base, const sockaddr* address, socklen_t length, int timeoutSeconds,
                  HttpRangeClientListener* listener);
  ~HttpRangeClient();
  HttpRangeClient(const HttpRangeClient&) = delete;
  HttpRangeClient& operator=(const HttpRangeClient&) = delete;

  // Sends request (a whole request head, ending in an empty line), connecting
  // first when there is no open connection. 0, or -1 when a request is under way,
  // the client is detached or no socket can be made (no callback follows a -1).
  [[nodiscard]] int send(const std::string& request);
  // True when a request is under way.
  bool busy() const { return state != State::kIdle; }
  // True when the connection is open and the last answer ended cleanly.
  bool isReusable() const { return fd >= 0 && state == State::kIdle && reusable; }
  // Closes the connection; no callback runs afterwards.
  void detach();

 private:
  enum class State { kIdle, kConnecting, kSending, kHead, kBody };
  enum class Framing { kLength, kChunked, kUntilClose };
  enum class ChunkStep { kSize, kData, kDataEnd, kTrailer };

  bool openSocket();
  void closeSocket();
  void startWrite();
  void onWritable();
  void onReadable();
  // A failure before any answer byte: another connection is tried once.
  void failOrRetry();
  // Ends the request and tells the listener.
  void finish(bool answered, bool keepConnection);
  // Consumes buffered bytes; false when the request ended (or the client was
  // detached) inside.
  bool process();
  bool processHead();
  bool processBody();
  bool deliver(const uint8_t* data, size_t length);
  static void onEvent(int fd, short what, void* argument);

  event_base* base;
  sockaddr_storage address{};
  socklen_t addressLength = 0;
  int timeoutSeconds;
  HttpRangeClientListener* listener;

  int fd = -1;
  event* readEvent = nullptr;
  event* writeEvent = nullptr;
  State state = State::kIdle;
  bool detached = false;
  bool reusable = false;
  bool usedBefore = false;  // the open connection carried an earlier request
  int attempts = 0;
  std::string outgoing;
  size_t sent = 0;

  std::vector<uint8_t> input;
  size_t begin = 0;  // unread bytes are input[begin, end)
  size_t end = 0;
  bool answerStarted = false;
  bool keepAlive = false;
  Framing framing = Framing::kLength;
  ChunkStep chunkStep = ChunkStep::kSize;
  uint64_t bodyLeft = 0;  // kLength: body bytes still to come; kChunked: of this chunk
  int headsSeen = 0;
};

}  // namespace nimbrel
