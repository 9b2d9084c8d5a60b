// nimbrel-fetch beside a peer that misbehaves one way (lying, silent, dripping,
// flapping, rejecting) and a real libtorrent seeder: every download completes with
// the right bytes, and the hostile peer costs little memory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/common/utils.h"
#include "tests/engine/bittorrent/hostile_peer.h"
#include "tests/engine/bittorrent/torrent_test_helpers.h"
#include "tests/support/memory_watch.h"

extern char** environ;

namespace nimbrel {
namespace {

using test::fetchProgram;

struct FetchRun {
  int exitStatus = -1;
  long peakKib = 0;  // the driver's peak resident memory
};

// Runs the driver on torrent into folder with the given peers; waits for it.
FetchRun fetch(const std::string& torrent, const std::string& folder, const std::vector<std::string>& peers,
          int timeoutSeconds) {
  std::vector<std::string> arguments = {fetchProgram(), "--timeout", std::to_string(timeoutSeconds)};
  for (const std::string& peer : peers) {
    arguments.push_back("--peer");
    arguments.push_back(peer);
  }
  arguments.push_back(torrent);
  arguments.push_back(folder);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(&argument[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  setenv("NIMBREL_LISTEN_PORT", "0", 1);
  FetchRun run;
  pid_t child = 0;
  if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0) return run;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return run;
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.peakKib = usage.ru_maxrss;
  return run;
}

// An 8 MiB file in two pieces of 4 MiB, and two libtorrent seeders of it: one at
// full speed and one held to 3 MB/s. Started once for the whole program.
struct Swarm {
  test::SingleFileFixture fixture{8 * 1024 * 1024, 22};
  std::string content;
  uint8_t infoHash[20] = {};
  std::unique_ptr<test::LibtorrentPeer> healthy;
  std::unique_ptr<test::LibtorrentPeer> slow;
  long idleKib = 0;  // peak memory of a run with the healthy seeder alone

  bool start() {
    if (!fixture.ok) return false;
    content = test::readFile(fixture.file);
    std::string hex = test::infoHashHex(fixture.torrent);
    if (!hex_decode(infoHash, hex.c_str(), 40)) return false;
    healthy = std::make_unique<test::LibtorrentPeer>(
        test::LibtorrentPeer::seeder(fixture.torrent, fixture.data, "127.0.0.2"));
    test::LibtorrentPeer::Options options = test::LibtorrentPeer::seeder(fixture.torrent, fixture.data, "127.0.0.3");
    options.uploadLimit = 3 * 1000 * 1000;
    slow = std::make_unique<test::LibtorrentPeer>(options);
    return healthy->waitReady() && slow->waitReady();
  }
  std::string peer(const test::LibtorrentPeer& seeder) const { return seeder.host() + ":" + std::to_string(seeder.port()); }
};

class TorrentHostilePeersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    swarm = new Swarm();
    ASSERT_TRUE(swarm->start()) << "the seeders did not start";
    test::TempDir out;
    FetchRun idle = fetch(swarm->fixture.torrent, out.path(), {swarm->peer(*swarm->healthy)}, 60);
    ASSERT_EQ(idle.exitStatus, 0);
    swarm->idleKib = idle.peakKib;
  }
  static void TearDownTestSuite() {
    delete swarm;
    swarm = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(access(fetchProgram().c_str(), X_OK), 0) << fetchProgram() << " is not built";
    ASSERT_TRUE(swarm && swarm->idleKib > 0);
  }

  static Swarm* swarm;
};

Swarm* TorrentHostilePeersTest::swarm = nullptr;

TEST_F(TorrentHostilePeersTest, EachHostilePeerBesideASeederCostsLittleAndTheDownloadCompletes) {
  struct Case {
    const char* name;
    test::HostilePeer::Mode mode;
    // The honest seeder is the one held to 3 MB/s: the download then lasts long
    // enough for the hostile peer to be asked, however late its handshake ends
    // on a loaded machine (the full-speed seeder could deliver all first).
    bool slowSeeder;
  } cases[] = {
      {"lying", test::HostilePeer::LYING, true},
      {"silent after unchoke", test::HostilePeer::SILENT, true},
      {"1 KiB/s", test::HostilePeer::DRIP, true},
      {"unchoke/choke flooder", test::HostilePeer::FLAPPING, false},
      {"rejecting", test::HostilePeer::REJECTING, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::HostilePeer::Options options;
    options.mode = c.mode;
    options.content = swarm->content;
    options.pieceLength = 4 << 20;
    options.pieceCount = 2;
    options.infoHash = swarm->infoHash;
    test::HostilePeer hostile(options);
    ASSERT_TRUE(hostile.listening());
    test::TempDir out;
    const test::LibtorrentPeer& seeder = c.slowSeeder ? *swarm->slow : *swarm->healthy;
    FetchRun run = fetch(swarm->fixture.torrent, out.path(),
                    {options.host + ":" + std::to_string(hostile.port()), swarm->peer(seeder)}, 60);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(test::sha1OfFile(out.file("file.bin")), test::sha1OfFile(swarm->fixture.file));
    if (test::kMeasuresMemory) {
      EXPECT_LE(run.peakKib, swarm->idleKib + 64 * 1024) << "idle " << swarm->idleKib << " KiB";
    }
    if (c.mode != test::HostilePeer::FLAPPING) {
      EXPECT_GT(hostile.requestsSeen(), 0);  // it was asked
    }
  }
}

}  // namespace
}  // namespace nimbrel
