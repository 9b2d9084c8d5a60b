#pragma once
// A test fixture for the aria2 bridge: nginx with the aria2 test locations, an
// output folder, and helpers that add a download the way the download service does
// and wait for its end.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "engine/download/aria2_session_manager.h"
#include "tests/engine/download/aria2_test_server.h"
#include "tests/support/test_support.h"

namespace nimbrel::test {

constexpr uint64_t MiB = 1048576;
// What the download service passes for every cloud file.
const std::map<std::string, std::string> kServiceOptions = {{"min-split-size", "128K"}};
constexpr int kServiceConnections = 128;

class Aria2BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.started()) << server.errorLog(); }

  uint64_t add(Aria2SessionManager& bridge, const std::string& url, const std::string& name,
               const std::map<std::string, std::string>& headers = {}, int connections = kServiceConnections) {
    return bridge.addDownload({url}, out.path(), name, headers, kServiceOptions, connections);
  }

  static TaskStatus statusOf(Aria2SessionManager& bridge, uint64_t gid) {
    TaskStatus status;
    status.state = -1;
    (void)bridge.getStatus(gid, &status);
    return status;
  }

  // Waits until the download ends (state 2 or 3); returns the last status.
  static TaskStatus waitEnd(Aria2SessionManager& bridge, uint64_t gid, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    TaskStatus status;
    waitFor([&] {
      status = statusOf(bridge, gid);
      return status.state == TASK_STATE_COMPLETE || status.state == TASK_STATE_STOPPED;
    }, timeout);
    return status;
  }

  Aria2TestServer server;
  TempDir out;
};

}  // namespace nimbrel::test
