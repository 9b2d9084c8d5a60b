// Peers from an HTTP tracker: a torrent whose only tracker is a local opentracker
// downloads from a libtorrent seeder that announced there, and the tracker has
// seen our announce.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <thread>
#include <sstream>

#include "engine/bittorrent/http_tracker.h"
#include "engine/bittorrent/tracker_farewell.h"
#include "engine/bittorrent/udp_tracker.h"
#include "engine/common/bencode.h"
#include "engine/common/engine_clock.h"
#include "engine/common/torrent_info.h"
#include "engine/common/utils.h"
#include "engine/download/download_resource.h"
#include "platform/clock.h"
#include "tests/engine/download/test_connection.h"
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
// free port; it counts the announces it answered. With answering set, only the
// first `answering` announces are answered: the later ones are read and their
// connections held open without a reply.
class StandInTracker {
 public:
  explicit StandInTracker(std::string body, int answering = INT_MAX) : body(std::move(body)), answering(answering) {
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
    for (int fd : held) ::close(fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/announce"; }
  int answered() const { return answers.load(); }
  // Milliseconds the answer to a "completed" waits (the later announces wait behind it).
  std::atomic<int> completedDelayMs{0};
  // The request line of every announce and the engine clock when it arrived.
  struct Announce {
    std::string line;
    int64_t atUs = 0;
  };
  std::vector<Announce> announces() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }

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
      {
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back({head.substr(0, head.find("\r\n")), now_us()});
      }
      if (answers.load() >= answering) {
        held.push_back(fd);
        continue;
      }
      if (head.find("&event=completed&") != std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(completedDelayMs.load()));
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
      (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(fd);
      answers += 1;
    }
  }

  std::string body;
  int answering;
  std::vector<int> held;  // connections never answered (worker thread)
  int listener = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> answers{0};
  mutable std::mutex mutex;
  std::vector<Announce> received;
  std::thread worker;
};

// A reply of 20,000 peers in "peers" and 1,000 in "peers6", none of them reachable:
// 200 are taken at once, 10,000 more are kept and taken in turns as those fail,
// the rest is dropped, and the peer list never holds more than its bound.
TEST_F(TorrentTrackerTest, AHostileReplyIsHeldWithinItsBounds) {
  std::string peers, peers6;
  for (int i = 0; i < 20000; ++i)
    peers += std::string("\x7F\x01", 2) + static_cast<char>(i >> 8) + static_cast<char>(i & 0xFF) + "\x1B\x58";
  for (int i = 0; i < 1000; ++i) peers6 += std::string(15, '\x20') + static_cast<char>(i & 0xFF) + "\x1B\x58";
  BDict reply;
  reply["interval"] = BValue::fromInteger(1800);
  reply["peers"] = BValue::fromString(peers);
  reply["peers6"] = BValue::fromString(peers6);
  StandInTracker tracker(BValue::fromDict(reply).encode());

  test::TempDir folder;
  std::string torrent = folder.file("hostile.torrent");
  withAnnounceList(test::writeNamedMetainfo(folder, "hostile"), torrent, tracker.url());
  int id = addTorrent(torrent, folder.file("save"), {0});
  size_t mostRecords = 0, mostKept = 0, kept = 1;
  bool answered = false;
  ASSERT_TRUE(test::waitFor(
      [&] {
        test::withTorrent(id, [&](TorrentDownloadTask* task) {
          const TrackerSchedule* schedule = task->getTrackerSchedule(tracker.url());
          answered = schedule && schedule->knowsUs();
          kept = schedule ? schedule->keptPeerCount() : 1;
          mostKept = std::max(mostKept, kept);
          mostRecords = std::max(mostRecords, task->getResources().size());
        });
        return answered && kept == 0;
      },
      std::chrono::seconds(60)))
      << kept << " peers still kept";
  EXPECT_GT(mostKept, 0u);
  EXPECT_LE(mostKept, kMaxKeptTrackerPeers);
  EXPECT_LE(mostRecords, kMaxPeerRecords);
  EXPECT_EQ(tracker.announces().size(), 1u);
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

// A UDP tracker on 127.0.0.1 and a free port that answers every connect, and every
// announce with `interval` and no peer; it records the event and "left" of each
// announce with the engine clock when it arrived.
class UdpStandInTracker {
 public:
  explicit UdpStandInTracker(uint32_t interval) : interval(interval) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    worker = std::thread([this] { run(); });
  }
  ~UdpStandInTracker() {
    stopping = true;
    if (worker.joinable()) worker.join();
    ::close(fd);
  }
  std::string url() const { return "udp://127.0.0.1:" + std::to_string(port) + "/announce"; }
  struct Announce {
    uint32_t event = 0;
    uint64_t left = 0;
    int64_t atUs = 0;
  };
  std::vector<Announce> announces() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }

 private:
  static uint32_t read32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return ntohl(v);
  }
  static uint64_t read64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return ntoh64(v);
  }
  static void put32(std::string* out, uint32_t v) {
    v = htonl(v);
    out->append(reinterpret_cast<const char*>(&v), 4);
  }
  void run() {
    while (!stopping) {
      pollfd entry{fd, POLLIN, 0};
      if (poll(&entry, 1, 50) != 1) continue;
      uint8_t in[2048];
      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      ssize_t got = recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (got < 16) continue;
      std::string out;
      if (got == 16 && read32(in + 8) == 0) {
        put32(&out, 0);
        out.append(reinterpret_cast<const char*>(in + 12), 4);
        out.append(8, '\x42');  // connection id
      } else if (got >= 98 && read32(in + 8) == 1) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          received.push_back({read32(in + 80), read64(in + 64), now_us()});
        }
        put32(&out, 1);
        out.append(reinterpret_cast<const char*>(in + 12), 4);
        put32(&out, interval);
        put32(&out, 0);
        put32(&out, 1);
      } else {
        continue;
      }
      (void)sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
  }

  uint32_t interval;
  int fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::vector<Announce> received;
  std::thread worker;
};

// The value of a query parameter in an announce's request line; empty when absent.
std::string queryValue(const std::string& line, const std::string& name) {
  size_t at = line.find("&" + name + "=");
  if (at == std::string::npos) return "";
  at += name.size() + 2;
  return line.substr(at, line.find_first_of("& ", at) - at);
}

// The engine clock stands still from the moment the object is made and moves only
// when the test says; the announce rounds' timer waits 1 ms per engine second.
struct SteppedClock {
  SteppedClock() {
    test::fakeNowUs = system_wall_clock_us();
    set_clock_source(test::fakeClock);
    TorrentDownloadTask::setAnnounceTimerScale(1000);
  }
  ~SteppedClock() {
    set_clock_source(nullptr);
    TorrentDownloadTask::setAnnounceTimerScale(0);
  }
  void advance(int64_t microseconds) { test::fakeNowUs += microseconds; }
};

// Runs the announce rounds of torrent id up to round `rounds` (the first comes 1 s
// after the start, the others 15 s apart), moving the engine clock one step at a
// time; every announce of a round has its outcome before the clock moves on.
// False when a round did not run or settle.
bool runAnnounceRounds(int id, SteppedClock* clock, uint64_t* roundsRun, uint64_t rounds) {
  uint8_t hash[20];
  // The clock moves only once the task has started (its rounds count from then).
  if (*roundsRun == 0 && !test::waitFor([&] { return test::infoHashOf(id, hash); })) return false;
  while (*roundsRun < rounds) {
    clock->advance(*roundsRun == 0 ? 1000000 : 15000000);
    *roundsRun += 1;
    bool settled = test::waitFor([&] {
      bool done = false;
      test::withTorrent(id, [&](TorrentDownloadTask* task) {
        done = task->getAnnounceRounds() == *roundsRun;
        for (const std::string& url : task->getTrackers()) {
          const TrackerSchedule* schedule = task->getTrackerSchedule(url);
          done = done && schedule && !schedule->inFlight();
        }
      });
      return done;
    });
    if (!settled) return false;
  }
  return true;
}

// With the engine clock driven by the test: a tracker asking for 60 s between
// announces, over HTTP or UDP, hears "started", then an announce without an event
// every 60 s, "completed" once as soon as the torrent is done and "stopped" when
// it is removed; a tracker that refuses is asked again after 30 s, then after 60 s.
TEST_F(TorrentTrackerTest, TrackersAreAskedAtTheirIntervalWithEachEventOnce) {
  test::SingleFileFixture fixture(256 * 1024, 15);
  ASSERT_TRUE(fixture.ok);
  test::LibtorrentPeer seeder(test::LibtorrentPeer::seeder(fixture.torrent, fixture.data, "127.0.0.2"));
  ASSERT_TRUE(seeder.waitReady()) << seeder.output();
  BDict everyMinute;
  everyMinute["interval"] = BValue::fromInteger(60);
  everyMinute["peers"] = BValue::fromString("");
  StandInTracker http(BValue::fromDict(everyMinute).encode());
  BDict refusal;
  refusal["failure reason"] = BValue::fromString("unregistered torrent");
  StandInTracker refusing(BValue::fromDict(refusal).encode());
  UdpStandInTracker udp(60);
  test::TempDir folder;
  std::string torrent = folder.file("paced.torrent");
  withAnnounceList(fixture.torrent, torrent, {http.url(), refusing.url(), udp.url()});

  SteppedClock clock;
  const int64_t start = test::fakeNowUs.load();
  auto second = [&](int64_t atUs) { return (atUs - start) / 1000000; };
  test::TempDir downloads;
  int id = addTorrent(torrent, downloads.path(), {0});
  uint64_t rounds = 0;
  // Two minutes after the first announce.
  ASSERT_TRUE(runAnnounceRounds(id, &clock, &rounds, 9));

  auto paced = http.announces();
  ASSERT_EQ(paced.size(), 3u);
  const int64_t pacedAt[] = {1, 61, 121};
  const char* pacedEvent[] = {"started", "", ""};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(second(paced[i].atUs), pacedAt[i]) << i;
    EXPECT_EQ(queryValue(paced[i].line, "event"), pacedEvent[i]) << paced[i].line;
    EXPECT_EQ(queryValue(paced[i].line, "left"), std::to_string(256 * 1024)) << paced[i].line;
  }
  auto refused = refusing.announces();
  ASSERT_EQ(refused.size(), 3u);
  const int64_t refusedAt[] = {1, 31, 91};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(second(refused[i].atUs), refusedAt[i]) << i;
    EXPECT_EQ(queryValue(refused[i].line, "event"), "started") << "the tracker never took the first one";
  }
  auto udpPaced = udp.announces();
  ASSERT_EQ(udpPaced.size(), 3u);
  const uint32_t udpEvent[] = {2, 0, 0};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(second(udpPaced[i].atUs), pacedAt[i]) << i;
    EXPECT_EQ(udpPaced[i].event, udpEvent[i]) << i;
  }

  // Done: "completed" at once, not at the next round; the round after it has
  // nothing to send.
  ASSERT_EQ(test::addPeer(id, "127.0.0.2", seeder.port()), 0);
  ASSERT_EQ(test::waitForTorrentEnd(id), TASK_STATE_COMPLETE) << seeder.output();
  EXPECT_TRUE(test::sha1OfFile(downloads.path() + "/file.bin") == test::sha1OfFile(fixture.file));
  ASSERT_TRUE(test::waitFor([&] { return http.announces().size() == 4 && udp.announces().size() == 4; }));
  paced = http.announces();
  EXPECT_EQ(second(paced[3].atUs), 121);
  EXPECT_EQ(queryValue(paced[3].line, "event"), "completed");
  EXPECT_EQ(queryValue(paced[3].line, "left"), "0");
  udpPaced = udp.announces();
  EXPECT_EQ(second(udpPaced[3].atUs), 121);
  EXPECT_EQ(udpPaced[3].event, 1u);
  EXPECT_EQ(udpPaced[3].left, 0u);
  ASSERT_TRUE(runAnnounceRounds(id, &clock, &rounds, 10));
  EXPECT_EQ(http.announces().size(), 4u);
  EXPECT_EQ(udp.announces().size(), 4u);

  // Removed: "stopped" to the trackers that list us.
  manager->removeTask(id);
  ASSERT_TRUE(test::waitFor([&] { return http.announces().size() == 5 && udp.announces().size() == 5; }));
  EXPECT_EQ(queryValue(http.announces()[4].line, "event"), "stopped");
  EXPECT_EQ(udp.announces()[4].event, 3u);
  EXPECT_EQ(refusing.announces().size(), 3u) << "a tracker that never listed us is not told";
}

// A tracker listing 5,000 peers that refuse connections with the only seeder last,
// and asking for half an hour between announces: once the peers taken from the
// reply are used up the next ones are taken at once, so the seeder is reached from
// the first reply and the torrent completes; the peer list stays within its bound.
TEST_F(TorrentTrackerTest, PeersKeptFromALongReplyAreTakenOnceTheFirstAreUsedUp) {
  test::SingleFileFixture fixture(256 * 1024, 15);
  ASSERT_TRUE(fixture.ok);
  test::LibtorrentPeer seeder(test::LibtorrentPeer::seeder(fixture.torrent, fixture.data, "127.0.0.2"));
  ASSERT_TRUE(seeder.waitReady()) << seeder.output();
  // 50 ports nobody listens on at each of 127.0.4.1 to 127.0.4.100, then the seeder.
  constexpr int kRefusing = 5000;
  std::string peers;
  for (int i = 0; i < kRefusing; ++i) {
    const int port = 1000 + i % 50;
    peers += std::string("\x7F\x00\x04", 3) + static_cast<char>(1 + i / 50) + static_cast<char>(port >> 8) +
             static_cast<char>(port & 0xFF);
  }
  peers += std::string("\x7F\x00\x00\x02", 4) + static_cast<char>(seeder.port() >> 8) +
           static_cast<char>(seeder.port() & 0xFF);
  BDict reply;
  reply["interval"] = BValue::fromInteger(1800);
  reply["peers"] = BValue::fromString(peers);
  StandInTracker tracker(BValue::fromDict(reply).encode());
  test::TempDir folder;
  std::string torrent = folder.file("crowded.torrent");
  withAnnounceList(fixture.torrent, torrent, tracker.url());

  test::TempDir downloads;
  int id = addTorrent(torrent, downloads.path(), {0});
  size_t mostRecords = 0;
  int state = -1;
  ASSERT_TRUE(test::waitFor(
      [&] {
        TaskStatus status;
        if (manager->getTaskStatus(id, &status) == 0) state = status.state;
        test::withTorrent(id, [&](TorrentDownloadTask* task) {
          mostRecords = std::max(mostRecords, task->getResources().size());
          const TrackerSchedule* schedule = task->getTrackerSchedule(tracker.url());
          EXPECT_LE(schedule ? schedule->keptPeerCount() : 0, kMaxKeptTrackerPeers);
        });
        return state == TASK_STATE_COMPLETE || state == TASK_STATE_STOPPED;
      },
      std::chrono::seconds(120)))
      << "state " << state << ", " << tracker.announces().size() << " announces\n"
      << seeder.output();
  ASSERT_EQ(state, TASK_STATE_COMPLETE);
  EXPECT_TRUE(test::sha1OfFile(downloads.path() + "/file.bin") == test::sha1OfFile(fixture.file));
  // The one announce that brought peers, and the "completed".
  ASSERT_TRUE(test::waitFor([&] { return tracker.announces().size() >= 2; }));
  auto announces = tracker.announces();
  ASSERT_EQ(announces.size(), 2u) << "the seeder came from the first reply";
  EXPECT_EQ(queryValue(announces[1].line, "event"), "completed");
  EXPECT_LE(mostRecords, kMaxPeerRecords);
  manager->removeTask(id);
}

// A torrent removed while its "completed" is on its way: the tracker hears that
// "completed" once, and "stopped" after it.
TEST_F(TorrentTrackerTest, AnAnnounceInFlightAtTheStopIsAwaitedNotRepeated) {
  test::SingleFileFixture fixture(256 * 1024, 15);
  ASSERT_TRUE(fixture.ok);
  test::LibtorrentPeer seeder(test::LibtorrentPeer::seeder(fixture.torrent, fixture.data, "127.0.0.2"));
  ASSERT_TRUE(seeder.waitReady()) << seeder.output();
  BDict empty;
  empty["peers"] = BValue::fromString("");
  StandInTracker tracker(BValue::fromDict(empty).encode());
  tracker.completedDelayMs = 500;
  test::TempDir folder;
  std::string torrent = folder.file("awaited.torrent");
  withAnnounceList(fixture.torrent, torrent, tracker.url());
  test::TempDir downloads;
  int id = addTorrent(torrent, downloads.path(), {0});
  ASSERT_TRUE(test::waitFor([&] { return tracker.answered() == 1; }));
  ASSERT_EQ(test::addPeer(id, "127.0.0.2", seeder.port()), 0);
  ASSERT_EQ(test::waitForTorrentEnd(id), TASK_STATE_COMPLETE) << seeder.output();
  // Removed while the tracker holds its answer to the "completed".
  ASSERT_TRUE(test::waitFor([&] { return tracker.announces().size() == 2; }));
  manager->removeTask(id);
  ASSERT_TRUE(test::waitFor([&] { return tracker.answered() == 3; }));
  std::vector<std::string> events;
  for (const auto& announce : tracker.announces()) events.push_back(queryValue(announce.line, "event"));
  EXPECT_EQ(events, (std::vector<std::string>{"started", "completed", "stopped"}));
}

// A tracker that answered the "started" but never answers the "stopped" holds the
// farewell of a removed torrent no longer than its deadline.
TEST_F(TorrentTrackerTest, ASilentTrackerHoldsTheFarewellNoLongerThanItsDeadline) {
  BDict empty;
  empty["peers"] = BValue::fromString("");
  StandInTracker tracker(BValue::fromDict(empty).encode(), 1);
  TorrentDownloadTask::setAnnounceDeadline(500 * 1000);
  test::TempDir folder;
  std::string torrent = folder.file("silent.torrent");
  withAnnounceList(test::writeNamedMetainfo(folder, "silent"), torrent, tracker.url());
  int id = addTorrent(torrent, folder.file("save"), {0});
  ASSERT_TRUE(test::waitFor([&] {
    bool known = false;
    test::withTorrent(id, [&](TorrentDownloadTask* task) {
      const TrackerSchedule* schedule = task->getTrackerSchedule(tracker.url());
      known = schedule && schedule->knowsUs();
    });
    return known;
  }));
  size_t before = 0;
  test::onLoop([&] { before = TrackerFarewell::running(); });
  manager->removeTask(id);
  size_t during = 0;
  test::onLoop([&] { during = TrackerFarewell::running(); });
  EXPECT_EQ(during, before + 1);
  ASSERT_TRUE(test::waitFor([&] { return tracker.announces().size() == 2; }));
  EXPECT_EQ(queryValue(tracker.announces()[1].line, "event"), "stopped");
  EXPECT_TRUE(test::waitFor([&] {
    size_t now = 0;
    test::onLoop([&] { now = TrackerFarewell::running(); });
    return now == before;
  }));
  TorrentDownloadTask::setAnnounceDeadline(0);
}

}  // namespace
}  // namespace nimbrel
