// A download whose only sources are the Ovex entries of a resource-service reply:
// the engine's own Ovex client (started by the engine manager from the settings)
// logs in to stand-in servers, learns two stand-in peers from server A and fetches
// the file from both in 1024-byte blocks, through dropped, short and stray blocks.
// Client 127.0.0.1, server B 127.0.0.2, server A 127.0.0.3, peers 127.0.0.10 and .11.
#include <gtest/gtest.h>

#include <random>

#include "engine/common/engine_config.h"
#include "engine/common/resource_reply.h"
#include "engine/download/download_resource.h"
#include "engine/download/download_task.h"
#include "engine/download/engine_manager.h"
#include "engine/download/ovex_sources.h"
#include "engine/download/ovex_tracker_client.h"
#include "tests/engine/download/fixture_source.h"
#include "tests/engine/download/resource_service_stub.h"
#include "tests/support/ovex_stand_in.h"
#include "tests/support/resource_reply_builder.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

constexpr uint32_t kHashPiece = 1 << 20;

std::string randomText(size_t length) {
  std::random_device device;
  std::string text(length, '\0');
  for (char& c : text) c = static_cast<char>('A' + device() % 26);
  return text;
}

class OvexDownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static test::TempDir data;
    ASSERT_TRUE(serverB().bound() && serverA().bound());
    serverB().setSessionId("SESSION8");
    serverB().setServerAMove("127.0.0.3", serverA().port());
    EngineConfig* config = EngineConfig::getInstance();
    config->setDataDir(data.path());
    config->setClientId("TESTCLIENT000001");
    config->resourceServiceKey = key();
    config->btFallbackAddress = "127.0.0.1:" + std::to_string(stub().port(0));
    config->btServiceHost = "127.0.0.1:" + std::to_string(stub().port(0));
    config->btMirrorHost = "127.0.0.1:" + std::to_string(stub().port(1));
    config->ovexServerAddress = "127.0.0.2";
    config->ovexServerBPort = serverB().port();
    config->ovexServerAPort = serverA().port();
    config->ovexBindAddress = "127.0.0.1";
    config->ovexBindPort = 0;
    config->ovexInnerTable = keys().inner;
    config->ovexOuterTable = keys().outer;
    config->ovexChecksumStart = keys().checksumStart;
    // Building the manager starts the client; once logged in, server A has moved.
    EngineManager::getInstance();
    ASSERT_TRUE(test::waitFor([] {
      bool ready = false;
      test::onLoop([&] {
        OvexTrackerClient* client = OvexTrackerClient::running();
        ready = client && client->isLoggedIn() && client->getServerHost() == "127.0.0.3";
      });
      return ready;
    }));
  }
  static const std::string& key() {
    static std::string value = randomText(16);
    return value;
  }
  static const test::OvexTestKeys& keys() {
    static test::OvexTestKeys value = test::OvexTestKeys::make(23);
    return value;
  }
  static test::ResourceServiceStub& stub() {
    static test::ResourceServiceStub service(key(), 2);
    return service;
  }
  static test::OvexServerStandIn& serverB() {
    static test::OvexServerStandIn server("127.0.0.2", keys());
    return server;
  }
  static test::OvexServerStandIn& serverA() {
    static test::OvexServerStandIn server("127.0.0.3", keys());
    return server;
  }

  int runTask(const std::string& name, std::chrono::seconds limit) {
    EngineManager* manager = EngineManager::getInstance();
    // The link itself is dead: nothing listens on its port.
    int id = manager->addUrlTask("http://" + deadPort.address() + "/" + name,
                                 downloads.path(), name, "");
    manager->startTask(id);
    int state = test::waitForTaskEnd(id, limit);
    test::onLoop([&] {
      if (auto* task = static_cast<DownloadTask*>(manager->findTask(id))) verified = task->isVerified();
    });
    manager->removeTask(id);
    test::onLoop([] {});
    return state;
  }

  test::TempDir files, downloads;
  test::DeadLoopbackPort deadPort;  // the links' own port
  bool verified = false;
};

TEST_F(OvexDownloadTest, TwoStandInPeersDeliverTheFileByteIdentical) {
  const std::string source = test::writeRandomFile(files.file("payload.bin"), 3 * 1024 * 1024 + 777, 41);
  const std::string content = test::readFile(source);
  const std::string fileId = randomText(16);
  std::vector<uint8_t> hashBytes = test::pieceHashesOf(source, kHashPiece);

  test::OvexPeerStandIn first("127.0.0.10", keys(), fileId, content);
  test::OvexPeerStandIn second("127.0.0.11", keys(), fileId, content);
  ASSERT_TRUE(first.bound() && second.bound());
  // Both peers misbehave alike, so the faults meet whichever serves the blocks.
  test::OvexPeerFaults faults;
  faults.dropFirstAsk = {5, 2100};
  faults.shortFirstAsk = {7, 2101};
  faults.strayOnFirstAsk = {{0, 3000}, {2048, 10}};
  first.setFaults(faults);
  second.setFaults(faults);
  serverA().setPeers(fileId, {{first.address(), first.port()}, {second.address(), second.port()}});

  stub().setFallback(test::StubAnswer::empty());
  stub().script({test::StubAnswer::record(test::ReplyBuilder()
                                              .head("blob-a", "blob-b", static_cast<int64_t>(content.size()), 1)
                                              .ovex(127, 0, 0, 3, serverA().port(), fileId)
                                              .hashes(kHashPiece, std::string(hashBytes.begin(), hashBytes.end()))
                                              .str())});
  ASSERT_EQ(runTask("ovex.bin", std::chrono::seconds(60)), TASK_STATE_COMPLETE);
  EXPECT_TRUE(verified);
  EXPECT_EQ(test::sha1OfFile(downloads.file("ovex.bin")), test::sha1OfFile(source));

  // Both peers served, the faults were met, and each dropped block was asked for
  // again by the connection that had lost it.
  EXPECT_FALSE(first.blockRequests().empty());
  EXPECT_FALSE(second.blockRequests().empty());
  EXPECT_GE(first.faultsSent() + second.faultsSent(), 4u);
  for (uint32_t block : {5u, 7u, 2100u, 2101u})
    EXPECT_GE(std::max(first.asks(block), second.asks(block)), 2) << block;
  // Server A heard the file's size in the peer query.
  bool sizeSeen = false;
  for (const test::OvexSeen& seen : serverA().seen())
    if (seen.opcode == 102 && seen.message.substr(19, 16) == fileId &&
        test::ovexTestU64(seen.message, 36) == content.size())
      sizeSeen = true;
  EXPECT_TRUE(sizeSeen);
}

TEST_F(OvexDownloadTest, AnOvexEntryNeedsASixteenByteFileId) {
  ResourceReplySource entry;
  entry.type = REPLY_SOURCE_OVEX;
  entry.host = "127.0.0.3";
  entry.port = 8003;
  entry.ipv4 = 0x7F000003;
  test::onLoop([&] {
    for (size_t length : {0u, 15u, 17u, 32u}) {
      entry.fileId.assign(length, 'x');
      EXPECT_EQ(make_ovex_service_source(entry), nullptr) << length;
    }
    entry.fileId = "0123456789abcdef";
    std::unique_ptr<DownloadResource> source(make_ovex_service_source(entry));
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->type, RESOURCE_TYPE_OVEX);
    EXPECT_TRUE(source->fromService);
    EXPECT_TRUE(source->hasFileId);
    EXPECT_EQ(std::string(source->fileId.begin(), source->fileId.end()), entry.fileId);
    EXPECT_EQ(source->ipv4, 0x0300007Fu);  // network order
    EXPECT_EQ(source->port, 8003);
  });
}

}  // namespace
}  // namespace nimbrel
