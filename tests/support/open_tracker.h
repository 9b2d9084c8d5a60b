#pragma once
// opentracker (Debian) as a test's HTTP tracker on 127.0.0.1 and a free port, with
// an access whitelist of the tests' info-hashes. It drops its privileges to
// "nobody" (it refuses to run as root), so its folder is world-readable. Stopped
// when the object goes away.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/line_process.h"
#include "tests/support/test_support.h"

namespace nimbrel::test {

class OpenTracker {
 public:
  // infoHashes: 20-byte binary info-hashes the tracker accepts.
  explicit OpenTracker(const std::vector<std::string>& infoHashes);

  // Waits until it accepts connections; false when it did not come up.
  bool waitReady(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  int port() const { return listenPort; }
  std::string announceUrl() const { return "http://127.0.0.1:" + std::to_string(listenPort) + "/announce"; }

  // What the tracker tells a peer announcing infoHash (left = 1, port 1) now.
  struct View {
    int status = 0;
    int complete = -1;
    int incomplete = -1;
    std::vector<std::pair<std::string, int>> peers;  // "a.b.c.d", port
  };
  View look(const std::string& infoHash) const;

 private:
  TempDir folder;
  int listenPort = 0;
  std::unique_ptr<LineProcess> child;
};

}  // namespace nimbrel::test
