#include <atomic>
#include <chrono>
#include <cstring>
#include <unistd.h>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/common/engine_config.h"
#include "engine/download/download_local_server.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

struct Recorder {
  DownloadLocalServer* server = nullptr;
  std::mutex mutex;
  std::vector<std::pair<int, int>> seen;  // (thread, sequence)
  std::atomic<int> offLoopThread{0};
  std::atomic<int> count{0};
};

struct Item {
  Recorder* recorder;
  int thread;
  int sequence;
};

void recordItem(void* argument) {
  auto* item = static_cast<Item*>(argument);
  Recorder* recorder = item->recorder;
  if (!recorder->server->isLoopThread()) recorder->offLoopThread++;
  {
    std::lock_guard<std::mutex> lock(recorder->mutex);
    recorder->seen.emplace_back(item->thread, item->sequence);
  }
  recorder->count++;
  delete item;
}

// Every thread's posts ran in the order it made them.
void expectEachThreadInOrder(const Recorder& recorder, int threads) {
  std::vector<int> next(static_cast<size_t>(threads), 0);
  for (auto [thread, sequence] : recorder.seen) {
    ASSERT_EQ(sequence, next[static_cast<size_t>(thread)]) << "thread " << thread;
    next[static_cast<size_t>(thread)]++;
  }
}

TEST(DownloadLocalServer, PostsFromManyThreadsRunOnTheLoopInOrder) {
  DownloadLocalServer server;
  server.start();
  ASSERT_NE(server.getEventBase(), nullptr);
  Recorder recorder;
  recorder.server = &server;
  constexpr int kThreads = 4, kPosts = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) server.post(recordItem, new Item{&recorder, t, i});
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(test::waitFor([&] { return recorder.count == kThreads * kPosts; }));
  EXPECT_EQ(recorder.offLoopThread, 0);
  expectEachThreadInOrder(recorder, kThreads);
  server.post([](void* s) { static_cast<DownloadLocalServer*>(s)->loopBreak(); }, &server);
  server.join();
}

// The loop thread waits for a worker (as the engine's end waits for its state
// writer) while the worker posts far more than the wake-up channel holds.
struct BusyLoop {
  DownloadLocalServer* server = nullptr;
  Recorder* recorder = nullptr;
  std::thread worker;
  std::atomic<bool> workerDone{false};
  std::atomic<bool> waitEnded{false};
  bool waitedOut = false;
};

TEST(DownloadLocalServer, AWaitingLoopDoesNotBlockThreadsThatPostToIt) {
  DownloadLocalServer server;
  server.start();
  server.getEventBase();
  Recorder recorder;
  recorder.server = &server;
  constexpr int kPosts = 20000;
  BusyLoop busy;
  busy.server = &server;
  busy.recorder = &recorder;
  server.post(
      [](void* argument) {
        auto* busy = static_cast<BusyLoop*>(argument);
        busy->worker = std::thread([busy] {
          for (int i = 0; i < kPosts; ++i) busy->server->post(recordItem, new Item{busy->recorder, 0, i});
          busy->workerDone = true;
        });
        // A deadline only so that a blocked worker shows as a failure, not a hang.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!busy->workerDone && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        busy->waitedOut = !busy->workerDone;
        busy->waitEnded = true;
      },
      &busy);
  ASSERT_TRUE(test::waitFor([&] { return busy.waitEnded.load(); }, std::chrono::seconds(60)));
  busy.worker.join();
  EXPECT_FALSE(busy.waitedOut) << "the worker's posts blocked while the loop waited for it";
  // Every post still runs on the loop, in order.
  ASSERT_TRUE(test::waitFor([&] { return recorder.count == kPosts; }));
  EXPECT_EQ(recorder.offLoopThread, 0);
  for (int i = 0; i < kPosts; ++i) ASSERT_EQ(recorder.seen[i].second, i);
  server.post([](void* s) { static_cast<DownloadLocalServer*>(s)->loopBreak(); }, &server);
  server.join();
}

// Posts made while the loop is busy ride on the message that woke it: a burst of
// them costs the posting threads no write each, and the loop one wake-up, while
// each still runs once, in its thread's order.
TEST(DownloadLocalServer, PostsWhileTheLoopIsBusyGoWithoutAMessageEach) {
  DownloadLocalServer server;
  server.start();
  server.getEventBase();
  Recorder recorder;
  recorder.server = &server;
  std::atomic<bool> entered{false}, release{false};
  struct Gate {
    std::atomic<bool>* entered;
    std::atomic<bool>* release;
  } gate{&entered, &release};
  const size_t before = server.wakeMessagesSent();
  server.post(
      [](void* argument) {
        auto* gate = static_cast<Gate*>(argument);
        *gate->entered = true;
        // A deadline only so that a lost release shows as a failure, not a hang.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!*gate->release && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      &gate);
  ASSERT_TRUE(test::waitFor([&] { return entered.load(); }));
  constexpr int kThreads = 3, kPosts = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) server.post(recordItem, new Item{&recorder, t, i});
    });
  for (auto& thread : threads) thread.join();
  // The gate's message, and at most one more (the loop may have read the gate's
  // message and found the channel empty before the first of the burst).
  EXPECT_LE(server.wakeMessagesSent() - before, 2u);
  release = true;
  ASSERT_TRUE(test::waitFor([&] { return recorder.count == kThreads * kPosts; }));
  EXPECT_EQ(recorder.offLoopThread, 0);
  expectEachThreadInOrder(recorder, kThreads);
  // Once the loop has caught up, the next post wakes it with a message of its own.
  std::atomic<bool> ran{false};
  server.post([](void* flag) { *static_cast<std::atomic<bool>*>(flag) = true; }, &ran);
  EXPECT_TRUE(test::waitFor([&] { return ran.load(); }));
  server.post([](void* s) { static_cast<DownloadLocalServer*>(s)->loopBreak(); }, &server);
  server.join();
}

struct InlineProbe {
  DownloadLocalServer* server;
  bool ranInline = false;
  std::atomic<bool> done{false};
};

TEST(DownloadLocalServer, PostFromTheLoopThreadRunsBeforeItReturns) {
  DownloadLocalServer server;
  server.start();
  server.getEventBase();
  InlineProbe probe{&server};
  server.post(
      [](void* argument) {
        auto* probe = static_cast<InlineProbe*>(argument);
        bool nestedRan = false;
        probe->server->post([](void* flag) { *static_cast<bool*>(flag) = true; }, &nestedRan);
        probe->ranInline = nestedRan;
        probe->done = true;
      },
      &probe);
  ASSERT_TRUE(test::waitFor([&] { return probe.done.load(); }));
  EXPECT_TRUE(probe.ranInline);
  server.post([](void* s) { static_cast<DownloadLocalServer*>(s)->loopBreak(); }, &server);
  server.join();
}

TEST(DownloadLocalServer, ReadyMeansServingWithTheHttpPortBound) {
  int port = test::freeLoopbackPort();
  EngineConfig::getInstance()->localServerPort = port;
  DownloadLocalServer server;
  EXPECT_EQ(server.getHttpPort(), 0);
  server.start();
  ASSERT_NE(server.getEventBase(), nullptr);
  EXPECT_NE(server.getDnsBase(), nullptr);
  // Ready means the wake-up channel is watched: a post right away runs.
  std::atomic<bool> ran{false};
  server.post([](void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }, &ran);
  EXPECT_TRUE(test::waitFor([&] { return ran.load(); }));
  EXPECT_EQ(server.getHttpPort(), port);
  server.post([](void* s) { static_cast<DownloadLocalServer*>(s)->loopBreak(); }, &server);
  server.join();
}

TEST(DownloadLocalServer, PostsAfterTheLoopEndedAreDropped) {
  DownloadLocalServer server;
  server.start();
  server.getEventBase();
  server.post([](void* s) { static_cast<DownloadLocalServer*>(s)->loopBreak(); }, &server);
  server.join();
  std::atomic<int> ran{0};
  // Far more than a socket buffer holds: must neither block nor run.
  for (int i = 0; i < 200000; ++i)
    server.post([](void* counter) { static_cast<std::atomic<int>*>(counter)->fetch_add(1); }, &ran);
  EXPECT_EQ(ran.load(), 0);
}

struct RegistryCheck {
  DownloadLocalServer* server;
  std::atomic<bool> done{false};
  bool ok = true;
  void expect(bool condition) { ok = ok && condition; }
};

TEST(DownloadLocalServer, HandleRegistry) {
  DownloadLocalServer server;
  server.start();
  server.getEventBase();
  RegistryCheck check{&server};
  server.post(
      [](void* argument) {
        auto* c = static_cast<RegistryCheck*>(argument);
        DownloadLocalServer* s = c->server;
        int a = 0, b = 0;
        HandleCell* first = s->addHandle(&a);
        HandleCell* second = s->addHandle(&a);
        HandleCell* other = s->addHandle(&b);
        c->expect(s->hasHandle(first) == 1 && s->hasHandle(other) == 1);
        c->expect(s->hasHandle(nullptr) == 0);
        c->expect(s->findHandle(&a) == first);
        int unknown = 0;
        s->removeHandle(&unknown);  // not registered: nothing changes
        c->expect(s->hasHandle(first) == 1);
        s->removeHandle(&a);  // the older cell goes first
        c->expect(s->hasHandle(first) == 0 && s->hasHandle(second) == 1);
        c->expect(s->findHandle(&a) == second);
        s->removeHandle(&a);
        c->expect(s->findHandle(&a) == nullptr && s->hasHandle(other) == 1);
        s->removeHandle(&b);
        c->done = true;
      },
      &check);
  ASSERT_TRUE(test::waitFor([&] { return check.done.load(); }));
  EXPECT_TRUE(check.ok);
  server.post([](void* s) { static_cast<DownloadLocalServer*>(s)->loopBreak(); }, &server);
  server.join();
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

TEST(DownloadLocalServer, StrayBytesAreSkippedAndSplitMessagesReadWhole) {
  DownloadLocalServer server;
  server.start();
  server.getEventBase();
  std::atomic<int> ran{0};
  PostedFunction fn = [](void* counter) { static_cast<std::atomic<int>*>(counter)->fetch_add(1); };
  void* argument = &ran;
  unsigned char message[1 + 2 * sizeof(void*)];
  message[0] = 'r';
  memcpy(message + 1, &fn, sizeof(void*));
  memcpy(message + 1 + sizeof(void*), &argument, sizeof(void*));
  int channel = server.wakeChannelForTesting();
  ASSERT_GE(channel, 0);
  ASSERT_EQ(write(channel, "x", 1), 1);  // stray byte
  ASSERT_EQ(write(channel, message, 4), 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ran.load(), 0);
  ASSERT_EQ(write(channel, message + 4, sizeof message - 4), static_cast<ssize_t>(sizeof message - 4));
  EXPECT_TRUE(test::waitFor([&] { return ran.load() == 1; }));
  server.post(fn, &ran);  // the channel is still in step
  EXPECT_TRUE(test::waitFor([&] { return ran.load() == 2; }));
  server.post([](void* s) { static_cast<DownloadLocalServer*>(s)->loopBreak(); }, &server);
  server.join();
}

}  // namespace
}  // namespace nimbrel
