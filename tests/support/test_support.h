#pragma once
// Helpers shared by the tests: temporary folders, free loopback ports, files of
// known random bytes, and waiting for a condition.
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace nimbrel::test {

// A fresh folder under the system's temporary folder, removed with its contents
// when the object goes away (unless NIMBREL_KEEP_TEST_FILES is set).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return folder; }
  std::string file(const std::string& name) const { return folder + "/" + name; }

 private:
  std::string folder;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();

// A TCP port on 127.0.0.1 where nothing listens, for as long as this lives: its
// socket is bound, never listening, so a connection to it is refused and no other
// server (of this test or of one running beside it) can take the port and answer
// what was sent to a dead address.
class DeadLoopbackPort {
 public:
  DeadLoopbackPort();
  ~DeadLoopbackPort();
  DeadLoopbackPort(const DeadLoopbackPort&) = delete;
  DeadLoopbackPort& operator=(const DeadLoopbackPort&) = delete;
  int port() const { return number; }
  // "127.0.0.1:port"
  std::string address() const;

 private:
  int fd = -1;
  int number = 0;
};

// Writes size bytes drawn from a generator seeded with seed; returns the path.
std::string writeRandomFile(const std::string& path, uint64_t size, uint32_t seed);
// Whole file contents; empty when it cannot be read.
std::string readFile(const std::string& path);
// Names in a folder ("." and ".." left out); empty when it cannot be read.
std::set<std::string> folderEntries(const std::string& folder);
// Upper-case hex SHA-1 of a file, through the openssl command; empty on failure.
std::string sha1OfFile(const std::string& path);

// Polls condition every few milliseconds until it holds or timeout passes.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The repository's top folder.
std::string sourceDir();

// The engine's command-line driver (nimbrel-fetch) in the build tree beside the
// test programs, or the one NIMBREL_FETCH names.
std::string fetchProgram();

// How a run of the engine's driver ended: its wait status and the last line it printed.
struct FetchRun {
  int status = -1;
  std::string last;
};
// Runs the driver with arguments (shell words, quoted by the caller) and waits for it.
FetchRun runFetch(const std::string& arguments);

}  // namespace nimbrel::test
