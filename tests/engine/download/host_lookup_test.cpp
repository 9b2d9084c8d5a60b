// Name lookups under the loopback-only switch: a name goes to the resolver only when
// its name servers are on loopback; otherwise it fails at once, without a query.
// A stand-in name server on loopback answers the queries.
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
#include "tests/engine/download/stand_in_name_server.h"
#include "tests/support/test_support.h"

namespace nimbrel::test {
namespace {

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
