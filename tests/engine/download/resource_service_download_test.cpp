// A download whose own link is dead, fed by the resource service: the reply names a
// mirror on nginx that answers only with the request header the reply gives, the
// size and the piece hashes; the finished file is verified against those hashes.
#include <gtest/gtest.h>
#include <random>

#include "engine/common/engine_config.h"
#include "engine/download/download_resource.h"
#include "engine/download/download_task.h"
#include "engine/download/engine_manager.h"
#include "tests/engine/download/fixture_source.h"
#include "tests/engine/download/resource_service_stub.h"
#include "tests/support/nginx_server.h"
#include "tests/support/resource_reply_builder.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

constexpr uint32_t kHashPiece = 1 << 20;

std::string randomKey() {
  std::random_device device;
  std::string key(16, '\0');
  for (char& c : key) c = static_cast<char>('A' + device() % 26);
  return key;
}

class ResourceServiceDownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static test::TempDir data;
    EngineConfig* config = EngineConfig::getInstance();
    config->setDataDir(data.path());
    config->setClientId("TESTCLIENT000001");
    config->resourceServiceKey = key();
    config->btFallbackAddress = "127.0.0.1:" + std::to_string(stub().port(0));
    config->btServiceHost = "127.0.0.1:" + std::to_string(stub().port(0));
    config->btMirrorHost = "127.0.0.1:" + std::to_string(stub().port(1));
  }
  static const std::string& key() {
    static std::string value = randomKey();
    return value;
  }
  static test::ResourceServiceStub& stub() {
    static test::ResourceServiceStub service(key(), 2);
    return service;
  }
  void SetUp() override {
    source = test::writeRandomFile(files.file("payload.bin"), 6 * 1000 * 1000 + 5, 77);
    std::vector<uint8_t> bytes = test::pieceHashesOf(source, kHashPiece);
    hashes.assign(bytes.begin(), bytes.end());
  }
  // A reply naming the header-protected mirror, the size and the hashes.
  std::string reply(const std::string& mirrorUrl, const std::string& hashBytes) {
    uint64_t size = test::readFile(source).size();
    return test::ReplyBuilder()
        .head("blob-a", "blob-b", static_cast<int64_t>(size), 1)
        .mirror(mirrorUrl, R"({"X-Mirror-Token":"open-sesame"})")
        .hashes(kHashPiece, hashBytes)
        .str();
  }
  int runTask(const std::string& name, std::chrono::seconds limit) {
    EngineManager* manager = EngineManager::getInstance();
    // The link itself is dead: nothing listens on its port.
    int id = manager->addUrlTask("http://" + deadPort.address() + "/payload.bin",
                                 downloads.path(), name, "");
    manager->startTask(id);
    int state = test::waitForTaskEnd(id, limit);
    bool verified = false;
    test::onLoop([&] {
      if (auto* task = static_cast<DownloadTask*>(manager->findTask(id))) verified = task->isVerified();
    });
    lastVerified = verified;
    manager->removeTask(id);
    test::onLoop([] {});
    return state;
  }

  test::TempDir files, downloads;
  test::DeadLoopbackPort deadPort;  // the links' own port
  std::string source, hashes;
  bool lastVerified = false;
};

TEST_F(ResourceServiceDownloadTest, FinishesFromAHeaderProtectedMirrorAndVerifies) {
  test::NginxServer nginx(test::NginxServer::Options(files.path(),
                           "location /protected/ { alias " + files.path() + "/;"
                           " if ($http_x_mirror_token != \"open-sesame\") { return 403; } }"));
  ASSERT_TRUE(nginx.started()) << nginx.errorLog();
  stub().setFallback(test::StubAnswer::empty());
  stub().script({test::StubAnswer::record(reply(nginx.url("/protected/payload.bin"), hashes))});
  ASSERT_EQ(runTask("mirrored.bin", std::chrono::seconds(60)), TASK_STATE_COMPLETE);
  EXPECT_TRUE(lastVerified);
  EXPECT_EQ(test::sha1OfFile(downloads.file("mirrored.bin")), test::sha1OfFile(source));
  std::vector<test::SeenQuery> queries = stub().seen();
  ASSERT_FALSE(queries.empty());
  EXPECT_TRUE(queries.front().wellFormed);
  EXPECT_EQ(queries.front().clientId, "TESTCLIENT000001");
  // The finished file is reported to the service host as re-checked.
  ASSERT_TRUE(test::waitFor([] { return stub().uploadCount() == 1; }));
  EXPECT_EQ(stub().uploads()[0].fields["fname"], "mirrored.bin");
  EXPECT_EQ(stub().uploads()[0].fields["sha1"], test::sha1OfFile(source));
  EXPECT_EQ(stub().uploads()[0].fields["checked"], "1");
}

TEST_F(ResourceServiceDownloadTest, AWrongPieceHashNeverCompletes) {
  test::NginxServer nginx(test::NginxServer::Options(files.path(),
                           "location /protected/ { alias " + files.path() + "/;"
                           " if ($http_x_mirror_token != \"open-sesame\") { return 403; } }"));
  ASSERT_TRUE(nginx.started()) << nginx.errorLog();
  std::string wrong = hashes;
  wrong[9] = static_cast<char>(wrong[9] ^ 0x5A);
  stub().setFallback(test::StubAnswer::empty());
  stub().script({test::StubAnswer::record(reply(nginx.url("/protected/payload.bin"), wrong))});
  // The finished file is checked, the bad hash piece refused, fetched again and
  // refused again; the task never completes meanwhile.
  test::FailedCheckCounter failedChecks;
  std::atomic<int> state{-1};
  EngineManager* manager = EngineManager::getInstance();
  int id = manager->addUrlTask("http://" + deadPort.address() + "/payload.bin",
                               downloads.path(), "wronghash.bin", "");
  manager->startTask(id);
  ASSERT_TRUE(test::waitFor(
      [&] {
        TaskStatus status;
        if (manager->getTaskStatus(id, &status) == 0 && status.state == TASK_STATE_COMPLETE) state = status.state;
        return failedChecks.count() >= 2 || state == TASK_STATE_COMPLETE;
      },
      std::chrono::seconds(60)));
  EXPECT_NE(state.load(), TASK_STATE_COMPLETE);
  bool verified = true;
  test::onLoop([&] {
    if (auto* task = static_cast<DownloadTask*>(manager->findTask(id))) verified = task->isVerified();
  });
  EXPECT_FALSE(verified);
  manager->removeTask(id);
  test::onLoop([] {});
}

TEST_F(ResourceServiceDownloadTest, SourcesWhoseUrlCannotBeUsedAreRejectedAtOnce) {
  // An ftp link is no source itself; the reply names only URLs that no connection
  // can use (another scheme, a port above 65535) and one the reply reader drops (a
  // space). Each is rejected when its connection fails to start, and the task,
  // left without sources, ends.
  std::string plain = test::ReplyBuilder()
                          .head("blob-a", "blob-b", 6000005, 3)
                          .mirror("ftp://127.0.0.1/payload.bin", "{}")
                          .http("http://127.0.0.1:99999/payload.bin")
                          .mirror("no scheme at all", "{}")
                          .str();
  stub().setFallback(test::StubAnswer::empty());
  stub().script({test::StubAnswer::record(plain)});
  EngineManager* manager = EngineManager::getInstance();
  int id = manager->addUrlTask("ftp://127.0.0.1/payload.bin", downloads.path(), "ftp.bin", "");
  manager->startTask(id);
  EXPECT_EQ(test::waitForTaskEnd(id, std::chrono::seconds(20)), TASK_STATE_STOPPED);
  int rejected = 0;
  test::onLoop([&] {
    if (auto* task = static_cast<DownloadTask*>(manager->findTask(id)))
      for (const DownloadResource* source : task->getResources()) rejected += source->rejected ? 1 : 0;
  });
  EXPECT_EQ(rejected, 2);
  manager->removeTask(id);
  test::onLoop([] {});
}

TEST_F(ResourceServiceDownloadTest, AnEmptyReplyLeavesAnFtpLinkFailed) {
  // An ftp link draws only on what the service names; the service has nothing to
  // say, so the task ends as failed instead of running on without a source.
  stub().setFallback(test::StubAnswer::empty());
  EngineManager* manager = EngineManager::getInstance();
  int id = manager->addUrlTask("ftp://" + deadPort.address() + "/nothing.bin",
                               downloads.path(), "nothing.bin", "");
  manager->startTask(id);
  EXPECT_EQ(test::waitForTaskEnd(id, std::chrono::seconds(20)), TASK_STATE_STOPPED);
  manager->removeTask(id);
  test::onLoop([] {});
}

}  // namespace
}  // namespace nimbrel
