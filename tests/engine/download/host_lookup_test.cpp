// Name lookups under the loopback-only switch: a name goes to the resolver only when
// its name servers are on loopback; otherwise it fails at once, without a query.
// A stand-in name server on loopback answers every A query with 127.0.0.1.
#include "engine/download/host_lookup.h"

#include <arpa/inet.h>
#include <event2/util.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "engine/download/download_local_server.h"
#include "platform/net_policy.h"
#include "tests/support/test_support.h"

namespace nimbrel::test {
namespace {

// Answers A queries with 127.0.0.1 and other queries with no record.
class StandInNameServer {
 public:
  StandInNameServer() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    timeval wait{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    worker = std::thread([this] { serve(); });
  }
  ~StandInNameServer() {
    stopping = true;
    worker.join();
    ::close(fd);
  }
  int port = 0;
  std::atomic<int> queries{0};

 private:
  void serve() {
    unsigned char packet[512];
    while (!stopping) {
      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      ssize_t n = recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < 17) continue;
      queries++;
      // The question: the name's labels, then type and class.
      size_t at = 12;
      while (at < static_cast<size_t>(n) && packet[at] != 0) at += packet[at] + 1;
      size_t questionEnd = at + 5;
      if (questionEnd > static_cast<size_t>(n)) continue;
      bool typeA = packet[at + 1] == 0 && packet[at + 2] == 1;
      std::string answer(reinterpret_cast<char*>(packet), questionEnd);
      answer[2] = static_cast<char>(0x81);  // a response, recursion desired
      answer[3] = static_cast<char>(0x80);  // recursion available, no error
      answer[6] = 0;
      answer[7] = typeA ? 1 : 0;
      for (int i = 8; i < 12; ++i) answer[i] = 0;
      if (typeA) answer += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04\x7F\x00\x00\x01", 16);
      sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
  }
  int fd = -1;
  std::atomic<bool> stopping{false};
  std::thread worker;
};

struct LookupResult {
  std::atomic<bool> done{false};  // set last: the fields below are read after it
  int result = -1;
  std::string address;
  bool immediate = false;  // the callback ran before host_lookup returned
  bool looking = false;    // loop thread only: host_lookup is on the stack
};

void onLookup(int result, evutil_addrinfo* addresses, void* argument) {
  auto* out = static_cast<LookupResult*>(argument);
  out->result = result;
  out->immediate = out->looking;
  if (result == 0 && addresses && addresses->ai_family == AF_INET) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(addresses->ai_addr)->sin_addr, text, sizeof text);
    out->address = text;
  }
  if (addresses) evutil_freeaddrinfo(addresses);
  out->done = true;
}

// An engine loop reading its resolver configuration from a file naming nameServer.
class LookupLoop {
 public:
  explicit LookupLoop(const std::string& nameServer) {
    std::ofstream(folder.file("resolv.conf")) << "nameserver " << nameServer << "\n";
    server.setResolverConfig(folder.file("resolv.conf"));
    server.start();
    server.getEventBase();
  }
  ~LookupLoop() {
    server.post([](void* loop) { static_cast<DownloadLocalServer*>(loop)->loopBreak(); }, &server);
    server.join();
  }
  // Looks name up on the loop and waits for the result.
  void lookup(const std::string& name, LookupResult* out) {
    struct Call {
      DownloadLocalServer* server;
      std::string name;
      LookupResult* out;
      std::atomic<bool> posted{false};  // the posted function has returned
    } call{&server, name, out};
    server.post(
        [](void* argument) {
          auto* c = static_cast<Call*>(argument);
          evutil_addrinfo hints{};
          hints.ai_family = AF_INET;
          hints.ai_socktype = SOCK_STREAM;
          c->out->looking = true;
          (void)host_lookup(c->server, c->name, &hints, onLookup, c->out);
          c->out->looking = false;
          c->posted = true;
        },
        &call);
    ASSERT_TRUE(waitFor([&] { return call.posted.load() && out->done.load(); }, std::chrono::seconds(10))) << name;
  }
  TempDir folder;
  DownloadLocalServer server;
};

class HostLookupTest : public ::testing::Test {
 protected:
  void SetUp() override { set_loopback_only(true); }
};

TEST_F(HostLookupTest, NameServersOnLoopbackAreAsked) {
  StandInNameServer names;
  LookupLoop loop("127.0.0.1:" + std::to_string(names.port));
  EXPECT_TRUE(loop.server.nameServersOnLoopback());
  LookupResult found;
  loop.lookup("files.nimbrel.test", &found);
  EXPECT_EQ(found.result, 0);
  EXPECT_EQ(found.address, "127.0.0.1");
  EXPECT_GE(names.queries.load(), 1);
}

TEST_F(HostLookupTest, OtherNamesFailAtOnceWhenTheNameServerIsElsewhere) {
  // A name server off the machine (a documentation address that never answers).
  LookupLoop loop("192.0.2.53");
  EXPECT_FALSE(loop.server.nameServersOnLoopback());
  EXPECT_FALSE(host_lookup_allowed(&loop.server, "downloads.example.com"));
  LookupResult outside;
  loop.lookup("downloads.example.com", &outside);
  EXPECT_NE(outside.result, 0);
  EXPECT_TRUE(outside.immediate);  // no query was made: nothing to wait for
  // Loopback names and literal addresses need no name server.
  const char* local[][2] = {{"localhost", "127.0.0.1"}, {"Files.LocalHost.", "127.0.0.1"}, {"127.0.0.9", "127.0.0.9"}};
  for (const auto& entry : local) {
    LookupResult result;
    loop.lookup(entry[0], &result);
    EXPECT_EQ(result.result, 0) << entry[0];
    EXPECT_EQ(result.address, entry[1]) << entry[0];
    EXPECT_TRUE(result.immediate) << entry[0];
  }
}

TEST(HostLookup, LocalhostNames) {
  for (const char* name : {"localhost", "LOCALHOST", "localhost.", "a.localhost", "x.y.localhost."})
    EXPECT_TRUE(is_localhost_name(name)) << name;
  for (const char* name : {"", "localhost.com", "mylocalhost", "localhost.example", ".", "local"})
    EXPECT_FALSE(is_localhost_name(name)) << name;
}

}  // namespace
}  // namespace nimbrel::test
