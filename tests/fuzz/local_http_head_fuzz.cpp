// Sends arbitrary bytes as one client's request to the engine's local HTTP server
// (its own loop thread, as in the engine) and reads what comes back until the
// server closes: the server must answer or close within moments, every answer
// must start with a status line, and what it sends stays small. Every "$PORT" in
// the input becomes the server's port, so the Host check can pass. The Range
// header of the input is also read against a few file sizes, and its Host header
// and "id" value by the server's own checks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "engine/common/engine_config.h"
#include "engine/common/engine_log.h"
#include "engine/download/byte_range.h"
#include "engine/download/download_local_server.h"
#include "engine/download/local_http_handlers.h"
#include "engine/download/local_http_request.h"
#include "platform/net_policy.h"

namespace {

using namespace nimbrel;

// Every wait of the server lasts a millisecond per second, but heads still get a
// second: the client closes its side after the request, so nothing waits long.
int64_t shortWait(int seconds) { return seconds == LocalHttpGuard::kHeadTimeoutSeconds ? 1000000 : seconds * 1000; }

int serverPort() {
  static int port = [] {
    set_loopback_only(true);
    set_engine_log_hook([](const char*) {});
    LocalHttpHandlers::setWaitDelay(shortWait);
    // A free port for the server.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(probe, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      __builtin_trap();
    close(probe);
    EngineConfig::getInstance()->localServerPort = ntohs(address.sin_port);
    auto* server = new DownloadLocalServer();  // lives as long as the process
    server->start();
    if (!server->getEventBase() || server->getHttpPort() <= 0) __builtin_trap();
    return server->getHttpPort();
  }();
  return port;
}

std::string withPort(const uint8_t* data, size_t size, int port) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const std::string digits = std::to_string(port);
  for (size_t at = text.find("$PORT"); at != std::string::npos; at = text.find("$PORT", at + digits.size()))
    text.replace(at, 5, digits);
  return text;
}

// The value of the first header line named name (any case); false when none.
bool headerValue(const std::string& head, const char* name, std::string* value) {
  size_t nameLength = strlen(name);
  for (size_t at = head.find('\n'); at != std::string::npos; at = head.find('\n', at + 1)) {
    size_t line = at + 1;
    if (head.size() - line < nameLength + 1 || strncasecmp(head.c_str() + line, name, nameLength) != 0 ||
        head[line + nameLength] != ':')
      continue;
    size_t end = std::min(head.find_first_of("\r\n", line), head.size());
    size_t start = std::min(head.find_first_not_of(' ', line + nameLength + 1), end);
    *value = head.substr(start, end - start);
    return true;
  }
  return false;
}

void checkRange(const std::string& value) {
  for (uint64_t total : {uint64_t{1}, uint64_t{1000}, uint64_t{1} << 40}) {
    ByteRange range = parseByteRange(value.c_str(), total);
    if (range.kind == ByteRange::PARTIAL && (range.start > range.end || range.end >= total)) __builtin_trap();
  }
}

// Sends request, closes the sending side, and reads until the server closes.
std::string exchange(const std::string& request, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A reset instead of a close leaves no connection waiting out its time on either
  // side, so a long run does not run out of local ports.
  linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  // Hundreds of thousands of connections a minute may find the machine's local
  // ports busy for a moment, and libFuzzer's own timer signal may interrupt a
  // connect; a server that stopped accepting fails all the same.
  for (int attempt = 0; connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0; ++attempt) {
    fprintf(stderr, "local_http_head_fuzz: connect: %s\n", strerror(errno));
    if (attempt == 100 || (errno != EADDRNOTAVAIL && errno != EAGAIN && errno != ECONNREFUSED && errno != EINTR)) __builtin_trap();
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server refused the rest
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  std::string answer;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) __builtin_trap();  // neither answered nor closed
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
    if (answer.size() > (1u << 20)) __builtin_trap();  // no task: nothing long to send
  }
  close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int port = serverPort();
  const std::string request = withPort(data, size, port);

  std::string value;
  if (headerValue(request, "Range", &value)) checkRange(value);
  if (headerValue(request, "Host", &value)) (void)isLocalHost(value.c_str(), port);
  int number;
  size_t id = request.find("id=");
  if (id != std::string::npos) (void)wholeNumber(request.substr(id + 3, request.find_first_of("& \r\n", id) - id - 3), &number);

  std::string answer = exchange(request, port);
  // The status line carries the request's own version (libevent answers "HTTP/0.1"
  // to a request of that version).
  if (!answer.empty() && answer.compare(0, 5, "HTTP/") != 0) __builtin_trap();
  return 0;
}
