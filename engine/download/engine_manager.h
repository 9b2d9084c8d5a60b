#pragma once
// The engine's only entry for the download service. Commands that change tasks are
// written into a TaskInfo record and posted to the engine loop, where their
// loop-side half runs; status queries run on the caller's thread under taskMutex.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/download/base_download_task.h"
#include "engine/download/task_types.h"

struct event;

namespace nimbrel {

class DownloadLocalServer;

// Builds the task of an add command on the loop thread; null when the kind is not
// available. The command record is handed to the task afterwards.
using TaskFactory = BaseDownloadTask* (*)(const TaskInfo& record, int type);

class EngineManager {
 public:
  // The process's manager, built (loop started and ready) by the first caller.
  static EngineManager* getInstance();

  // The product builds exactly one through getInstance; tests may build more.
  EngineManager();
  ~EngineManager();
  EngineManager(const EngineManager&) = delete;
  EngineManager& operator=(const EngineManager&) = delete;

  // Add commands return the new task's id (from 1000 up), or -1 when rejected.
  [[nodiscard]] int addUrlTask(std::string url, std::string savePath, std::string name, std::string token);
  [[nodiscard]] int addMagnetTask(std::string infoHash, std::string savePath, std::string name,
                                  std::string token);
  // singleFileName: the name under which a single-file torrent's file is written in
  // savePath; empty for the file's own name in the torrent.
  [[nodiscard]] int addTorrentTask(std::string torrentPath, std::string name, std::string savePath,
                                   std::vector<int> fileIndexes, std::string token,
                                   std::string singleFileName = {});
  [[nodiscard]] int addAria2Task(std::string url, std::string savePath, std::string name,
                                 std::map<std::string, std::string> headers,
                                 std::map<std::string, std::string> options, int maxConnections,
                                 std::string token);
  [[nodiscard]] int addEd2kTask(std::string ed2kLink, std::string savePath, std::string name,
                                std::string token);
  [[nodiscard]] int addTorrentFileTask(std::string infoHash, std::string name, std::string savePath,
                                       uint64_t fileSize, int fileIndex, std::string token);

  // Posted; always 0. Ids that name no task (or a task of the wrong kind) are ignored.
  int startTask(int id);
  int removeTask(int id);
  int selectTorrentFiles(int id, std::vector<int> fileIndexes);
  // Posted: stops every task and ends the engine loop once nothing holds its end
  // (holdEnd), kEndGraceMicroseconds after the stops at the latest. Later commands
  // never run.
  void shutdown();
  // Work that the engine's end waits for (a stopping torrent's last announces to
  // its trackers, bounded by their own deadline): each holdEnd is matched by one
  // releaseEnd. Loop thread only.
  void holdEnd();
  void releaseEnd();
  static constexpr int64_t kEndGraceMicroseconds = 4 * 1000000;
  // Waits at most timeoutMs milliseconds for the engine loop to end after
  // shutdown(); true when it has ended. Not for the loop thread.
  bool waitForShutdown(int timeoutMs);

  // The task's getStatus result, or -1 (record untouched) when no task has the id.
  [[nodiscard]] int getTaskStatus(int id, TaskStatus* status);
  // For a torrent task, the status of one of its files; -1 otherwise.
  [[nodiscard]] int getSubTaskStatus(int id, int fileIndex, TaskStatus* status);
  // The task's error code (for a torrent and fileIndex != -1, that file's); 0 when absent.
  int getErrorCode(int id, int fileIndex);
  // The task's downloaded ranges (for a torrent and fileIndex >= 0, that file's).
  DownloadRanges getDownloadedRanges(int id, int fileIndex);

  // Loop thread only.
  BaseDownloadTask* findTask(int id);

  // The tracker list: the stored one, or the built-in one when none is stored.
  // Any thread.
  std::vector<std::string> getTrackers();
  // Keeps the lines starting with "http://" or "udp://" as the tracker list and
  // stores it in the engine database; -1 when it could not be stored (the list in
  // memory is replaced all the same).
  int saveTrackers(const std::vector<std::string>& lines);

  DownloadLocalServer* getLocalServer() const { return server; }
  // Guards the task map, nextId and every task field that getStatus reads. Tasks
  // take it on the loop thread while they write such a field.
  std::mutex& getTaskMutex() { return taskMutex; }
  // A task's state changed: wakes the callers of waitForStatusChange at once. The
  // Locked form is for callers that hold taskMutex. For tasks without an id of
  // their own here (aria2 downloads, whose changes come from their session thread).
  void noteStatusChangedLocked();
  void noteStatusChanged();
  // Task id's status as a reader sees it changed (taskMutex held): a change of its
  // state wakes the callers of waitForStatusChange at once; other changes
  // (progress, speed) wake them at most once per kStatusWakeIntervalUs of the
  // engine clock for the task, a change within that time by a loop timer when the
  // time is over. Off the loop thread every change wakes them at once.
  void noteStatusChangedLocked(int id, bool stateChanged);
  static constexpr int64_t kStatusWakeIntervalUs = 50000;
  // Waits until a task's status changed after seen (a value this returned before;
  // 0 at first), or until deadline; returns the count of wakes so far. For a caller
  // that waits for a task to end without polling its status (a task's state that is
  // decided when its status is read shows on the read after the one that decided
  // it; the deadline bounds the wait).
  uint64_t waitForStatusChange(uint64_t seen, std::chrono::steady_clock::time_point deadline);

  // Replaces how the tasks of one kind are built (tests install small fakes); null
  // restores the engine's own builder.
  static void setTaskFactory(int type, TaskFactory factory);
  // How many tasks the manager holds right now.
  size_t taskCount();

  // Torrent hooks, filled in by the torrent task.
  using SubTaskStatusFunction = int (*)(BaseDownloadTask* torrentTask, int fileIndex, TaskStatus* status);
  using SelectFilesFunction = void (*)(BaseDownloadTask* torrentTask, const std::vector<int>& fileIndexes);
  using SubTaskFunction = BaseDownloadTask* (*)(BaseDownloadTask* torrentTask, int fileIndex);
  static void setTorrentHooks(SubTaskStatusFunction status, SelectFilesFunction select, SubTaskFunction child);

 private:
  int takeId();
  void post(void (*fn)(void*), std::unique_ptr<TaskInfo> record);
  std::unique_ptr<TaskInfo> newRecord(int id);

  static void addTaskOnLoop(void* record);
  static void startTaskOnLoop(void* record);
  static void removeTaskOnLoop(void* record);
  static void selectTorrentFilesOnLoop(void* record);
  static void shutdownOnLoop(void* record);
  static void startOvexClientOnLoop(void* manager);
  static void deleteTaskCallback(int, short, void* task);
  static void endGraceCallback(int, short, void* manager);
  // taskMutex held.
  void wakeStatusWaitersLocked();
  // Loop thread, taskMutex held: the wake timer fires at atUs (engine clock) at the
  // latest.
  void armStatusWakeLocked(int64_t atUs);
  static void statusWakeCallback(int, short, void* manager);

  std::map<int, BaseDownloadTask*> tasks;
  int nextId = 1000;
  DownloadLocalServer* server = nullptr;
  std::mutex trackersMutex;
  std::vector<std::string> trackers;  // with trackersMutex, once trackersLoaded
  bool trackersLoaded = false;        // with trackersMutex
  std::mutex taskMutex;
  std::condition_variable statusChanged;  // with taskMutex
  uint64_t statusChanges = 0;             // guarded by taskMutex
  // The status wakes of each task that noted a change (guarded by taskMutex): the
  // last one (engine clock, microseconds) and whether a change waits for the timer.
  struct StatusWake {
    int64_t lastUs = 0;
    bool pending = false;
  };
  std::unordered_map<int, StatusWake> statusWakes;
  event* statusWakeTimer = nullptr;  // loop thread, with taskMutex
  int64_t statusWakeAtUs = 0;        // engine clock it is armed for; 0: not armed
  std::vector<BaseDownloadTask*> stoppedAtShutdown;  // loop thread only
  int endHolds = 0;     // loop thread only
  bool ending = false;  // shutdown has run: the loop ends once endHolds is 0 (loop thread only)
};

// The built-in public tracker list: 24 entries "scheme://host:port/announce" with
// the host names from EngineConfig; entries whose host is not set are left out.
std::vector<std::string> builtinTrackers();

}  // namespace nimbrel
