// The local HTTP server against clients that would hold it up: endless heads,
// heads that never finish, and more connections than the process has descriptors.
// Each test runs a loop of its own (no engine manager, so no task is found).
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/engine_config.h"
#include "engine/common/engine_log.h"
#include "engine/download/download_local_server.h"
#include "engine/download/local_http_handlers.h"
#include "tests/engine/download/http_test_client.h"
#include "tests/support/memory_watch.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using test::RawHttpClient;

// Head deadline 300 ms, idle timeout 1 s, accept pause 50 ms.
int64_t shortWait(int seconds) {
  if (seconds == LocalHttpGuard::kHeadTimeoutSeconds) return 300000;
  if (seconds == LocalHttpHandlers::kTimeoutSeconds) return 1000000;
  if (seconds == LocalHttpGuard::kAcceptPauseSeconds) return 50000;
  return int64_t{seconds} * 1000;
}

std::mutex logMutex;
std::vector<std::string> logLines;

void collectLog(const char* text) {
  std::lock_guard<std::mutex> lock(logMutex);
  logLines.push_back(text);
}

size_t logLinesContaining(const std::string& part) {
  std::lock_guard<std::mutex> lock(logMutex);
  size_t count = 0;
  for (const std::string& line : logLines) count += line.find(part) != std::string::npos;
  return count;
}

class LocalHttpGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LocalHttpHandlers::setWaitDelay(shortWait);
    set_engine_log_hook(collectLog);
    EngineConfig::getInstance()->localServerPort = test::freeLoopbackPort();
    server.start();
    ASSERT_NE(server.getEventBase(), nullptr);
    port = server.getHttpPort();
    ASSERT_GT(port, 0);
  }

  void TearDown() override {
    server.post([](void* s) { static_cast<DownloadLocalServer*>(s)->loopBreak(); }, &server);
    server.join();
    set_engine_log_hook(nullptr);
    LocalHttpHandlers::setWaitDelay(nullptr);
  }

  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

  // Sends chunks of filler after the request line until the server answers or
  // closes, at most limit bytes; returns the bytes sent.
  size_t flood(RawHttpClient& client, const std::string& start, const std::string& filler, size_t limit) {
    size_t sent = 0;
    if (!client.send(start)) return sent;
    sent += start.size();
    while (sent < limit) {
      if (!client.send(filler)) break;  // reset by the server
      sent += filler.size();
      if (!client.readFor(1ms)) break;  // closed
      if (client.headComplete()) break;
    }
    (void)client.readAnswer(0, 5s);
    return sent;
  }

  DownloadLocalServer server;
  int port = 0;
};

TEST_F(LocalHttpGuardTest, HeadsAreBoundedIn8KiB) {
  struct Case {
    const char* name;
    std::string start;
    std::string filler;
  };
  const std::vector<Case> cases = {
      {"header lines without end", "GET /play?id=1 HTTP/1.1\r\n" + host(), std::string("X-Filler: abcdefghij\r\n")},
      {"one endless header line", "GET /play?id=1 HTTP/1.1\r\n" + host() + "X-Endless: ", std::string(4096, 'a')},
      {"an endless request line", "GET /play?id=", std::string(4096, '1')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpClient client(port);
    ASSERT_TRUE(client.connected());
    // 64 MiB would keep an unbounded server busy well past the test's patience.
    size_t sent = flood(client, c.start, c.filler, size_t{64} << 20);
    EXPECT_EQ(client.answer().status, 400);
    // Refused after the limit, not after whatever the client chose to send; the
    // margin covers the socket buffers filled before the answer was read.
    EXPECT_LT(sent, size_t{16} << 20);
  }
  // The server still serves well-formed requests.
  RawHttpClient client(port);
  ASSERT_TRUE(client.send("GET /other HTTP/1.1\r\n" + host() + "\r\n"));
  ASSERT_TRUE(client.readAnswer(0, 10s));
  EXPECT_EQ(client.answer().status, 404);
}

// What a client that sends a head and then a body as fast as it can saw.
struct BodyFlood {
  size_t sent = 0;        // bytes after the head
  std::string received;   // the server's answer
  bool closed = false;    // the server closed or reset the connection
};

// Sends head, then filler as fast as the server takes it, until the server closes,
// limit bytes are sent or memory passes the hostile limit.
BodyFlood floodBody(int port, const std::string& head, const std::string& filler, size_t limit,
                    test::MemoryWatch& memory) {
  BodyFlood flood;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
    ::close(fd);
    flood.closed = true;
    return flood;
  }
  auto until = std::chrono::steady_clock::now() + 20s;
  // The answer's end: the server's close or reset, seen by a read (a send can
  // meet the reset first, with the answer still waiting to be read).
  bool readEnded = false;
  while (!flood.closed && flood.sent < limit && !memory.overLimit() && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[4096];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        flood.received.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        flood.closed = readEnded = true;
      }
      continue;
    }
    ssize_t n = ::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) flood.sent += static_cast<size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EINTR) flood.closed = true;
  }
  // What the server answered before it closed.
  for (int i = 0; i < 100 && !readEnded; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    flood.received.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return flood;
}

// Head deadline 10 s (as served), idle timeout 60 s.
int64_t servedHeadWait(int seconds) {
  if (seconds == LocalHttpGuard::kHeadTimeoutSeconds || seconds == LocalHttpHandlers::kTimeoutSeconds)
    return int64_t{seconds} * 1000000;
  return shortWait(seconds);
}

TEST_F(LocalHttpGuardTest, ARequestWithABodyIsRefusedAtItsHead) {
  // Only GET and HEAD are served, and neither carries a body: a request announcing
  // one is refused before its body is read, whatever it sends after the head.
  LocalHttpHandlers::setWaitDelay(servedHeadWait);
  struct Case {
    const char* name;
    std::string head;
    std::string filler;
    int status;  // 0: closed without an answer
  };
  const std::string fast(1 << 20, '7');
  const std::vector<Case> cases = {
      {"POST with a huge length", "POST /play?id=1 HTTP/1.1\r\n" + host() + "Content-Length: 100000000000\r\n\r\n",
       fast, 413},
      {"GET with a huge length", "GET /play?id=1 HTTP/1.1\r\n" + host() + "Content-Length: 100000000000\r\n\r\n",
       fast, 413},
      {"GET with a huge chunk", "GET /play?id=1 HTTP/1.1\r\n" + host() + "Transfer-Encoding: chunked\r\n\r\n7fffffff\r\n",
       fast, 413},
      {"GET with an endless chunk size", "GET /play?id=1 HTTP/1.1\r\n" + host() + "Transfer-Encoding: chunked\r\n\r\n",
       fast, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MemoryWatch memory;
    BodyFlood flood = floodBody(port, c.head, c.filler, size_t{512} << 20, memory);
    EXPECT_LT(memory.growth(), test::MemoryWatch::kHostileLimitBytes);
    EXPECT_TRUE(flood.closed);
    // Refused after a few reads, not after whatever the client chose to send; the
    // margin covers the socket buffers filled before the refusal.
    EXPECT_LT(flood.sent, size_t{16} << 20);
    test::HttpAnswer answer;
    if (flood.received.find("\r\n\r\n") != std::string::npos)
      test::parseHead(flood.received.substr(0, flood.received.find("\r\n\r\n") + 2), &answer);
    EXPECT_EQ(answer.status, c.status) << flood.received.substr(0, 200);
  }
  // The server still serves well-formed requests.
  RawHttpClient client(port);
  ASSERT_TRUE(client.send("GET /other HTTP/1.1\r\n" + host() + "Content-Length: 0\r\n\r\n"));
  ASSERT_TRUE(client.readAnswer(0, 10s));
  EXPECT_EQ(client.answer().status, 404);
}

TEST_F(LocalHttpGuardTest, AHeadThatDoesNotFinishInTimeIsClosed) {
  // A byte every 100 ms keeps the connection from ever being idle for a whole
  // second; only the deadline on the head ends it.
  RawHttpClient dripping(port);
  RawHttpClient silent(port);
  ASSERT_TRUE(dripping.send("GET /play?id=1 HTTP/1.1\r\n"));
  ASSERT_TRUE(silent.send("GET /play?id=1 HTTP/1.1\r\nHost: 127.0.0.1"));
  auto started = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - started < 20s) {
    if (!dripping.send("X")) break;
    closed = !dripping.readFor(100ms);
  }
  EXPECT_TRUE(closed) << "a head dripping in was never cut off";
  EXPECT_TRUE(dripping.received.empty());
  EXPECT_FALSE(silent.readFor(10s)) << "a silent partial head stayed open";

  // A head that arrives whole is served, and the connection stays for the next one.
  RawHttpClient client(port);
  ASSERT_TRUE(client.send("GET /other HTTP/1.1\r\n" + host() + "\r\n"));
  ASSERT_TRUE(client.readAnswer(0, 10s));
  EXPECT_EQ(client.answer().status, 404);
  client.received.clear();
  ASSERT_TRUE(client.send("GET /other HTTP/1.1\r\n" + host() + "\r\n"));
  ASSERT_TRUE(client.readAnswer(0, 10s));
  EXPECT_EQ(client.answer().status, 404);
}

// Descriptors this process has open.
int openDescriptors() {
  int count = 0;
  if (DIR* folder = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(folder)) count += entry->d_name[0] != '.';
    closedir(folder);
  }
  return count - 1;  // the folder's own
}

// Opens `count` connections to port in a child process (whose descriptors do not
// count against ours) and keeps them, silent, until the child is killed. Returns
// the child's id once every connection is made; -1 on failure.
pid_t holdConnections(int port, int count) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(1);
    }
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) _exit(1);
    for (;;) pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ssize_t got = child > 0 ? ::read(ready[0], &byte, 1) : -1;
  ::close(ready[0]);
  if (got != 1) {
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    return -1;
  }
  return child;
}

TEST_F(LocalHttpGuardTest, RunningOutOfDescriptorsPausesTheListenerUntilTimeoutsFreeThem) {
  // A socket made before the limit drops, connected after: the request that shows
  // the server has recovered needs no descriptor of its own.
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(openDescriptors() + 16);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  pid_t child = holdConnections(port, 120);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(test::waitFor([] { return logLinesContaining("accept failed") > 0; }, 20s))
      << "accept never ran out of descriptors";

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string request = "GET /other HTTP/1.1\r\n" + host() + "Connection: close\r\n\r\n";
  ASSERT_EQ(::send(probe, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // The child's silent connections are closed by their idle timeout, the listener
  // comes back after each pause, and the request queued behind them is answered.
  std::string answer;
  auto started = std::chrono::steady_clock::now();
  while (answer.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() - started < 30s) {
    pollfd p{probe, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::recv(probe, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ::close(probe);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << answer;
  // One line per spell of failures, not one per attempt: a spinning listener
  // would have logged thousands.
  EXPECT_LE(logLinesContaining("accept failed"), 40u);
}

}  // namespace
}  // namespace nimbrel
