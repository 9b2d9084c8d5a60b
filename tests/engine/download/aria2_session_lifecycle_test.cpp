// The life of an aria2 session: shutdown and a later session resuming, verified
// https servers, one session per process. Each test builds its own bridge.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/stat.h>

#include "engine/common/engine_config.h"
#include "engine/download/aria2_session_manager.h"
#include "tests/engine/download/aria2_bridge_fixture.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

using test::Aria2TestServer;
using test::MiB;
using namespace std::chrono_literals;

using Aria2SessionLifecycleTest = test::Aria2BridgeTest;

// Takes real sessions through shutdown and resumption, certificate checks, and a second bridge
// competing for the single session. The resumption test stops a partly finished download, checks
// that the ended bridge refuses further work, destroys it, and lets a new bridge continue from the
// partial file and its .aria2 control file. Destroying the first bridge before building the second
// is essential, since two sessions cannot exist at once. The other tests judge downloads by their
// end state and, where content matters, by comparing bytes with the source.
TEST_F(Aria2SessionLifecycleTest, ShutdownEndsEveryOperationAndALaterSessionResumes) {
  const uint64_t size = 8 * MiB;
  const std::string source = server.write("resume.bin", size, 46);
  auto first = std::make_unique<Aria2SessionManager>();
  uint64_t gid = add(*first, server.url("slow", "resume.bin"), "resume.bin");
  ASSERT_NE(gid, Aria2SessionManager::kNoGid);
  // Enough has to be on disk for resuming to show. With 2 of 8 MiB done, about 6 remain, and the 7
  // MiB limit at the end leaves one for pieces fetched twice.
  ASSERT_TRUE(test::waitFor([&] { return statusOf(*first, gid).completedLength >= 2 * MiB; }));

  // The return value tells whether a shutdown had already been requested: false for the call that
  // starts it, true for a repeat.
  EXPECT_FALSE(first->requestShutdown());
  EXPECT_TRUE(first->requestShutdown());
  TaskStatus untouched;
  EXPECT_EQ(first->getStatus(gid, &untouched), -1);
  EXPECT_TRUE(first->getDownloadedRanges(gid).empty());
  EXPECT_EQ(first->pauseDownload(gid), -1);
  EXPECT_EQ(first->removeDownload(gid), -1);
  EXPECT_EQ(add(*first, server.url("files", "resume.bin"), "other.bin"), Aria2SessionManager::kNoGid);
  first.reset();  // joins the session thread
  struct stat info {};
  EXPECT_EQ(stat(out.file("resume.bin.aria2").c_str(), &info), 0) << "the library saved no control file";

  // A new session picks the partial file up where the first one stopped.
  Aria2SessionManager second;
  // Folder and name must match the first download, or the partial file would not be found. The
  // different URL prefix keeps the first session's traffic out of the byte count checked below.
  gid = add(second, server.url("files", "resume.bin"), "resume.bin");
  ASSERT_NE(gid, Aria2SessionManager::kNoGid);
  ASSERT_EQ(waitEnd(second, gid).state, TASK_STATE_COMPLETE);
  EXPECT_TRUE(test::readFile(out.file("resume.bin")) == test::readFile(source)) << "downloaded bytes differ";
  // The server's count may trail the client's completion, so the test waits for it to appear
  // before comparing.
  ASSERT_TRUE(test::waitFor([&] { return server.bytesServedFor("files", "resume.bin") > 0; }));
  // Pieces in flight at the shutdown may be fetched again; the rest is kept.
  EXPECT_LE(server.bytesServedFor("files", "resume.bin"), size - MiB)
      << "the second session fetched the whole file again";
}

// Three servers offer the same file and differ only in their certificate. Completion needs both a
// chain to the configured CA and a matching host; failing either one must stop the download.
TEST_F(Aria2SessionLifecycleTest, HttpsServersAreVerified) {
  test::TempDir certificates;
  test::TestCertificates made(certificates.path());
  ASSERT_TRUE(made.ok) << "openssl could not make the test certificates";
  const std::string source = server.write("secure.bin", MiB + 1, 48);
  struct Case {
    const char* name;
    std::string certificate, key;
    int state;
  } cases[] = {
      {"signed by the trusted CA", made.certificateFile, made.keyFile, TASK_STATE_COMPLETE},
      {"self-signed", made.untrustedCertificateFile, made.untrustedKeyFile, TASK_STATE_STOPPED},
      {"for another host", made.wrongHostCertificateFile, made.wrongHostKeyFile, TASK_STATE_STOPPED},
  };
  EngineConfig::getInstance()->extraCaFile = made.caFile;  // read when the session is created
  Aria2SessionManager bridge;
  EngineConfig::getInstance()->extraCaFile.clear();
  std::vector<std::unique_ptr<test::NginxServer>> servers;
  std::vector<uint64_t> gids;
  for (const auto& c : cases) {
    test::NginxServer::Options tls;
    // The folder part of the written file's path, so that each server finds secure.bin directly
    // under its root.
    tls.root = source.substr(0, source.rfind('/'));
    tls.tls = true;
    tls.certificateFile = c.certificate;
    tls.keyFile = c.key;
    // Kept in a vector that outlives the loop, because the downloads are still running when the
    // next server starts.
    servers.push_back(std::make_unique<test::NginxServer>(tls));
    ASSERT_TRUE(servers.back()->started()) << servers.back()->errorLog();
    // The size is read before the new gid is appended, so the names run secure0.bin, secure1.bin
    // and so on, matching the index used in the checking loop.
    gids.push_back(add(bridge, servers.back()->url("/secure.bin"), "secure" + std::to_string(gids.size()) + ".bin"));
    ASSERT_NE(gids.back(), Aria2SessionManager::kNoGid);
  }
  for (size_t i = 0; i < gids.size(); ++i) {
    EXPECT_EQ(waitEnd(bridge, gids[i], 15s).state, cases[i].state) << cases[i].name;
    if (cases[i].state == TASK_STATE_COMPLETE) {
      EXPECT_TRUE(test::readFile(out.file("secure" + std::to_string(i) + ".bin")) == test::readFile(source))
          << "downloaded bytes differ";
    }
  }
}

TEST_F(Aria2SessionLifecycleTest, OnlyOneSessionAtATime) {
  server.write("one.bin", 1000, 47);
  Aria2SessionManager first;
  // The first bridge must hold the session before the second is built, or the second could win it.
  ASSERT_TRUE(test::waitFor([&] { return first.isReady(); }));
  {
    // Added before the second bridge knows it has no session, or after: either way
    // the download is refused or reads as failed, never as running.
    Aria2SessionManager second;
    uint64_t early = add(second, server.url("files", "one.bin"), "early.bin");
    ASSERT_TRUE(test::waitFor([&] { return second.isReady(); }));
    // Ready means the attempt to create a session has finished, not that it succeeded: this bridge
    // is ready and yet not running.
    EXPECT_FALSE(second.isRunning());
    if (early != Aria2SessionManager::kNoGid) {
      EXPECT_EQ(statusOf(second, early).state, TASK_STATE_STOPPED);
      EXPECT_EQ(second.removeDownload(early), -1);
      TaskStatus status;
      EXPECT_EQ(second.getStatus(early, &status), -1);  // forgotten
    }
    EXPECT_EQ(add(second, server.url("files", "one.bin"), "one.bin"), Aria2SessionManager::kNoGid);
  }
  // The second bridge is gone by now. A fresh download here shows that its destruction did not
  // take the first one's session down with it.
  uint64_t gid = add(first, server.url("files", "one.bin"), "one.bin");
  ASSERT_NE(gid, Aria2SessionManager::kNoGid);
  EXPECT_EQ(waitEnd(first, gid).state, TASK_STATE_COMPLETE);
}

}  // namespace
}  // namespace nimbrel
