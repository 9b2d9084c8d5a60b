#pragma once
// A blocking HTTP POST to a product service endpoint, for threads of their own
// (the hash upload, the score report). The endpoint "host[:port]" is resolved
// here and the connection goes only to an address the network policy allows;
// redirects are not followed. Timeouts bound every step, and stop() cuts a POST
// in flight from another thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace httplib {
class Client;
}

namespace nimbrel {

struct BlockingPostResult {
  int status = 0;    // HTTP status; 0 when no reply arrived
  std::string body;  // the reply body (at most kMaxReplyBody bytes are accepted)
};

class BlockingServiceClient {
 public:
  // Largest reply body accepted, bytes; a longer reply counts as no reply.
  static constexpr size_t kMaxReplyBody = 1u << 20;

  // purpose names the requests in policy refusals ("hash upload").
  BlockingServiceClient(std::string endpoint, const char* purpose);
  ~BlockingServiceClient();
  BlockingServiceClient(const BlockingServiceClient&) = delete;
  BlockingServiceClient& operator=(const BlockingServiceClient&) = delete;

  // Seconds allowed to connect and for each read or write (defaults 5 and 30).
  void setTimeouts(int connectSeconds, int readWriteSeconds);

  // Sends body with contentType to path and waits for the reply. The header
  // "Host" carries the endpoint text. Status 0 when the endpoint is malformed,
  // the name does not resolve, the policy refuses every address, the request
  // fails or times out, or stop() was called.
  BlockingPostResult post(const std::string& path, const std::string& contentType, const std::string& body);

  // Any thread: ends a post in flight (it returns status 0) and refuses later ones.
  void stop();

 private:
  std::string endpoint;
  const char* purpose;
  int connectSeconds = 5;
  int readWriteSeconds = 30;
  std::mutex mutex;  // guards client and stopped
  httplib::Client* client = nullptr;
  bool stopped = false;
};

}  // namespace nimbrel
