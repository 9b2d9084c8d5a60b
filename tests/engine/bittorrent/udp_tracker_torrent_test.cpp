// A torrent finds its seeder through opentracker's UDP side: a libtorrent seeder
// announces itself to opentracker over UDP, and the DHT manager's UDP tracker
// client announces the torrent there and hands the peers to the torrent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "engine/bittorrent/dht_manager.h"
#include "engine/bittorrent/udp_tracker.h"
#include "engine/common/bencode.h"
#include "engine/common/torrent_info.h"
#include "engine/common/utils.h"
#include "tests/engine/bittorrent/torrent_test_helpers.h"
#include "tests/support/line_process.h"

namespace nimbrel {
namespace {

using std::chrono::milliseconds;
using UdpTrackerTorrentTest = test::TorrentPeersTest;

// True once a BEP 15 connect request to 127.0.0.1:port is answered.
bool trackerAnswers(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint8_t connect[16];
  UdpTrackerClient::buildConnect(connect, 99);
  bool answered = false;
  for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
    sendto(fd, connect, sizeof connect, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) == 1) {
      uint8_t reply[64];
      answered = recv(fd, reply, sizeof reply, 0) >= 16;
    }
  }
  close(fd);
  return answered;
}

// opentracker on 127.0.0.1 (TCP and UDP on one free port), whitelisting one hash.
struct Opentracker {
  test::TempDir dir;
  int port = test::freeLoopbackPort();
  std::unique_ptr<test::LineProcess> process;

  explicit Opentracker(const std::string& hash) {
    std::ofstream(dir.file("whitelist.txt")) << hash << "\n";
    std::ofstream(dir.file("opentracker.conf")) << "access.whitelist whitelist.txt\n";
    // It drops to "nobody" inside the folder, which must be able to read it.
    chmod(dir.path().c_str(), 0755);
    chmod(dir.file("whitelist.txt").c_str(), 0644);
    chmod(dir.file("opentracker.conf").c_str(), 0644);
    std::string p = std::to_string(port);
    process = std::make_unique<test::LineProcess>(std::vector<std::string>{
        "/usr/bin/opentracker", "-i", "127.0.0.1", "-p", p, "-P", p, "-f", dir.file("opentracker.conf"), "-d",
        dir.path(), "-u", "nobody"});
  }
};

TEST_F(UdpTrackerTorrentTest, ATorrentDownloadsFromASeederFoundThroughOpentrackerOverUdp) {
  EngineConfig::getInstance()->dhtPort = 0;
  test::MultiFileFixture fixture;
  ASSERT_TRUE(fixture.ok);
  std::string hash = test::infoHashHex(fixture.torrent);
  ASSERT_EQ(hash.size(), 40u);
  Opentracker tracker(hash);
  ASSERT_TRUE(tracker.process->running());
  ASSERT_TRUE(trackerAnswers(tracker.port)) << "opentracker did not answer on UDP port " << tracker.port;

  test::LibtorrentPeer::Options options = test::LibtorrentPeer::seeder(fixture.torrent, fixture.data, "127.0.0.123");
  options.trackers = {"udp://127.0.0.1:" + std::to_string(tracker.port) + "/announce"};
  test::LibtorrentPeer seeder(options);
  ASSERT_TRUE(seeder.waitReady()) << seeder.output();

  test::TempDir downloads;
  int id = addTorrent(fixture.torrent, downloads.path(), {0, 1, 2, 3});
  // One exchange per call, as the torrent's tracker schedule makes them; again
  // while the seeder's own announce may not have reached the tracker yet.
  bool seederListed = false;
  auto deadline = std::chrono::steady_clock::now() + milliseconds(30000);
  while (!seederListed && std::chrono::steady_clock::now() < deadline) {
    test::withTorrent(id, [&](TorrentDownloadTask* task) {
      for (const DownloadResource* r : task->getResources()) seederListed |= r->host == "127.0.0.123";
      if (!seederListed)
        DHTManager::getInstance()->announceToUdpTracker(task, "127.0.0.1", static_cast<uint16_t>(tracker.port));
    });
    if (!seederListed) std::this_thread::sleep_for(milliseconds(500));
  }
  ASSERT_TRUE(seederListed) << seeder.output();
  ASSERT_EQ(test::waitForTorrentEnd(id), TASK_STATE_COMPLETE) << seeder.output();
  EXPECT_TRUE(fixture.matches(downloads.path()));
  // Replies end their exchanges.
  size_t pending = 1;
  ASSERT_TRUE(test::waitFor(
      [&] {
        test::onLoop([&] { pending = DHTManager::getInstance()->trackerClient()->pendingCount(); });
        return pending == 0;
      },
      milliseconds(15000)));
  manager->removeTask(id);
}

}  // namespace
}  // namespace nimbrel
