// Peers from an HTTP tracker: a torrent whose only tracker is a local opentracker
// downloads from a libtorrent seeder that announced there, and the tracker has
// seen our announce.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <sstream>

#include "engine/bittorrent/http_tracker.h"
#include "engine/common/bencode.h"
#include "engine/common/torrent_info.h"
#include "engine/download/download_resource.h"
#include "tests/engine/bittorrent/torrent_test_helpers.h"
#include "tests/engine/download/hostile_service.h"
#include "tests/support/memory_watch.h"
#include "tests/support/open_tracker.h"
#include "tests/support/recording_relay.h"

namespace nimbrel {
namespace {

BValue readTorrent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  BValue root;
  in >> root;
  return root;
}

// A copy of the torrent at from whose only trackers are urls, one tier each.
void withAnnounceList(const std::string& from, const std::string& to, const std::vector<std::string>& urls) {
  BValue root = readTorrent(from);
  BDict dict = root.getDict();
  dict.erase("announce");
  BList tiers;
  for (const std::string& url : urls) tiers.push_back(BValue::fromList({BValue::fromString(url)}));
  dict["announce-list"] = BValue::fromList(tiers);
  std::ofstream(to, std::ios::binary) << BValue::fromDict(dict).encode();
}
void withAnnounceList(const std::string& from, const std::string& to, const std::string& url) {
  withAnnounceList(from, to, std::vector<std::string>{url});
}

// A copy of the torrent at from whose only tracker is url, as its "announce" key.
void withSingleAnnounce(const std::string& from, const std::string& to, const std::string& url) {
  BValue root = readTorrent(from);
  BDict dict = root.getDict();
  dict.erase("announce-list");
  dict["announce"] = BValue::fromString(url);
  std::ofstream(to, std::ios::binary) << BValue::fromDict(dict).encode();
}

std::string binaryInfoHash(const std::string& torrent) {
  TorrentInfo info(readTorrent(torrent));
  std::string bytes;
  for (size_t i = 0; i + 1 < info.infoHash.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(info.infoHash.substr(i, 2), nullptr, 16)));
  return bytes;
}

class TorrentTrackerTest : public test::TorrentPeersTest {};

TEST_F(TorrentTrackerTest, ASeederFoundThroughTheTrackerDeliversTheTorrent) {
  test::MultiFileFixture fixture;
  ASSERT_TRUE(fixture.ok);
  const std::string hash = binaryInfoHash(fixture.torrent);
  ASSERT_EQ(hash.size(), 20u);
  test::OpenTracker tracker({hash});
  ASSERT_TRUE(tracker.waitReady());
  // Our announces pass a recording relay on their way to the tracker.
  test::RecordingRelay relay(tracker.port());
  ASSERT_TRUE(relay.started());

  test::LibtorrentPeer::Options seed = test::LibtorrentPeer::seeder(fixture.torrent, fixture.data, "127.0.0.2");
  seed.trackers = {tracker.announceUrl()};
  test::LibtorrentPeer seeder(seed);
  ASSERT_TRUE(seeder.waitReady()) << seeder.output();
  ASSERT_TRUE(test::waitFor(
      [&] {
        for (const auto& peer : tracker.look(hash).peers)
          if (peer.first == "127.0.0.2" && peer.second == seeder.port()) return true;
        return false;
      },
      std::chrono::seconds(30)))
      << "the seeder never reached the tracker\n"
      << seeder.output();

  std::string torrent = fixture.dir.file("tracked.torrent");
  withAnnounceList(fixture.torrent, torrent, "http://127.0.0.1:" + std::to_string(relay.port()) + "/announce");
  test::TempDir downloads;
  int id = addTorrent(torrent, downloads.path(), {0, 1, 2, 3});
  ASSERT_EQ(test::waitForTorrentEnd(id), TASK_STATE_COMPLETE) << seeder.output();
  EXPECT_TRUE(fixture.matches(downloads.path()));

  // The first announce, as the tracker received it.
  auto requests = relay.requests();
  ASSERT_FALSE(requests.empty());
  const std::string& line = requests.front().line;
  int port = test::listenerPort();
  std::string expected = "GET /announce?info_hash=" + url_escape_hash(reinterpret_cast<const uint8_t*>(hash.data())) +
                         "&peer_id=-TR300%5A-";
  EXPECT_EQ(line.rfind(expected, 0), 0u) << line;
  EXPECT_NE(line.find("%00&port=" + std::to_string(port) + "&uploaded=0&downloaded=0&left=400001&event=started"
                      "&key=0&compact=1&numwant=200 HTTP/1.1"),
            std::string::npos)
      << line;
  // The tracker lists us (from the relay's 127.0.0.1, at our listener's port), and
  // the list it handed back never made us connect to ourselves.
  bool listed = false;
  for (const auto& peer : tracker.look(hash).peers) listed |= peer.first == "127.0.0.1" && peer.second == port;
  EXPECT_TRUE(listed);
  test::withTorrent(id, [&](TorrentDownloadTask* task) {
    EXPECT_FALSE(task->getTrackers().empty());
    for (const DownloadResource* resource : task->getResources())
      EXPECT_FALSE(resource->port == port && resource->host.rfind("127.", 0) == 0) << resource->host;
  });
  manager->removeTask(id);
  test::onLoop([] {});

  // The same torrent with the tracker as its single "announce" URL (no
  // announce-list), as most single-tracker and private torrents are made.
  std::string single = fixture.dir.file("single.torrent");
  withSingleAnnounce(fixture.torrent, single, tracker.announceUrl());
  test::TempDir again;
  int second = addTorrent(single, again.path(), {0, 1, 2, 3});
  test::withTorrent(second, [&](TorrentDownloadTask* task) {
    EXPECT_EQ(task->getTrackers(), std::vector<std::string>{tracker.announceUrl()});
  });
  ASSERT_EQ(test::waitForTorrentEnd(second), TASK_STATE_COMPLETE) << seeder.output();
  EXPECT_TRUE(fixture.matches(again.path()));
  manager->removeTask(second);
}

// A tracker that answers every announce with the same body, on 127.0.0.1 and a
// free port; it counts the announces it answered.
class StandInTracker {
 public:
  explicit StandInTracker(std::string body) : body(std::move(body)) {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 8) != 0) return;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    worker = std::thread([this] { run(); });
  }
  ~StandInTracker() {
    stopping = true;
    ::shutdown(listener, SHUT_RDWR);
    if (worker.joinable()) worker.join();
    ::close(listener);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/announce"; }
  int answered() const { return answers.load(); }

 private:
  void run() {
    while (!stopping) {
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      std::string head;
      char buffer[4096];
      ssize_t got;
      while (head.find("\r\n\r\n") == std::string::npos && (got = recv(fd, buffer, sizeof buffer, 0)) > 0)
        head.append(buffer, static_cast<size_t>(got));
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
      (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(fd);
      answers += 1;
    }
  }

  std::string body;
  int listener = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> answers{0};
  std::thread worker;
};

TEST_F(TorrentTrackerTest, AHostileReplyAddsNoMoreThanItsBound) {
  // 5,000 peers in "peers" and 1,000 in "peers6".
  std::string peers, peers6;
  for (int i = 0; i < 5000; ++i)
    peers += std::string("\x7F\x01", 2) + static_cast<char>(i >> 8) + static_cast<char>(i & 0xFF) + "\x1B\x58";
  for (int i = 0; i < 1000; ++i) peers6 += std::string(15, '\x20') + static_cast<char>(i & 0xFF) + "\x1B\x58";
  BDict reply;
  reply["peers"] = BValue::fromString(peers);
  reply["peers6"] = BValue::fromString(peers6);
  StandInTracker tracker(BValue::fromDict(reply).encode());

  test::TempDir folder;
  std::string torrent = folder.file("hostile.torrent");
  withAnnounceList(test::writeNamedMetainfo(folder, "hostile"), torrent, tracker.url());
  int id = addTorrent(torrent, folder.file("save"), {0});
  size_t count = 0;
  ASSERT_TRUE(test::waitFor([&] {
    test::withTorrent(id, [&](TorrentDownloadTask* task) { count = task->getResources().size(); });
    return count > 0;
  }));
  EXPECT_EQ(count, kMaxPeersPerTrackerReply);
  manager->removeTask(id);
}

// A tracker whose reply never ends, has too long a head or drips its body is given
// up within the announce's deadline, with the memory bounded and no peer taken from
// it; the torrent's other tracker still brings its peers.
TEST_F(TorrentTrackerTest, HostileRepliesAreCutAndTheOtherTrackerStillAnswers) {
  BDict good;
  good["peers"] = BValue::fromString(std::string("\x7F\x00\x00\x07\x1A\xE1", 6));  // 127.0.0.7:6881
  StandInTracker healthy(BValue::fromDict(good).encode());
  BDict bad;
  bad["peers"] = BValue::fromString(std::string("\x7F\x00\x00\x09\x1E\x61", 6));  // 127.0.0.9:7777
  // The drip (a byte every 0.5 s) never leaves the connection idle this long.
  TorrentDownloadTask::setAnnounceDeadline(1500 * 1000);
  for (test::ServiceFault fault : test::kEveryServiceFault) {
    SCOPED_TRACE(test::faultName(fault));
    test::HostileService hostile(fault, BValue::fromDict(bad).encode());
    test::TempDir folder;
    std::string torrent = folder.file("hostile.torrent");
    withAnnounceList(test::writeNamedMetainfo(folder, "hostile"), torrent, {hostile.url("/announce"), healthy.url()});
    test::MemoryWatch memory;
    int id = addTorrent(torrent, folder.file("save"), {0});
    size_t inFlight = 1;
    bool healthyPeer = false, hostilePeer = false;
    (void)test::waitFor(
        [&] {
          if (memory.overLimit()) return true;
          test::withTorrent(id, [&](TorrentDownloadTask* task) {
            inFlight = task->trackerRequestsInFlight();
            for (const DownloadResource* resource : task->getResources()) {
              healthyPeer |= resource->host == "127.0.0.7";
              hostilePeer |= resource->host == "127.0.0.9";
            }
          });
          return hostile.requests() >= 1 && inFlight == 0 && healthyPeer;
        },
        std::chrono::seconds(8));
    EXPECT_LT(memory.growth(), test::MemoryWatch::kHostileLimitBytes);
    manager->removeTask(id);  // stops an announce still running
    test::onLoop([] {});
    EXPECT_EQ(inFlight, 0u);
    EXPECT_TRUE(healthyPeer);
    EXPECT_FALSE(hostilePeer);
    EXPECT_EQ(hostile.requests(), 1u);
    EXPECT_TRUE(test::waitFor([&] { return hostile.hangUps() == 1; }, std::chrono::seconds(5)));
  }
  TorrentDownloadTask::setAnnounceDeadline(0);
}

}  // namespace
}  // namespace nimbrel
