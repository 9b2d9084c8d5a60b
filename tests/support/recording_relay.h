#pragma once
// A TCP relay on a free loopback port in front of a local HTTP server, recording
// the head of every request that passes through it, so a test can see what a
// client (a video player, say) asked for. The Host header is rewritten to the
// server's own address; everything else passes unchanged, both ways. Stopped when
// the object goes away.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::test {

class RecordingRelay {
 public:
  struct Request {
    std::string line;   // "GET /play?... HTTP/1.1"
    std::string range;  // the Range header's value; empty when there was none
  };

  explicit RecordingRelay(int serverPort);
  ~RecordingRelay();
  RecordingRelay(const RecordingRelay&) = delete;
  RecordingRelay& operator=(const RecordingRelay&) = delete;

  bool started() const { return listener >= 0; }
  int port() const { return listenPort; }
  // The requests seen so far, in arrival order.
  std::vector<Request> requests();

 private:
  void run();

  int serverPort;
  int listener = -1;
  int listenPort = 0;
  int stopPipe[2] = {-1, -1};
  std::mutex mutex;
  std::vector<Request> seen;  // guarded by mutex
  std::thread worker;
};

}  // namespace nimbrel::test
