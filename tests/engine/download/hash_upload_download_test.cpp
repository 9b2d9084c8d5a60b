// Finished downloads report their identity to the stand-in resource service, one
// report per download; with no service host nothing is reported.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "engine/common/engine_config.h"
#include "engine/download/engine_manager.h"
#include "engine/download/hash_upload.h"
#include "tests/engine/download/fixture_source.h"
#include "tests/engine/download/resource_service_stub.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_support.h"
#include "tests/support/torrent_builder.h"

namespace nimbrel {
namespace {

class HashUploadDownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static test::TempDir data;
    EngineConfig* config = EngineConfig::getInstance();
    config->setDataDir(data.path());
    config->setClientId("UPLOADCLIENT0001");
    config->localServerPort = test::freeLoopbackPort();
  }

  void SetUp() override {
    NginxServer::Options options;
    options.root = served.path();
    nginx = std::make_unique<test::NginxServer>(options);
    ASSERT_TRUE(nginx->started()) << nginx->errorLog();
  }

  static void setServiceHost(const std::string& host) {
    // Engine settings are read on the loop thread.
    test::onLoop([&] { EngineConfig::getInstance()->btServiceHost = host; });
  }

  // Downloads a file of size random bytes; returns its content once complete and
  // the task's stop has run.
  std::string download(const std::string& name, uint64_t size) {
    const std::string content = test::readFile(test::writeRandomFile(served.file(name), size, 31));
    EngineManager* manager = EngineManager::getInstance();
    int id = manager->addUrlTask(nginx->url("/" + name), downloads.path(), name, "");
    manager->startTask(id);
    EXPECT_EQ(test::waitForTaskEnd(id), TASK_STATE_COMPLETE) << name;
    manager->removeTask(id);
    test::onLoop([] {});
    EXPECT_EQ(test::readFile(downloads.file(name)), content);
    return content;
  }

  using NginxServer = test::NginxServer;
  test::TempDir served, downloads;
  std::unique_ptr<test::NginxServer> nginx;
  // Last, so that it stops first: its loop closes connections the engine opened.
  test::ResourceServiceStub stub{"0123456789abcdef", 1};
};

TEST_F(HashUploadDownloadTest, EveryFinishedDownloadReportsOnceWithItsHashes) {
  setServiceHost("127.0.0.1:" + std::to_string(stub.port(0)));
  struct Case {
    const char* name;
    uint64_t size;
  } cases[] = {{"three-hundred.bin", 300 * 1024}, {"one.bin", 1}};
  size_t reports = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = download(c.name, c.size);
    reports += 1;
    ASSERT_TRUE(test::waitFor([&] { return stub.uploadCount() == reports; }));
    test::SeenUpload upload = stub.uploads().back();
    const std::string sha1 = test::digestHex(EVP_sha1(), content), md5 = test::digestHex(EVP_md5(), content);
    const bool big = c.size >= kHeadMd5Bytes;
    EXPECT_EQ(upload.fields,
              (std::map<std::string, std::string>{
                  {"cover", "true"},
                  {"link", nginx->url(std::string("/") + c.name)},
                  {"fname", c.name},
                  {"fsize", std::to_string(c.size)},
                  {"sha1", sha1},
                  {"qsha1", big ? test::digestHex(EVP_sha1(), content.substr(0, 131072)) : sha1},
                  {"md5", md5},
                  {"qmd5", big ? test::digestHex(EVP_md5(), content.substr(0, 262144)) : md5},
                  {"checked", "0"}}));
  }
  ASSERT_TRUE(test::waitFor([] { return HashUploader::instance().runningCount() == 0; }));
  EXPECT_EQ(stub.uploadCount(), 2u);
}

TEST_F(HashUploadDownloadTest, WithoutServiceHostNothingIsReported) {
  setServiceHost("");
  const uint64_t started = HashUploader::instance().startedCount();
  download("quiet.bin", 5000);
  // The task's stop, which decides about the report, has run.
  EXPECT_EQ(HashUploader::instance().startedCount(), started);
  EXPECT_EQ(stub.uploadCount(), 0u);
}

}  // namespace
}  // namespace nimbrel
