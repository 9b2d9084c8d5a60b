#pragma once
// A blocking HTTP POST to a product service endpoint, for threads of their own
// (the hash upload, the score report). The endpoint "host[:port]" is resolved
// here and the connection goes only to an address the network policy allows;
// redirects are not followed. A deadline bounds the whole exchange (connect to
// the last byte of the reply) however slowly bytes come, the reply head is bounded
// in bytes and lines and its body in bytes, and stop() cuts a POST in flight from
// another thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace nimbrel {

class ServicePost;

struct BlockingPostResult {
  int status = 0;    // HTTP status; 0 when no reply arrived
  std::string body;  // the reply body (at most kMaxReplyBody bytes are accepted)
};

class BlockingServiceClient {
 public:
  // Largest reply body accepted, bytes; a longer reply counts as no reply.
  static constexpr size_t kMaxReplyBody = 1u << 20;
  // Largest reply head accepted: bytes of the status line and header lines (line
  // ends included), and header lines after the status line. A longer head counts
  // as no reply.
  static constexpr size_t kMaxReplyHeadBytes = 64u << 10;
  static constexpr size_t kMaxReplyHeaderLines = 100;
  static constexpr int kDefaultConnectSeconds = 5;
  static constexpr int kDefaultReadWriteSeconds = 30;
  static constexpr int kDefaultDeadlineSeconds = 60;

  // purpose names the requests in policy refusals ("hash upload").
  BlockingServiceClient(std::string endpoint, const char* purpose);
  ~BlockingServiceClient();
  BlockingServiceClient(const BlockingServiceClient&) = delete;
  BlockingServiceClient& operator=(const BlockingServiceClient&) = delete;

  // Seconds allowed to connect, for each read or write, and for the whole
  // exchange from the start of the connect to the last byte of the reply.
  void setTimeouts(int connectSeconds, int readWriteSeconds, int deadlineSeconds = kDefaultDeadlineSeconds);

  // Sends body with contentType to path and waits for the reply. The header
  // "Host" carries the endpoint text. Status 0 when the endpoint is malformed,
  // the name does not resolve, the policy refuses every address, the request
  // fails or times out, the deadline passes, the reply passes its bounds, or stop()
  // was called.
  BlockingPostResult post(const std::string& path, const std::string& contentType, const std::string& body);

  // Any thread: ends a post in flight (it returns status 0) and refuses later ones.
  void stop();

 private:
  std::string endpoint;
  const char* purpose;
  int connectSeconds = kDefaultConnectSeconds;
  int readWriteSeconds = kDefaultReadWriteSeconds;
  int deadlineSeconds = kDefaultDeadlineSeconds;
  std::mutex mutex;  // guards client and stopped
  ServicePost* client = nullptr;
  bool stopped = false;
};

}  // namespace nimbrel
