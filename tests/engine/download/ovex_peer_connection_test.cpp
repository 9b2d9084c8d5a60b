// The Ovex connection in both modes, driven through a real client on the engine
// loop against stand-in servers (B 127.0.0.2, A 127.0.0.3) and peers (127.0.0.10
// and up). Timers run by hand where a test counts expiries.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/download/download_resource.h"
#include "engine/download/claim_writer.h"
#include "engine/download/download_task.h"
#include "engine/download/engine_manager.h"
#include "engine/download/ovex_peer_connection.h"
#include "engine/download/ovex_tracker_client.h"
#include "tests/engine/download/fixture_source.h"
#include "tests/engine/download/ovex_test_network.h"
#include "tests/support/ovex_stand_in.h"

namespace nimbrel {
namespace {

// Copied whole into a source's fixed-size fileId, so a longer text would write past its end.
const std::string kFile = "OVEX-FILE-ID-016";  // 16 bytes

// Timers the test fires itself. Loop thread only.
class ManualTimers {
 public:
  // The lambda keeps a pointer to this object, so the ManualTimers must outlive whatever holds the
  // factory. The entry is shared between the list and the timer, which lets the list be searched
  // after a timer is destroyed.
  OvexTimerFactory factory() {
    return [this](const char* purpose, std::function<void()> run) {
      auto entry = std::make_shared<Entry>();
      entry->purpose = purpose;
      entry->run = std::move(run);
      entries.push_back(entry);
      return std::make_unique<Timer>(entry);
    };
  }
  // Fires every armed timer of purpose once; returns how many fired.
  int fire(const std::string& purpose) {
    // A callback may create timers, which adds to entries and could invalidate an iterator over
    // it. The copy also keeps such new timers out of this round.
    std::vector<std::shared_ptr<Entry>> snapshot = entries;
    int fired = 0;
    for (const auto& entry : snapshot) {
      // Checked just before each run, because an earlier callback in the same round may have
      // cancelled or destroyed this timer, for instance by closing its connection.
      if (!entry->alive || !entry->armed || entry->purpose != purpose) continue;
      // Disarmed before the callback, as the callback may arm the timer again; clearing the flag
      // afterwards would lose that.
      entry->armed = false;
      entry->run();
      ++fired;
    }
    return fired;
  }
  int armed(const std::string& purpose) const {
    return static_cast<int>(std::count_if(entries.begin(), entries.end(), [&](const std::shared_ptr<Entry>& entry) {
      return entry->alive && entry->armed && entry->purpose == purpose;
    }));
  }

 private:
  struct Entry {
    std::string purpose;
    std::function<void()> run;
    bool armed = false;
    bool alive = true;
  };
  class Timer : public OvexTimer {
   public:
    explicit Timer(std::shared_ptr<Entry> entry) : entry(std::move(entry)) {}
    // The entry stays in the list and is merely marked dead, so fire() and armed() skip it from
    // then on.
    ~Timer() override { entry->alive = false; }
    // The delay is ignored: time passes for these timers when the test calls fire().
    void arm(int64_t) override { entry->armed = true; }
    void cancel() override { entry->armed = false; }
    bool isArmed() const override { return entry->armed; }

   private:
    std::shared_ptr<Entry> entry;
  };
  std::vector<std::shared_ptr<Entry>> entries;
};

std::string content(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    // The top byte is used because the low bits of this kind of generator repeat after short
    // periods. Seed 1 gives 0x41C67EA6 as its first state and so 0x41 as its first byte.
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

class OvexPeerConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(network.bound());
    // Set before the client starts, so that server B can send it on to server A as soon as it logs
    // in.
    serverB->setServerAMove("127.0.0.3", serverA->port());
    OvexClientSettings settings = network.clientSettings();
    int started = -1;
    test::onLoop([&] {
      client = std::make_unique<OvexTrackerClient>(settings);
      started = client->start(EngineManager::getInstance()->getLocalServer());
    });
    ASSERT_EQ(started, 0);
    // Tests begin after the move to server A is done. If this fails, gtest skips the test body but
    // still runs TearDown, which therefore has to cope with a missing task.
    ASSERT_TRUE(waitOnLoop([&] { return client->isLoggedIn() && client->getServerHost() == "127.0.0.3"; }));
  }
  void TearDown() override {
    test::onLoop([&] {
      // Connections go first, since they were given plain pointers to the task and the client.
      for (OvexPeerConnection* connection : made) delete connection;
      if (task) task->stop();
    });
    test::onLoop([&] {
      // The task goes before the client, and both before the fixture's members are destroyed:
      // timers is declared last and so would be destroyed first, while the client may still hold
      // its factory.
      task.reset();
      client.reset();
    });
  }

  bool waitOnLoop(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return test::waitFor(
        [&] {
          bool holds = false;
          // The condition runs on the loop thread, where the state it reads belongs, while the
          // test thread does the waiting. onLoop returns after the lambda has run, so holds is set
          // when it is read.
          test::onLoop([&] { holds = condition(); });
          return holds;
        },
        limit);
  }
  void useManualTimers() {
    // The tests that use this call it before they make a connection, so that the connection's
    // timers come from here.
    test::onLoop([&] { client->setTimerFactory(timers.factory()); });
  }
  // A task for a file of size bytes; with file (its content), the task has its
  // piece hashes, without which no peer is asked for a piece.
  void startTask(const std::string& name, uint64_t size, const std::string& file = "") {
    std::vector<uint8_t> hashes;
    constexpr int kHashPiece = 65536;
    // A file of 131,572 bytes gives three hashes, over 65536, 65536 and 500 bytes. An empty file
    // gives none, and setPieceHashes is then not called.
    for (size_t offset = 0; offset < file.size(); offset += kHashPiece) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      EVP_Digest(file.data() + offset, std::min<size_t>(kHashPiece, file.size() - offset), digest, &length,
                 EVP_sha1(), nullptr);
      // The first 8 of the 20 SHA-1 bytes are kept for a piece.
      hashes.insert(hashes.end(), digest, digest + 8);
    }
    test::onLoop([&] {
      task = std::make_unique<DownloadTask>(1, name, folder.path(), size, "ftp://127.0.0.1/" + name, TASK_TYPE_URL, 0,
                                            "", "");
      task->start();
      if (!hashes.empty()) task->setPieceHashes(kHashPiece, hashes);
    });
    // Its file made (off the loop), and the answer taken.
    ClaimWriter::instance().waitIdle();
    test::onLoop([] {});
  }
  // A source of the task (which owns it), so that the task waits for it.
  DownloadResource* peerSource(const test::OvexUdpStandIn& peer) {
    auto* source = new DownloadResource();
    source->type = RESOURCE_TYPE_OVEX;
    source->host = peer.address();
    source->port = peer.port();
    std::copy(kFile.begin(), kFile.end(), source->fileId.begin());
    source->hasFileId = true;
    test::onLoop([&] { task->addResource(source); });
    return source;
  }
  OvexPeerConnection* connect(DownloadResource* source) {
    OvexPeerConnection* connection = nullptr;
    // Made on the loop thread and at work from its constructor on; there is no separate start
    // call. It is noted in made so that TearDown deletes it.
    test::onLoop([&] { connection = new OvexPeerConnection(task.get(), source, client.get()); });
    made.push_back(connection);
    return connection;
  }

  test::TempDir folder;
  test::OvexTestNetwork network{11};
  // These references name members of network, which must be declared ahead of them because members
  // are initialised in order of declaration.
  const test::OvexTestKeys& keys = network.keys;
  std::unique_ptr<test::OvexServerStandIn>& serverB = network.serverB;
  std::unique_ptr<test::OvexServerStandIn>& serverA = network.serverA;
  std::unique_ptr<OvexTrackerClient> client;
  std::unique_ptr<DownloadTask> task;
  std::vector<OvexPeerConnection*> made;  // not listed by the task: deleted here
  ManualTimers timers;
};

TEST_F(OvexPeerConnectionTest, TheSeventhProgressExpiryClosesTheConnection) {
  useManualTimers();
  const std::string file = content(10 * 16384, 1);
  startTask("silent.bin", file.size(), file);
  test::OvexPeerStandIn peer("127.0.0.10", keys, kFile, file);
  test::OvexPeerFaults faults;
  // The peer greets and sends its ranges but no blocks, so the pieces stay in flight and their
  // progress timers are what moves the connection on.
  faults.serveBlocks = false;
  peer.setFaults(faults);
  DownloadResource* source = peerSource(peer);
  OvexPeerConnection* connection = connect(source);

  // Greeted, ranges taken: three pieces start, each asking for its first two blocks.
  ASSERT_TRUE(waitOnLoop([&] { return connection->inFlightCount() == 3; }));
  // Block 33 is the second block of the third piece (16 blocks to a piece), so the first round of
  // asks has reached the peer. Its counts are reached over the network and have to be waited for.
  ASSERT_TRUE(test::waitFor([&] { return peer.asks(33) == 1; }));
  EXPECT_EQ(peer.blockRequests().front(), (std::vector<uint32_t>{0, 1}));  // two blocks at a time
  test::onLoop([&] {
    EXPECT_TRUE(connection->isAnswered());
    EXPECT_TRUE(source->delivered);
    EXPECT_EQ(timers.armed("answer"), 0);
  });
  for (int expiry = 1; expiry <= OvexPeerConnection::kMaxReasks; ++expiry) {
    // One timer for each of the three pieces in flight. Blocks 0 and 32 open the first and the
    // third piece; after the second expiry both have been asked for three times. Waiting for that
    // keeps one round from running into the next.
    test::onLoop([&] { EXPECT_EQ(timers.fire("progress"), 3); });
    ASSERT_TRUE(test::waitFor([&] { return peer.asks(0) == 1 + expiry && peer.asks(32) == 1 + expiry; })) << expiry;
    test::onLoop([&] { EXPECT_FALSE(connection->isClosed()); });
  }
  EXPECT_EQ(peer.asks(2), 0);  // only the first two missing blocks are asked again each time
  test::onLoop([&] {
    // The return value is not checked here, since the expiry that closes the connection may leave
    // the other timers disarmed.
    timers.fire("progress");
    EXPECT_TRUE(connection->isClosed());
    EXPECT_TRUE(connection->getRequests().empty());
    EXPECT_EQ(source->state, 0);
    EXPECT_EQ(source->lastFailureTime, 0);  // it had answered
  });
}

TEST_F(OvexPeerConnectionTest, ShortAndStrayBlocksNeverReachTheFile) {
  // Real one-second progress timers: the dropped blocks are asked for again.
  const std::string file = content(8 * 16384 + 500, 2);
  startTask("faults.bin", file.size(), file);
  test::OvexPeerStandIn peer("127.0.0.10", keys, kFile, file);
  test::OvexPeerFaults faults;
  faults.greetWith49 = true;
  // The block numbers fall in different places: block 1 comes back short, the ask for block 0 also
  // brings block 112 (7 × 16), and block 20 in the second piece gets no reply.
  faults.shortFirstAsk = {1};
  faults.strayOnFirstAsk = {{0, 112}};  // a block of piece 7, which is not in flight yet
  faults.dropFirstAsk = {20};
  peer.setFaults(faults);
  OvexPeerConnection* connection = connect(peerSource(peer));

  ASSERT_TRUE(waitOnLoop([&] { return task->getState() == TASK_STATE_COMPLETE; }, std::chrono::seconds(30)));
  // Compared inside EXPECT_TRUE so that a failure does not print two files of binary data.
  EXPECT_TRUE(test::readFile(folder.file("faults.bin")) == file) << "the stored file differs";
  // The short block and the stray one. The dropped ask sends nothing and is not counted.
  EXPECT_EQ(peer.faultsSent(), 2u);
  EXPECT_EQ(peer.asks(1), 2);
  EXPECT_EQ(peer.asks(20), 2);
  // The stray copy was not stored, so block 112 is still asked for in its turn, and once is
  // enough.
  EXPECT_EQ(peer.asks(112), 1);
  test::onLoop([&] {
    EXPECT_GE(connection->getDroppedBlocks(), 2u);
    // Dropped, not a reason to hang up: the one connection brought the whole file.
    EXPECT_EQ(connection->getDownsz(), file.size());
  });
}

TEST_F(OvexPeerConnectionTest, TheServerQueryAddsEachPeerOnce) {
  startTask("query.bin", 100000);
  // Of the five entries two are usable: the third repeats the first, the fourth has no address and
  // the fifth has port 0.
  serverA->setPeers(kFile, {{"127.0.0.10", 4000},
                            {"127.0.0.11", 4001},
                            {"127.0.0.10", 4000},
                            {"0.0.0.0", 4002},
                            {"127.0.0.12", 0}});
  auto* named = new DownloadResource();
  named->type = RESOURCE_TYPE_OVEX;
  named->host = "127.0.0.3";
  named->port = serverA->port();
  std::copy(kFile.begin(), kFile.end(), named->fileId.begin());
  named->hasFileId = true;
  // Unlike the sources from peerSource, this one is marked fromService and points at server A, and
  // a connection to it asks for peers instead of pieces.
  named->fromService = true;
  test::onLoop([&] { task->addResource(named); });

  // The second round gets the same list again and must leave the task with the same two peers.
  for (int round = 1; round <= 2; ++round) {
    OvexPeerConnection* query = connect(named);
    ASSERT_TRUE(waitOnLoop([&] { return query->isClosed(); })) << round;
    test::onLoop([&] {
      EXPECT_TRUE(query->isAnswered());
      EXPECT_GT(named->lastQueryTime, 0);
      std::vector<std::string> peers;
      for (const DownloadResource* source : task->getResources()) {
        if (source == named) continue;
        EXPECT_EQ(source->type, RESOURCE_TYPE_OVEX);
        EXPECT_FALSE(source->fromService);
        EXPECT_TRUE(source->hasFileId && std::equal(kFile.begin(), kFile.end(), source->fileId.begin()));
        peers.push_back(source->host + ":" + std::to_string(source->port));
      }
      std::sort(peers.begin(), peers.end());  // the scheduler shuffles the sources
      EXPECT_EQ(peers, (std::vector<std::string>{"127.0.0.10:4000", "127.0.0.11:4001"})) << round;
    });
  }
  // What server A heard, in order, for each query.
  std::vector<test::OvexSeen> seen = serverA->seen();
  std::vector<int> opcodes;
  for (const test::OvexSeen& message : seen) opcodes.push_back(message.opcode);
  // Login, file query, status, address and file size, in that order and once for each of the two
  // queries.
  EXPECT_EQ(opcodes, (std::vector<int>{76, 74, 18, 80, 102, 76, 74, 18, 80, 102}));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].message.substr(5, 8), "SESSION8");
  EXPECT_EQ(seen[0].message.substr(13, 4), std::string("\x7f\x00\x00\x01", 4));
  // The port stated inside the login has to be the one the datagram came from.
  EXPECT_EQ(test::ovexTestU16(seen[0].message, 17), seen[0].port);
  // The session id starts at offset 4 here but at 5 in the login, which has one more byte before
  // it.
  EXPECT_EQ(seen[1].message.substr(4, 8), "SESSION8");
  EXPECT_EQ(seen[4].message.substr(19, 16), kFile);
  EXPECT_EQ(test::ovexTestU64(seen[4].message, 36), 100000u);
}

TEST_F(OvexPeerConnectionTest, NoAnswerOrNoUsefulRangeClosesTheConnection) {
  useManualTimers();
  startTask("useless.bin", 10 * 16384);
  // A peer that never answers: the answer timer closes the connection as failed.
  test::OvexUdpStandIn mute("127.0.0.10", keys);
  DownloadResource* muteSource = peerSource(mute);
  OvexPeerConnection* silent = connect(muteSource);
  // The greeting must have arrived before the timer is fired, or the test would not show that the
  // peer was asked and stayed silent.
  ASSERT_TRUE(test::waitFor([&] { return mute.countOpcode(14) == 1; }));
  test::onLoop([&] {
    EXPECT_EQ(timers.fire("answer"), 1);
    EXPECT_TRUE(silent->isClosed());
    EXPECT_FALSE(silent->isAnswered());
    EXPECT_GT(muteSource->lastFailureTime, 0);
  });

  // A peer holding less than a whole piece: closed, and left alone for a while.
  const std::string file = content(10 * 16384, 3);
  test::OvexPeerStandIn scant("127.0.0.11", keys, kFile, file);
  // 15 units of 1024 are 15,360 bytes, one block short of a 16,384-byte piece.
  scant.setRanges(1024, 4, {{0, 15}});
  DownloadResource* scantSource = peerSource(scant);
  OvexPeerConnection* useless = connect(scantSource);
  ASSERT_TRUE(waitOnLoop([&] { return useless->isClosed(); }));
  test::onLoop([&] {
    EXPECT_GT(scantSource->noInterestAt, 0u);
    EXPECT_FALSE(useless->isAnswered());
  });

  // An empty range list is no answer at all: the answer timer keeps running.
  test::OvexPeerStandIn empty("127.0.0.12", keys, kFile, file);
  empty.setRanges(1024, 4, {});
  OvexPeerConnection* waiting = connect(peerSource(empty));
  // An empty list changes nothing in the connection that could be waited for, so the client's
  // count of ignored messages tells that it has arrived.
  ASSERT_TRUE(waitOnLoop([&] { return client->getCounters().ignored >= 1; }));
  test::onLoop([&] {
    EXPECT_FALSE(waiting->isClosed());
    // The two earlier connections are closed, so the one armed answer timer belongs to this
    // connection.
    EXPECT_EQ(timers.armed("answer"), 1);
  });
}

TEST_F(OvexPeerConnectionTest, ASecondConnectionUnderATakenKeyFailsAndLeavesTheFirstAtWork) {
  const std::string file = content(3 * 16384 + 100, 4);
  startTask("twice.bin", file.size(), file);
  test::OvexPeerStandIn peer("127.0.0.10", keys, kFile, file);
  DownloadResource* source = peerSource(peer);
  OvexPeerConnection *first = nullptr, *second = nullptr;
  test::onLoop([&] {
    // Both are made in one turn of the loop, so the first cannot be answered or finished before
    // the second is tried. The second is closed by the time its constructor returns.
    first = new OvexPeerConnection(task.get(), source, client.get());
    second = new OvexPeerConnection(task.get(), source, client.get());
    EXPECT_TRUE(second->isClosed());
    EXPECT_FALSE(first->isClosed());
  });
  made.push_back(first);
  made.push_back(second);
  test::onLoop([&] {
    // Taken off the list before it is deleted, or TearDown would delete it again. Deleting it
    // while the first is at work checks that the first keeps receiving its packets.
    made.erase(std::find(made.begin(), made.end(), second));
    delete second;
  });
  ASSERT_TRUE(waitOnLoop([&] { return task->getState() == TASK_STATE_COMPLETE; }, std::chrono::seconds(30)));
  EXPECT_TRUE(test::readFile(folder.file("twice.bin")) == file) << "the stored file differs";
  // A single greeting: the second connection closed without sending one.
  EXPECT_EQ(peer.countOpcode(14), 1u);
}

}  // namespace
}  // namespace nimbrel
