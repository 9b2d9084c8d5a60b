#pragma once
// Answers that would hold a download for ever or grow its memory without bound:
// endless header lines, one endless header line, a body cut short on a connection
// that stays open, a head or body dripped a byte at a time, and bytes past the
// answer's length. Each is cut off, its pieces go back to the picker, and the
// download finishes from the answers that follow. Run over http and over https by
// two test programs (each within its time budget under the sanitizers).
#include <gtest/gtest.h>

#include <chrono>

#include "engine/common/engine_config.h"
#include "engine/download/base_peer_connection.h"
#include "tests/engine/download/faulty_file_server.h"
#include "tests/engine/download/fixture_source.h"
#include "tests/engine/download/http_test_helpers.h"
#include "tests/support/nginx_server.h"

namespace nimbrel::test {

class HostileAnswers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys = new TempDir();
    certificates = new TestCertificates(keys->path());
    EngineConfig* config = EngineConfig::getInstance();
    config->extraCaFile = certificates->caFile;
    config->httpTimeoutMs = 1000;  // no byte for this long ends a request
    // A second of the connection timers lasts 10 ms: waits and request time-outs.
    onLoop([] {
      BasePeerConnection::setTimersFactory([](BasePeerConnection* owner) {
        return makeEventConnectionTimers(EngineManager::getInstance()->getLocalServer()->getEventBase(), owner,
                                         10000);
      });
    });
  }
  static void TearDownTestSuite() {
    onLoop([] { BasePeerConnection::setTimersFactory(nullptr); });
    EngineConfig* config = EngineConfig::getInstance();
    config->extraCaFile.clear();
    config->httpTimeoutMs = 30000;
    delete certificates;
    delete keys;
  }

  // Downloads a file from a stand-in that answers with fault twice after the probe.
  void run(Fault fault, bool https) {
    ASSERT_TRUE(certificates->ok);
    StandInServer::Tls tls{certificates->certificateFile, certificates->keyFile};
    TempDir files;
    // Two groups: the probe takes the first, one range request the second. The
    // second holds more than 128 pieces, so no other connection takes them (no end
    // game) until the hostile answer is cut off.
    std::string content = readFile(writeRandomFile(files.file("f.bin"), 6 * 1048576 + 321, 9));
    auto log = std::make_shared<FaultLog>();
    FaultPlan plan;
    plan.fault = fault;
    plan.count = 2;
    StandInServer server(faultyFileServer(content, plan, log), https ? &tls : nullptr);
    TempDir folder;
    TaskStatus result = downloadUrl(server.url("/f.bin"), folder.path(), "f.bin", std::chrono::seconds(90));
    ASSERT_EQ(result.state, TASK_STATE_COMPLETE);
    EXPECT_EQ(readFile(folder.file("f.bin")), content);
    // Bytes past the length follow a whole answer, which is used: one may be enough.
    if (fault == Fault::kPastLength)
      EXPECT_GE(log->faultyAnswers.load(), 1);
    else
      EXPECT_EQ(log->faultyAnswers.load(), 2);
    // Each was ended by the client hanging up.
    EXPECT_TRUE(waitFor([&] { return log->hangUps.load() == log->faultyAnswers.load(); }, std::chrono::seconds(10)));
  }

  static TempDir* keys;
  static TestCertificates* certificates;
};
inline TempDir* HostileAnswers::keys = nullptr;
inline TestCertificates* HostileAnswers::certificates = nullptr;

// The tests of one protocol.
#define NIMBREL_HOSTILE_ANSWER_TESTS(Suite, https)                                                     \
  TEST_F(Suite, EndlessHeaderLines) { run(Fault::kEndlessHeaderLines, https); }                       \
  TEST_F(Suite, OneEndlessHeaderLine) { run(Fault::kEndlessHeaderLine, https); }                      \
  TEST_F(Suite, BodyCutShortOnAConnectionKeptOpen) { run(Fault::kCutBodyKeepOpen, https); }           \
  TEST_F(Suite, HeadDrippedAByteAtATime) { run(Fault::kDripHead, https); }                            \
  TEST_F(Suite, BodyDrippedAByteAtATime) { run(Fault::kDripBody, https); }                            \
  TEST_F(Suite, BytesPastTheLength) { run(Fault::kPastLength, https); }

}  // namespace nimbrel::test
