// Binding of the local HTTP server, on loops of their own (no engine manager).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/common/engine_config.h"
#include "engine/download/download_local_server.h"
#include "tests/engine/download/http_test_client.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

// 0 when a TCP connection to address:port is accepted.
int connectTo(const char* address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &target.sin_addr);
  int result = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
  ::close(fd);
  return result;
}

// A listener on 127.0.0.1:port, closed with the object.
struct PortHolder {
  int fd = -1;
  explicit PortHolder(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~PortHolder() {
    if (fd >= 0) ::close(fd);
  }
};

void stopLoop(DownloadLocalServer& server) {
  server.post([](void* s) { static_cast<DownloadLocalServer*>(s)->loopBreak(); }, &server);
  server.join();
}

TEST(LocalHttpServer, ServesOnTheConfiguredPortOfLoopbackOnlyOnceReady) {
  int port = test::freeLoopbackPort();
  EngineConfig::getInstance()->localServerPort = port;
  DownloadLocalServer server;
  server.start();
  ASSERT_NE(server.getEventBase(), nullptr);
  // Ready means able to serve: the port is known as soon as the base is.
  ASSERT_EQ(server.getHttpPort(), port);
  EXPECT_EQ(connectTo("127.0.0.1", port), 0);
  EXPECT_NE(connectTo("127.0.0.2", port), 0) << "reachable on another address than 127.0.0.1";
  // No task lookup: every play request names no task.
  test::HttpAnswer answer = test::curlGet("http://127.0.0.1:" + std::to_string(port) + "/play?id=1&index=-1");
  EXPECT_EQ(answer.status, 503);
  stopLoop(server);
}

TEST(LocalHttpServer, TakesARandomPortWhenTheConfiguredOneIsBusy) {
  int port = test::freeLoopbackPort();
  PortHolder holder(port);
  ASSERT_GE(holder.fd, 0);
  EngineConfig::getInstance()->localServerPort = port;
  DownloadLocalServer server;
  server.start();
  ASSERT_NE(server.getEventBase(), nullptr);
  int bound = server.getHttpPort();
  EXPECT_NE(bound, port);
  EXPECT_GE(bound, 1025);
  EXPECT_LE(bound, 33792);
  EXPECT_EQ(connectTo("127.0.0.1", bound), 0);
  stopLoop(server);
}

}  // namespace
}  // namespace nimbrel
