// The incoming-peer listener against hostile peers and a taken port: a port held by
// another program, a handshake trickled byte by byte, silent sockets from one
// address, and a flood of valid handshakes followed by a real seeder connecting in.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "engine/bittorrent/dht_manager.h"
#include "engine/bittorrent/incoming_peer_listener.h"
#include "engine/common/bencode.h"
#include "engine/common/engine_config.h"
#include "engine/download/download_resource.h"
#include "tests/engine/bittorrent/raw_peer.h"
#include "tests/engine/bittorrent/torrent_test_helpers.h"
#include "tests/support/memory_watch.h"

namespace nimbrel {
namespace {

using std::chrono::milliseconds;
using test::RawPeer;

class IncomingPeerListenerTest : public test::TorrentPeersTest {
 protected:
  void TearDown() override {
    for (int id : added) manager->removeTask(id);
    test::TorrentPeersTest::TearDown();
  }
  int start(const std::string& torrent, const std::string& folder) {
    int id = addTorrent(torrent, folder, {0});
    added.push_back(id);
    EXPECT_TRUE(test::infoHashOf(id, infoHash));
    return id;
  }
  // True when the peer, connected from source, gets our handshake for its own.
  bool answered(const std::string& source) {
    RawPeer peer;
    if (!peer.connect("127.0.0.1", test::listenerPort(), source)) return false;
    std::string theirs;
    return peer.send(RawPeer::handshake(infoHash)) && peer.read(kHandshakeLength, &theirs, std::chrono::seconds(5));
  }

  std::vector<int> added;
  uint8_t infoHash[20] = {};
};

// A TCP socket listening on 127.0.0.1:port, or -1.
int holdPort(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The port held by another program: the listener moves to a free one and the
// tracker hears that port.
TEST_F(IncomingPeerListenerTest, ATakenPortFallsBackToAFreeOneThatAnnouncesCarry) {
  // A tracker stand-in that records the first announce line.
  int trackerSocket = holdPort(0);
  ASSERT_GE(trackerSocket, 0);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(trackerSocket, reinterpret_cast<sockaddr*>(&bound), &length);
  const int trackerPort = ntohs(bound.sin_port);
  std::string announceLine;
  std::thread tracker([&] {
    pollfd entry{trackerSocket, POLLIN, 0};
    if (poll(&entry, 1, 20000) != 1) return;
    int connection = accept(trackerSocket, nullptr, nullptr);
    char request[4096];
    ssize_t got = recv(connection, request, sizeof request, 0);
    if (got > 0) announceLine.assign(request, static_cast<size_t>(got));
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nde";
    (void)send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(connection);
  });

  // The listener opens with the first torrent; it is reopened on a held port.
  test::TempDir root;
  (void)start(test::writeNamedMetainfo(root, "warm-up"), root.file("save"));
  const int held = test::freePortOn("127.0.0.1");
  int holder = holdPort(held);
  ASSERT_GE(holder, 0);
  int result = -2;
  int port = 0;
  test::onLoop([&] {
    IncomingPeerListener* listener = IncomingPeerListener::getInstance();
    listener->stop();
    EngineConfig::getInstance()->btListenPort = held;
    result = listener->start();
    port = listener->getListenPort();
  });
  EXPECT_GE(result, 0);
  EXPECT_NE(port, 0);
  EXPECT_NE(port, held);

  // A torrent whose tracker is the stand-in announces the port listened on.
  BDict dict;
  {
    std::ifstream in(test::writeNamedMetainfo(root, "announced"), std::ios::binary);
    dict = BValue::decode(in).getDict();
  }
  dict["announce"] = BValue::fromString("http://127.0.0.1:" + std::to_string(trackerPort) + "/announce");
  std::string torrent = root.file("announced-tracked.torrent");
  std::ofstream(torrent, std::ios::binary) << BValue::fromDict(dict).encode();
  (void)start(torrent, root.file("save2"));
  tracker.join();
  EXPECT_NE(announceLine.find("&port=" + std::to_string(port) + "&"), std::string::npos) << announceLine;
  uint16_t dhtAnnounced = 0;
  test::onLoop([&] { dhtAnnounced = DHTManager::getInstance()->getListenPort(); });
  EXPECT_EQ(dhtAnnounced, port);

  test::onLoop([&] {
    IncomingPeerListener::getInstance()->stop();
    EngineConfig::getInstance()->btListenPort = 0;
    (void)IncomingPeerListener::getInstance()->start();
  });
  ::close(holder);
  ::close(trackerSocket);
}

// The handshake's time runs from the accept: bytes trickling in do not renew it.
TEST_F(IncomingPeerListenerTest, ATrickledHandshakeIsDroppedWhenItsTimeIsUp) {
  test::TempDir root;
  (void)start(test::writeNamedMetainfo(root, "trickle"), root.file("save"));
  test::onLoop([] { IncomingPeerListener::getInstance()->setHandshakeTimeout(500); });
  RawPeer peer;
  ASSERT_TRUE(peer.connect("127.0.0.1", test::listenerPort(), "127.0.0.31"));
  const std::string handshake = RawPeer::handshake(infoHash);
  bool dropped = false;
  // One byte every 100 ms: the whole handshake would take 6.8 s.
  for (size_t sent = 0; sent < 40 && !dropped; ++sent) {
    if (!peer.send(handshake.substr(sent, 1))) {
      dropped = true;
      break;
    }
    std::string nothing;
    (void)peer.read(1, &nothing, milliseconds(100));
    dropped = peer.ended();
  }
  EXPECT_TRUE(dropped) << "the trickling peer kept its slot for 4 s";
  test::onLoop([] {
    IncomingPeerListener::getInstance()->setHandshakeTimeout(IncomingPeerListener::kHandshakeTimeoutSeconds * 1000);
  });
}

// Silent sockets and a flood of valid handshakes from one address cost little and
// leave room for others: a peer from another address is answered, and a libtorrent
// seeder connecting in afterwards delivers the whole torrent.
TEST_F(IncomingPeerListenerTest, FloodsFromOneAddressLeaveRoomForARealSeeder) {
  test::SingleFileFixture fixture(3 * 1024 * 1024 + 1234, 16);
  ASSERT_TRUE(fixture.ok);
  test::TempDir downloads;
  int id = start(fixture.torrent, downloads.path());
  const int listener = test::listenerPort();
  test::MemoryWatch memory;

  // 300 sockets that never send a byte.
  std::vector<std::unique_ptr<RawPeer>> silent;
  for (int i = 0; i < 300; ++i) {
    silent.push_back(std::make_unique<RawPeer>());
    ASSERT_TRUE(silent.back()->connect("127.0.0.1", listener, "127.0.0.32"));
  }
  EXPECT_TRUE(answered("127.0.0.33")) << "silent sockets of one address locked out another";
  int pendingFromOne = 0;
  test::onLoop([&] { pendingFromOne = IncomingPeerListener::getInstance()->pendingHandshakesFrom("127.0.0.32"); });
  EXPECT_LE(pendingFromOne, IncomingPeerListener::kMaxPendingHandshakesPerAddress);
  silent.clear();

  // 2,100 valid handshakes from one address, each dropped once answered (or refused).
  for (int i = 0; i < 2100; ++i) {
    RawPeer flood;
    if (!flood.connect("127.0.0.1", listener, "127.0.0.34")) continue;
    std::string theirs;
    if (flood.send(RawPeer::handshake(infoHash))) (void)flood.read(kHandshakeLength, &theirs, milliseconds(1000));
  }
  EXPECT_TRUE(answered("127.0.0.35")) << "the flood filled the peer list";
  size_t fromFlood = 0;
  test::withTorrent(id, [&](TorrentDownloadTask* task) {
    for (const DownloadResource* r : task->getResources()) fromFlood += r->host == "127.0.0.34";
  });
  EXPECT_LE(fromFlood, static_cast<size_t>(kMaxRecordsPerAddress));

  test::LibtorrentPeer::Options seed = test::LibtorrentPeer::seeder(fixture.torrent, fixture.data, "127.0.0.36");
  seed.connect = {"127.0.0.1:" + std::to_string(listener)};
  test::LibtorrentPeer seeder(seed);
  ASSERT_TRUE(seeder.waitReady()) << seeder.output();
  ASSERT_EQ(test::waitForTorrentEnd(id), TASK_STATE_COMPLETE) << seeder.output();
  EXPECT_EQ(test::sha1OfFile(downloads.file("file.bin")), test::sha1OfFile(fixture.file));
  if (test::kMeasuresMemory) {
    EXPECT_LT(memory.growth(), test::MemoryWatch::kHostileLimitBytes)
        << "the floods grew the engine by " << (memory.growth() >> 20) << " MiB";
  }
}

}  // namespace
}  // namespace nimbrel
