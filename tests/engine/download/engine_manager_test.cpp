#include <atomic>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <vector>

#include "engine/download/download_local_server.h"
#include "engine/download/engine_manager.h"
#include "tests/engine/download/fake_task.h"
#include "tests/engine/download/test_connection.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

using test::fakeCounters;

// Holds the loop inside one callback until released, so a test can look at the
// manager between an add command and its loop half.
class LoopGate {
 public:
  explicit LoopGate(EngineManager* manager) {
    manager->getLocalServer()->post(
        [](void* self) {
          auto* gate = static_cast<LoopGate*>(self);
          gate->entered = true;
          while (!gate->released) std::this_thread::yield();
          gate->left = true;
        },
        this);
    test::waitFor([this] { return entered.load(); });
  }
  ~LoopGate() {
    released = true;
    test::waitFor([this] { return left.load(); });
  }

 private:
  std::atomic<bool> entered{false};
  std::atomic<bool> left{false};
  std::atomic<bool> released{false};
};

// Runs on the loop after everything posted before it.
void drainLoop(EngineManager* manager) {
  std::atomic<bool> done{false};
  manager->getLocalServer()->post([](void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }, &done);
  ASSERT_TRUE(test::waitFor([&] { return done.load(); }));
}

class EngineManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::installFakeTasks(); }
  EngineManager* manager = EngineManager::getInstance();
};

TEST_F(EngineManagerTest, IdsStartAt1000AndRejectedMagnetsUseOneUp) {
  // Runs first in this program: the manager is fresh.
  EXPECT_EQ(manager->addUrlTask("http://127.0.0.1/a", "/tmp", "a", ""), 1000);
  EXPECT_EQ(manager->addMagnetTask("", "/tmp", "", ""), -1);
  EXPECT_EQ(manager->addUrlTask("http://127.0.0.1/b", "/tmp", "b", ""), 1002);
  drainLoop(manager);
}

TEST_F(EngineManagerTest, ConcurrentAddsGetDistinctIncreasingIds) {
  constexpr int kThreads = 6, kAdds = 500;
  std::vector<std::vector<int>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kAdds; ++i) ids[t].push_back(manager->addUrlTask("http://127.0.0.1/x", "/tmp", "x", ""));
    });
  for (auto& thread : threads) thread.join();
  std::set<int> all;
  for (auto& list : ids) {
    for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1], list[i]);
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kAdds));
  EXPECT_GE(*all.begin(), 1000);
  drainLoop(manager);
  TaskStatus status;
  for (int id : all) EXPECT_EQ(manager->getTaskStatus(id, &status), 0);
  for (int id : all) manager->removeTask(id);
  drainLoop(manager);
}

TEST_F(EngineManagerTest, StatusIsMinusOneForUnknownIdsAndBeforeTheLoopHalfRan) {
  TaskStatus status;
  status.speed = 77;
  EXPECT_EQ(manager->getTaskStatus(999999, &status), -1);
  int id;
  {
    LoopGate gate(manager);
    id = manager->addUrlTask("http://127.0.0.1/c", "/tmp", "c", "");
    EXPECT_EQ(manager->getTaskStatus(id, &status), -1);
    EXPECT_EQ(status.speed, 77) << "record untouched";
  }
  drainLoop(manager);
  EXPECT_EQ(manager->getTaskStatus(id, &status), 0);
  EXPECT_EQ(status.id, id);
  EXPECT_EQ(status.state, TASK_STATE_NEW);
  manager->startTask(id);
  drainLoop(manager);
  ASSERT_EQ(manager->getTaskStatus(id, &status), 0);
  EXPECT_EQ(status.state, TASK_STATE_RUNNING);
  manager->removeTask(id);
  drainLoop(manager);
}

struct RemoveProbe {
  EngineManager* manager;
  int id;
  int stoppedRightAway = -1;
  bool deletedRightAway = true;
  std::atomic<bool> done{false};
};

TEST_F(EngineManagerTest, RemoveStopsAtOnceAndDeletesOnALaterLoopTurn) {
  int id = manager->addUrlTask("http://127.0.0.1/d", "/tmp", "d", "");
  manager->startTask(id);
  drainLoop(manager);
  RemoveProbe probe{manager, id};
  int stoppedBefore = fakeCounters().stopped;
  // removeTask from the loop thread runs its loop half inline: the stop is visible
  // at once, the deletion is not.
  manager->getLocalServer()->post(
      [](void* argument) {
        auto* p = static_cast<RemoveProbe*>(argument);
        p->manager->removeTask(p->id);
        p->stoppedRightAway = fakeCounters().stopped;
        p->deletedRightAway = fakeCounters().wasDeleted(p->id);
        p->done = true;
      },
      &probe);
  ASSERT_TRUE(test::waitFor([&] { return probe.done.load(); }));
  EXPECT_EQ(probe.stoppedRightAway, stoppedBefore + 1);
  EXPECT_FALSE(probe.deletedRightAway);
  TaskStatus status;
  EXPECT_EQ(manager->getTaskStatus(id, &status), -1);
  EXPECT_TRUE(test::waitFor([&] { return fakeCounters().wasDeleted(id); }));
}

TEST_F(EngineManagerTest, Ed2kLinksAreParsedIntoTheCommand) {
  int id = manager->addEd2kTask("ed2k://|file|a.bin|1000|0123456789ABCDEF0123456789ABCDEF|/", "/tmp", "", "");
  ASSERT_GE(id, 1000);
  drainLoop(manager);
  std::atomic<bool> done{false};
  struct Check {
    EngineManager* manager;
    int id;
    std::string name, hash;
    uint64_t size = 0;
    int type = 0;
    std::atomic<bool>* done;
  } check{manager, id, "", "", 0, 0, &done};
  manager->getLocalServer()->post(
      [](void* argument) {
        auto* c = static_cast<Check*>(argument);
        BaseDownloadTask* task = c->manager->findTask(c->id);
        if (task) {
          c->name = task->getName();
          c->hash = task->getTaskInfo()->hash;
          c->size = task->getTaskInfo()->fileSize;
          c->type = task->getType();
        }
        c->done->store(true);
      },
      &check);
  ASSERT_TRUE(test::waitFor([&] { return done.load(); }));
  EXPECT_EQ(check.name, "a.bin");
  EXPECT_EQ(check.size, 1000u);
  EXPECT_EQ(check.hash, "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(check.type, TASK_TYPE_ED2K);

  int next = manager->addUrlTask("http://127.0.0.1/e", "/tmp", "e", "");
  EXPECT_EQ(manager->addEd2kTask("ed2k://|file|a.bin|1000", "/tmp", "", ""), -1);
  EXPECT_EQ(manager->addUrlTask("http://127.0.0.1/f", "/tmp", "f", ""), next + 1) << "a rejected ed2k link takes no id";
  manager->removeTask(id);
  drainLoop(manager);
}

TEST_F(EngineManagerTest, SelectFilesOnANonTorrentTaskDoesNothing) {
  int id = manager->addUrlTask("http://127.0.0.1/g", "/tmp", "g", "");
  EXPECT_EQ(manager->selectTorrentFiles(id, {0, 1}), 0);
  EXPECT_EQ(manager->startTask(424242), 0);
  EXPECT_EQ(manager->removeTask(424242), 0);
  drainLoop(manager);
  TaskStatus status;
  EXPECT_EQ(manager->getTaskStatus(id, &status), 0);
  EXPECT_EQ(manager->getSubTaskStatus(id, 0, &status), -1);
}

// A change of the task's status as the loop reports it (taskMutex held, on the
// loop): its state, or only its progress.
void noteOnLoop(EngineManager* manager, int id, bool stateChanged) {
  struct Note {
    EngineManager* manager;
    int id;
    bool stateChanged;
    std::atomic<bool> done{false};
  } note{manager, id, stateChanged};
  manager->getLocalServer()->post(
      [](void* argument) {
        auto* n = static_cast<Note*>(argument);
        {
          std::lock_guard<std::mutex> lock(n->manager->getTaskMutex());
          n->manager->noteStatusChangedLocked(n->id, n->stateChanged);
        }
        n->done = true;
      },
      &note);
  ASSERT_TRUE(test::waitFor([&] { return note.done.load(); }));
}

// The wakes so far, without waiting.
uint64_t wakesNow(EngineManager* manager) {
  return manager->waitForStatusChange(UINT64_MAX, std::chrono::steady_clock::now());
}

// Progress wakes the waiters of a task at most once per interval of the engine
// clock: the first change at once, the later ones in the same interval once, by
// the loop's timer, when the engine clock has passed it (no further change is
// needed). A change of state wakes them at once. The engine clock stands still
// unless the test moves it.
TEST_F(EngineManagerTest, ProgressWakesStatusWaitersAtMostOncePerIntervalPerTask) {
  test::StillClock clock;
  int id = manager->addUrlTask("http://127.0.0.1/w", "/tmp", "w", "");
  int other = manager->addUrlTask("http://127.0.0.1/v", "/tmp", "v", "");
  drainLoop(manager);
  const int64_t interval = EngineManager::kStatusWakeIntervalUs;

  uint64_t seen = wakesNow(manager);
  noteOnLoop(manager, id, false);
  EXPECT_EQ(wakesNow(manager), seen + 1) << "the first change wakes at once";
  for (int i = 0; i < 100; ++i) noteOnLoop(manager, id, false);
  // Other tasks are paced on their own.
  noteOnLoop(manager, other, false);
  EXPECT_EQ(wakesNow(manager), seen + 2) << "changes within the interval wait";
  noteOnLoop(manager, id, true);
  EXPECT_EQ(wakesNow(manager), seen + 3) << "a change of state wakes at once";

  // The changes held back are told once the interval is over, by the timer alone.
  noteOnLoop(manager, id, false);
  test::fakeNowUs += interval;
  uint64_t after = manager->waitForStatusChange(seen + 3, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  EXPECT_EQ(after, seen + 4);
  // One wake for the whole burst, and none more without a change.
  noteOnLoop(manager, id, false);
  EXPECT_EQ(wakesNow(manager), seen + 4);
  test::fakeNowUs += interval;
  EXPECT_EQ(manager->waitForStatusChange(seen + 4, std::chrono::steady_clock::now() + std::chrono::seconds(10)),
            seen + 5);
  manager->removeTask(id);
  manager->removeTask(other);
  drainLoop(manager);
}

}  // namespace
}  // namespace nimbrel
