// cpp-httplib's blocking client for the product service requests, loaded by the
// engine with the first of them (see engine/download/service_post.h).
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "engine/download/blocking_service_client.h"
#include "engine/download/http_response_rules.h"
#include "engine/download/service_post.h"

namespace nimbrel {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

// The client's view of one connection: bytes are read and written straight on the
// socket, every wait ends at the deadline, and reading fails once the reply head
// passes its bounds or the bytes after it pass maxAfterHead.
class BoundedStream : public httplib::Stream {
 public:
  BoundedStream(httplib::Stream& socketStream, Deadline deadline, size_t maxAfterHead)
      : socketStream(socketStream), fd(socketStream.socket()), deadline(deadline), maxAfterHead(maxAfterHead) {}

  bool is_readable() const override { return used < filled || waitFor(POLLIN); }
  bool is_writable() const override { return waitFor(POLLOUT); }

  ssize_t read(char* out, size_t size) override {
    if (failed) return -1;
    if (used == filled) {
      if (!waitFor(POLLIN)) return fail();
      ssize_t got;
      do {
        got = ::recv(fd, buffer, sizeof buffer, 0);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) return got;
      used = 0;
      filled = static_cast<size_t>(got);
    }
    size_t count = std::min(size, filled - used);
    if (!account(buffer + used, count)) return fail();
    memcpy(out, buffer + used, count);
    used += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* data, size_t size) override {
    if (failed || !waitFor(POLLOUT)) return fail();
    ssize_t sent;
    do {
      sent = ::send(fd, data, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    socketStream.get_remote_ip_and_port(ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    socketStream.get_local_ip_and_port(ip, port);
  }
  socket_t socket() const override { return fd; }

  // Why reading stopped early; null when it did not.
  const char* failure() const { return reason; }

 private:
  ssize_t fail() {
    failed = true;
    if (!reason) reason = "no whole reply within the deadline";
    return -1;
  }

  // True when the socket is ready for events before the deadline.
  bool waitFor(short events) const {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd entry{fd, events, 0};
      int ready = ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
  }

  // Counts bytes handed to the client; false once the reply passes a bound.
  bool account(const char* data, size_t count) {
    if (headDone) {
      afterHead += count;
      if (afterHead > maxAfterHead) reason = "reply body too long";
      return afterHead <= maxAfterHead;
    }
    for (size_t i = 0; i < count; ++i) {
      if (headDone) {
        afterHead += 1;
        continue;
      }
      headBytes += 1;
      if (data[i] != '\n') {
        lineBytes += 1;
        continue;
      }
      // A line of only "\r\n" (or "\n") ends the head.
      if (lineBytes <= 1) {
        headDone = true;
      } else if (++lines > BlockingServiceClient::kMaxReplyHeaderLines + 1) {  // the status line is one
        reason = "reply head has too many lines";
        return false;
      }
      lineBytes = 0;
    }
    if (headBytes > BlockingServiceClient::kMaxReplyHeadBytes) {
      reason = "reply head too long";
      return false;
    }
    return afterHead <= maxAfterHead;
  }

  httplib::Stream& socketStream;
  const socket_t fd;
  const Deadline deadline;
  const size_t maxAfterHead;
  char buffer[4096];
  size_t used = 0;
  size_t filled = 0;
  bool failed = false;
  const char* reason = nullptr;
  bool headDone = false;
  size_t headBytes = 0;
  size_t lineBytes = 0;
  size_t lines = 0;
  size_t afterHead = 0;
};

// The library's client with every connection read and written through a
// BoundedStream.
class BoundedHttpClient : public httplib::ClientImpl {
 public:
  BoundedHttpClient(const std::string& host, int port, Deadline deadline, int readWriteSeconds)
      : httplib::ClientImpl(host, port), deadline(deadline), readWriteSeconds(readWriteSeconds) {}

  // Why the last exchange stopped early; null when it did not.
  const char* failure() const { return reason; }

 private:
  // The library's own form hands the callback its socket stream; here the stream
  // only supplies the socket, and every read and write goes through the bounds.
  bool process_socket(const Socket& socket, std::function<bool(httplib::Stream&)> callback) override {
    return httplib::detail::process_client_socket(socket.sock, readWriteSeconds, 0, readWriteSeconds, 0,
                                                  [&](httplib::Stream& socketStream) {
      // Chunk framing and trailers may add to the body's bytes.
      BoundedStream bounded(socketStream, deadline,
                            BlockingServiceClient::kMaxReplyBody + BlockingServiceClient::kMaxReplyHeadBytes);
      bool done = callback(bounded);
      reason = bounded.failure();
      return done;
    });
  }

  const Deadline deadline;
  const int readWriteSeconds;
  const char* reason = nullptr;
};

// The lines of the field name in headers (the library keeps each line, in order)
// joined as one comma-separated list; false when there is none. lines: how many.
bool fieldList(const httplib::Headers& headers, const char* name, std::string* out, size_t* lines) {
  auto range = headers.equal_range(name);
  *lines = 0;
  out->clear();
  for (auto line = range.first; line != range.second; ++line) {
    if (++*lines > 1) join_field_line(out, line->second);
    else *out = line->second;
  }
  return *lines > 0;
}

// Why the body of a reply with this head is not to be taken as the library reads
// it, or null when it may be: the library reads a body as chunked only when the
// first Transfer-Encoding line says just that, and any other coding not at all; it
// takes the first Content-Length line; it hands on a body in a content coding.
const char* unreadableReply(const httplib::Response& response) {
  if (response.status == 204 || response.status == 304) return nullptr;  // no body, whatever the head says
  std::string value;
  size_t lines = 0;
  if (fieldList(response.headers, "Transfer-Encoding", &value, &lines) &&
      (lines != 1 || transfer_framing(value.c_str()) != TransferFraming::kChunked ||
       value.find(',') != std::string::npos))
    return "a reply in a transfer coding other than chunked alone";
  if (fieldList(response.headers, "Content-Length", &value, &lines) && parse_content_length(value.c_str()) < 0)
    return "a reply whose Content-Length lines differ or name no length";
  if (fieldList(response.headers, "Content-Encoding", &value, &lines) && content_encoded(value.c_str()))
    return "a reply in a content coding";
  return nullptr;
}

class HttplibServicePost : public ServicePost {
 public:
  explicit HttplibServicePost(const ServicePostSetup& setup)
      : http(setup.host, setup.port, setup.deadline, setup.readWriteSeconds) {
    // The connection goes to the address checked by the engine, never to a second lookup.
    http.set_hostname_addr_map({{setup.host, setup.address}});
    http.set_follow_location(false);
    http.set_connection_timeout(setup.connectSeconds, 0);
    http.set_read_timeout(setup.readWriteSeconds, 0);
    http.set_write_timeout(setup.readWriteSeconds, 0);
  }

  bool send(const std::string& path, const std::string& hostHeader, const std::string& contentType,
            const std::string& body, int* status, std::string* reply) override {
    httplib::Request request;
    request.method = "POST";
    request.path = path;
    request.headers = {{"Host", hostHeader}, {"Content-Type", contentType}};
    request.body = body;
    bool tooLong = false;
    request.content_receiver = [&](const char* data, size_t length, uint64_t, uint64_t) {
      if (reply->size() + length > BlockingServiceClient::kMaxReplyBody) {
        tooLong = true;
        return false;
      }
      reply->append(data, length);
      return true;
    };
    // Judged on its head, before a byte of its body is taken.
    refused = nullptr;
    request.response_handler = [this](const httplib::Response& head) {
      refused = unreadableReply(head);
      return refused == nullptr;
    };
    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    const bool answered = http.send(request, response, error);
    if (!answered || tooLong || refused || http.failure()) return false;
    *status = response.status;
    return true;
  }

  void stop() override { http.stop(); }
  const char* failure() const override { return refused ? refused : http.failure(); }

 private:
  BoundedHttpClient http;
  const char* refused = nullptr;  // why the last reply's head was refused
};

}  // namespace
}  // namespace nimbrel

extern "C" __attribute__((visibility("default"))) nimbrel::ServicePost* nimbrel_make_service_post(
    const nimbrel::ServicePostSetup& setup) {
  return new nimbrel::HttplibServicePost(setup);
}
