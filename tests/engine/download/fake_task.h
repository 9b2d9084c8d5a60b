/*
 * Replaces real downloads with tasks that transfer nothing: installFakeTasks registers a factory
 * with EngineManager, and the tasks it makes change their state and raise process-wide counters.
 * Tests read the counters while the engine loop drives the tasks, hence the atomics and the mutex
 * around the id set. Counts add up over the whole process; nothing here resets them.
 */
#pragma once
// A task type for tests of the engine manager: it records what was done to it.
#include <atomic>
#include <mutex>
#include <set>

#include "engine/download/base_download_task.h"
#include "engine/download/engine_manager.h"

namespace nimbrel::test {

struct FakeTaskCounters {
  std::atomic<int> created{0};
  std::atomic<int> started{0};
  std::atomic<int> stopped{0};
  std::atomic<int> deleted{0};
  std::mutex mutex;
  std::set<int> deletedIds;
  bool wasDeleted(int id) {
    std::lock_guard<std::mutex> lock(mutex);
    return deletedIds.count(id) > 0;
  }
};

// Never destroyed: the engine loop may still delete tasks while the process exits.
inline FakeTaskCounters& fakeCounters() {
  static FakeTaskCounters* counters = new FakeTaskCounters();
  return *counters;
}

class FakeTask : public BaseDownloadTask, public BaseObject {
 public:
  FakeTask(const TaskInfo& record, int type)
      : BaseDownloadTask(record.id, record.name, record.savePath, type, record.token),
        fileSize(record.fileSize) {
    fakeCounters().created++;
  }
  ~FakeTask() override {
    {
      std::lock_guard<std::mutex> lock(fakeCounters().mutex);
      // Recorded before the count below rises, so a test that has seen deleted grow also finds the
      // id through wasDeleted.
      fakeCounters().deletedIds.insert(id);
    }
    fakeCounters().deleted++;
  }
  void start() override {
    // Counted before the state changes: a test woken by the count may briefly still read the
    // earlier state.
    fakeCounters().started++;
    std::lock_guard<std::mutex> lock(getTaskInfo()->manager->getTaskMutex());
    state = TASK_STATE_RUNNING;
  }
  void stop() override {
    fakeCounters().stopped++;
    std::lock_guard<std::mutex> lock(getTaskInfo()->manager->getTaskMutex());
    stopped = true;
    state = TASK_STATE_STOPPED;
  }
  void pause() override {}
  int getStatus(TaskStatus* status) override {
    // Writes these three fields alone; the others keep what the caller put there.
    status->id = id;
    status->totalLength = fileSize;
    status->state = state;
    return 0;
  }
  DownloadRanges getDownloadedRanges() override { return {}; }
  uint64_t getTotalLength() override { return fileSize; }
  int getErrorCode() override { return 0; }

  uint64_t fileSize;
};

inline BaseDownloadTask* makeFakeTask(const TaskInfo& record, int type) { return new FakeTask(record, type); }

inline void installFakeTasks() {
  for (int type = 1; type <= 6; ++type) EngineManager::setTaskFactory(type, makeFakeTask);
}

}  // namespace nimbrel::test
