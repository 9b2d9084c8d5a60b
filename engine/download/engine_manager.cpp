#include "engine/download/engine_manager.h"

#include <algorithm>
#include <cstdlib>
#include <event2/event.h>

#include "engine/bittorrent/dht_manager.h"
#include "engine/common/engine_clock.h"
#include "engine/common/engine_config.h"
#include "engine/common/engine_log.h"
#include "engine/common/state_tables.h"
#include "engine/common/utils.h"
#include "engine/download/aria2_session_manager.h"
#include "engine/download/claim_writer.h"
#include "engine/download/download_local_server.h"
#include "engine/download/download_task.h"
#include "engine/download/hash_upload.h"
#include "engine/download/ovex_tracker_client.h"
#include "engine/download/state_writer.h"

namespace nimbrel {
namespace {

constexpr int kTaskTypeCount = 7;

struct TaskFactories {
  std::mutex mutex;
  TaskFactory byType[kTaskTypeCount] = {};
};

TaskFactories& factories() {
  static TaskFactories table;
  return table;
}

struct TorrentHooks {
  EngineManager::SubTaskStatusFunction status = nullptr;
  EngineManager::SelectFilesFunction select = nullptr;
  EngineManager::SubTaskFunction child = nullptr;
};

TorrentHooks& torrentHooks() {
  static TorrentHooks hooks;
  return hooks;
}

// The add command's record and the kind of task it builds.
struct AddCommand {
  std::unique_ptr<TaskInfo> record;
  int type;
};

// Signed 64-bit decimal from the leading digits of text; no digits gives 0.
int64_t leadingInt64(const std::string& text) { return strtoll(text.c_str(), nullptr, 10); }

struct BuiltinTracker {
  const char* scheme;
  int port;
};

constexpr BuiltinTracker kBuiltinTrackers[24] = {
    {"udp", 6969}, {"udp", 1337}, {"udp", 80},   {"udp", 6969}, {"udp", 1337},  {"udp", 1337},
    {"udp", 2710}, {"udp", 2710}, {"udp", 6969}, {"udp", 6969}, {"udp", 6969},  {"udp", 2710},
    {"udp", 80},   {"udp", 6961}, {"udp", 451},  {"udp", 6969}, {"http", 2710}, {"http", 8080},
    {"http", 1337}, {"http", 80}, {"http", 1337}, {"http", 6969}, {"udp", 80},  {"udp", 6969},
};

}  // namespace

std::vector<std::string> builtinTrackers() {
  const auto& hosts = EngineConfig::getInstance()->builtinTrackerHosts;
  std::vector<std::string> list;
  for (size_t i = 0; i < 24; ++i) {
    if (i >= hosts.size() || hosts[i].empty()) continue;
    list.push_back(std::string(kBuiltinTrackers[i].scheme) + "://" + hosts[i] + ":" +
                   std::to_string(kBuiltinTrackers[i].port) + "/announce");
  }
  return list;
}

EngineManager* EngineManager::getInstance() {
  // Never destroyed: the loop thread may run until the very end of the process and
  // reach the manager from its callbacks.
  static EngineManager* manager = new EngineManager();
  return manager;
}

EngineManager::EngineManager() {
  StateWriter::instance().openAhead(EngineConfig::getInstance()->getDatabasePath());
  ClaimWriter::instance().connectAhead(EngineConfig::getInstance()->getDatabasePath());
  server = new DownloadLocalServer();
  server->setTaskLookup([](void* manager, int id) { return static_cast<EngineManager*>(manager)->findTask(id); },
                        this);
  server->start();
  server->getEventBase();
  // Cloud files change state on the aria2 session's thread.
  Aria2SessionManager::setStateChangedHook([] { EngineManager::getInstance()->noteStatusChanged(); });
  server->post(startOvexClientOnLoop, this);
}

// The loop and the tasks are left to the process's end: the loop thread may still
// be running callbacks that reach them.
EngineManager::~EngineManager() = default;

void EngineManager::setTaskFactory(int type, TaskFactory factory) {
  if (type <= 0 || type >= kTaskTypeCount) return;
  std::lock_guard<std::mutex> lock(factories().mutex);
  factories().byType[type] = factory;
}

void EngineManager::setTorrentHooks(SubTaskStatusFunction status, SelectFilesFunction select,
                                    SubTaskFunction child) {
  torrentHooks() = TorrentHooks{status, select, child};
}

std::vector<std::string> EngineManager::getTrackers() {
  std::lock_guard<std::mutex> lock(trackersMutex);
  // Read when first asked for (a torrent's first announce), not as the engine
  // starts: a run without torrents never opens the table.
  if (!trackersLoaded) {
    std::vector<std::string> saved;
    if (db_load_announce_list(&saved) == 0 && !saved.empty())
      trackers = std::move(saved);
    else
      trackers = builtinTrackers();
    trackersLoaded = true;
  }
  return trackers;
}

int EngineManager::saveTrackers(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (const auto& line : lines)
    if (line.rfind("http://", 0) == 0 || line.rfind("udp://", 0) == 0) kept.push_back(line);
  std::lock_guard<std::mutex> lock(trackersMutex);
  trackers = std::move(kept);
  trackersLoaded = true;
  return db_save_announce_list(trackers);
}

void EngineManager::wakeStatusWaitersLocked() {
  statusChanges += 1;
  statusChanged.notify_all();
}

void EngineManager::noteStatusChangedLocked() { wakeStatusWaitersLocked(); }

void EngineManager::noteStatusChangedLocked(int id, bool stateChanged) {
  // A task that left the map (its stop reports its last changes) keeps no record.
  if (tasks.find(id) == tasks.end()) {
    wakeStatusWaitersLocked();
    return;
  }
  const int64_t now = now_us();
  StatusWake& wake = statusWakes[id];
  // A clock set back counts as the interval being over.
  bool due = now < wake.lastUs || now - wake.lastUs >= kStatusWakeIntervalUs;
  if (stateChanged || due || !server->isLoopThread()) {
    wake.lastUs = now;
    wake.pending = false;
    wakeStatusWaitersLocked();
    return;
  }
  if (wake.pending) return;
  wake.pending = true;
  armStatusWakeLocked(wake.lastUs + kStatusWakeIntervalUs);
}

void EngineManager::armStatusWakeLocked(int64_t atUs) {
  if (statusWakeAtUs != 0 && statusWakeAtUs <= atUs) return;  // armed for sooner
  if (!statusWakeTimer) statusWakeTimer = evtimer_new(server->getEventBase(), statusWakeCallback, this);
  if (!statusWakeTimer) return;
  int64_t wait = std::max<int64_t>(atUs - now_us(), 0);
  timeval delay{static_cast<time_t>(wait / 1000000), static_cast<suseconds_t>(wait % 1000000)};
  if (evtimer_add(statusWakeTimer, &delay) == 0) statusWakeAtUs = atUs;
}

void EngineManager::statusWakeCallback(int, short, void* argument) {
  auto* self = static_cast<EngineManager*>(argument);
  std::lock_guard<std::mutex> lock(self->taskMutex);
  self->statusWakeAtUs = 0;
  const int64_t now = now_us();
  int64_t next = 0;
  bool woke = false;
  for (auto& entry : self->statusWakes) {
    StatusWake& wake = entry.second;
    if (!wake.pending) continue;
    int64_t due = wake.lastUs + kStatusWakeIntervalUs;
    if (now >= due || now < wake.lastUs) {
      wake.lastUs = now;
      wake.pending = false;
      woke = true;
    } else if (next == 0 || due < next) {
      next = due;  // the loop's timer came before the engine clock got there
    }
  }
  if (woke) self->wakeStatusWaitersLocked();
  if (next != 0) self->armStatusWakeLocked(next);
}

void EngineManager::noteStatusChanged() {
  std::lock_guard<std::mutex> lock(taskMutex);
  noteStatusChangedLocked();
}

uint64_t EngineManager::waitForStatusChange(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(taskMutex);
  statusChanged.wait_until(lock, deadline, [&] { return statusChanges != seen; });
  return statusChanges;
}

int EngineManager::takeId() {
  std::lock_guard<std::mutex> lock(taskMutex);
  return nextId++;
}

std::unique_ptr<TaskInfo> EngineManager::newRecord(int id) {
  auto record = std::make_unique<TaskInfo>();
  record->manager = this;
  record->id = id;
  return record;
}

void EngineManager::post(void (*fn)(void*), std::unique_ptr<TaskInfo> record) {
  TaskInfo* argument = record.release();
  if (!server->post(fn, argument)) delete argument;  // the loop has ended
}

static void postAdd(DownloadLocalServer* server, void (*fn)(void*), std::unique_ptr<TaskInfo> record,
                    int type) {
  auto* command = new AddCommand{std::move(record), type};
  if (!server->post(fn, command)) delete command;  // the loop has ended
}

int EngineManager::addUrlTask(std::string url, std::string savePath, std::string name, std::string token) {
  auto record = newRecord(takeId());
  record->url = std::move(url);
  record->savePath = std::move(savePath);
  record->name = std::move(name);
  record->token = std::move(token);
  int id = record->id;
  postAdd(server, addTaskOnLoop, std::move(record), TASK_TYPE_URL);
  return id;
}

int EngineManager::addMagnetTask(std::string infoHash, std::string savePath, std::string name,
                                 std::string token) {
  int id = takeId();  // a rejected link still uses up its id
  if (name.empty()) name = infoHash + ".torrent";
  if (infoHash.empty()) return -1;
  auto record = newRecord(id);
  record->hash = std::move(infoHash);
  record->savePath = std::move(savePath);
  record->name = std::move(name);
  record->token = std::move(token);
  postAdd(server, addTaskOnLoop, std::move(record), TASK_TYPE_MAGNET);
  return id;
}

int EngineManager::addTorrentTask(std::string torrentPath, std::string name, std::string savePath,
                                  std::vector<int> fileIndexes, std::string token, std::string singleFileName) {
  auto record = newRecord(takeId());
  record->singleFileName = std::move(singleFileName);
  record->torrentPath = std::move(torrentPath);
  record->name = std::move(name);
  record->savePath = std::move(savePath);
  record->fileIndexes = std::move(fileIndexes);
  record->token = std::move(token);
  int id = record->id;
  postAdd(server, addTaskOnLoop, std::move(record), TASK_TYPE_TORRENT);
  return id;
}

int EngineManager::addAria2Task(std::string url, std::string savePath, std::string name,
                                std::map<std::string, std::string> headers,
                                std::map<std::string, std::string> options, int maxConnections,
                                std::string token) {
  auto record = newRecord(takeId());
  record->url = std::move(url);
  record->savePath = std::move(savePath);
  record->name = std::move(name);
  record->headers = std::move(headers);
  record->options = std::move(options);
  record->maxConnections = maxConnections;
  record->token = std::move(token);
  int id = record->id;
  postAdd(server, addTaskOnLoop, std::move(record), TASK_TYPE_ARIA2);
  return id;
}

int EngineManager::addEd2kTask(std::string ed2kLink, std::string savePath, std::string name,
                               std::string token) {
  std::vector<std::string> fields = split(ed2kLink, "|");
  if (fields.size() < 5) return -1;
  auto record = newRecord(takeId());
  int64_t size = leadingInt64(fields[3]);
  record->fileSize = size > 0 ? static_cast<uint64_t>(size) : 0;
  record->hash = fields[4];
  record->name = name.empty() ? fields[2] : std::move(name);
  record->url = std::move(ed2kLink);
  record->savePath = std::move(savePath);
  record->token = std::move(token);
  int id = record->id;
  postAdd(server, addTaskOnLoop, std::move(record), TASK_TYPE_ED2K);
  return id;
}

int EngineManager::addTorrentFileTask(std::string infoHash, std::string name, std::string savePath,
                                      uint64_t fileSize, int fileIndex, std::string token) {
  auto record = newRecord(takeId());
  record->url = "bt://" + infoHash + "/" + std::to_string(fileIndex);
  record->hash = std::move(infoHash);
  record->name = std::move(name);
  record->savePath = std::move(savePath);
  record->fileSize = fileSize;
  record->fileIndex = fileIndex;
  record->token = std::move(token);
  int id = record->id;
  postAdd(server, addTaskOnLoop, std::move(record), TASK_TYPE_TORRENT_FILE);
  return id;
}

void EngineManager::addTaskOnLoop(void* argument) {
  std::unique_ptr<AddCommand> command(static_cast<AddCommand*>(argument));
  EngineManager* self = command->record->manager;
  if (self->ending) return;  // the loop runs on only for the farewells of the tasks stopped
  TaskFactory factory;
  {
    std::lock_guard<std::mutex> lock(factories().mutex);
    factory = factories().byType[command->type];
  }
  if (!factory) factory = makeBuiltinTask;
  BaseDownloadTask* task = factory ? factory(*command->record, command->type) : nullptr;
  if (!task) return;  // this kind of task is not available: the id stays unknown
  int id = command->record->id;
  task->setTaskInfo(std::move(command->record));
  std::lock_guard<std::mutex> lock(self->taskMutex);
  self->tasks[id] = task;
}

int EngineManager::startTask(int id) {
  post(startTaskOnLoop, newRecord(id));
  return 0;
}

void EngineManager::startTaskOnLoop(void* argument) {
  std::unique_ptr<TaskInfo> record(static_cast<TaskInfo*>(argument));
  if (BaseDownloadTask* task = record->manager->findTask(record->id)) task->start();
}

int EngineManager::removeTask(int id) {
  post(removeTaskOnLoop, newRecord(id));
  return 0;
}

void EngineManager::removeTaskOnLoop(void* argument) {
  std::unique_ptr<TaskInfo> record(static_cast<TaskInfo*>(argument));
  EngineManager* self = record->manager;
  BaseDownloadTask* task = self->findTask(record->id);
  if (!task) return;
  {
    std::lock_guard<std::mutex> lock(self->taskMutex);
    self->tasks.erase(record->id);
    self->statusWakes.erase(record->id);
  }
  task->stop();
  // Deleted on a later turn of the loop: the task may still be on the call stack.
  timeval delay{0, 60};
  event_base_once(self->server->getEventBase(), -1, EV_TIMEOUT, deleteTaskCallback, task, &delay);
}

void EngineManager::deleteTaskCallback(int, short, void* task) { delete static_cast<BaseDownloadTask*>(task); }

int EngineManager::selectTorrentFiles(int id, std::vector<int> fileIndexes) {
  auto record = newRecord(id);
  record->fileIndexes = std::move(fileIndexes);
  post(selectTorrentFilesOnLoop, std::move(record));
  return 0;
}

void EngineManager::selectTorrentFilesOnLoop(void* argument) {
  std::unique_ptr<TaskInfo> record(static_cast<TaskInfo*>(argument));
  BaseDownloadTask* task = record->manager->findTask(record->id);
  if (!task || task->getType() != TASK_TYPE_TORRENT) return;
  if (auto select = torrentHooks().select) select(task, record->fileIndexes);
}

void EngineManager::shutdown() { post(shutdownOnLoop, newRecord(0)); }

bool EngineManager::waitForShutdown(int timeoutMs) { return server->waitForEnd(timeoutMs); }

void EngineManager::shutdownOnLoop(void* argument) {
  std::unique_ptr<TaskInfo> record(static_cast<TaskInfo*>(argument));
  EngineManager* self = record->manager;
  if (self->ending) return;
  std::map<int, BaseDownloadTask*> stopping;
  {
    std::lock_guard<std::mutex> lock(self->taskMutex);
    stopping.swap(self->tasks);
  }
  // Stopped, not deleted: the process is ending, and callbacks of the loop's last
  // turn may still reach them.
  for (auto& entry : stopping) {
    entry.second->stop();
    self->stoppedAtShutdown.push_back(entry.second);
  }
  // The states the stops handed over reach the disk before the loop ends, and so
  // do the claims of the files made and the drops of those never used; then the
  // database is closed with its log folded in. The flush of a finished file that
  // has not begun is dropped (the state saved before it stays true).
  StateWriter::instance().waitForShutdown();
  ClaimWriter::instance().finish();
  StateWriter::instance().closeDatabase();
  // The aria2 session ends after its current pass; nothing here waits for it.
  Aria2SessionManager::requestShutdownIfBuilt();
  // No hash upload outlives the engine: each is cut short and its thread joined.
  HashUploader::instance().shutdown();
  // The DHT's bootstrap thread ends within its current pause.
  DHTManager::stopBootstrapIfBuilt();
  // The trackers of the torrents stopped hear their last announces first.
  self->ending = true;
  if (self->endHolds == 0) {
    self->server->loopBreak();
    return;
  }
  timeval grace{kEndGraceMicroseconds / 1000000, kEndGraceMicroseconds % 1000000};
  if (event_base_once(self->server->getEventBase(), -1, EV_TIMEOUT, endGraceCallback, self, &grace) != 0)
    self->server->loopBreak();
}

void EngineManager::endGraceCallback(int, short, void* manager) {
  static_cast<EngineManager*>(manager)->server->loopBreak();
}

void EngineManager::holdEnd() { endHolds += 1; }

void EngineManager::releaseEnd() {
  if (endHolds > 0) endHolds -= 1;
  if (ending && endHolds == 0) server->loopBreak();
}

void EngineManager::startOvexClientOnLoop(void* manager) {
  // The Ovex client starts only when an Ovex server is configured.
  if (EngineConfig::getInstance()->ovexServerAddress.empty()) return;
  if (OvexTrackerClient::getInstance()->start(static_cast<EngineManager*>(manager)->server) != 0)
    engine_log("ovex: the client could not start; Ovex sources are not used");
}

int EngineManager::getTaskStatus(int id, TaskStatus* status) {
  std::lock_guard<std::mutex> lock(taskMutex);
  auto it = tasks.find(id);
  if (it == tasks.end()) return -1;
  return it->second->getStatus(status);
}

int EngineManager::getSubTaskStatus(int id, int fileIndex, TaskStatus* status) {
  std::lock_guard<std::mutex> lock(taskMutex);
  auto it = tasks.find(id);
  if (it == tasks.end() || it->second->getType() != TASK_TYPE_TORRENT || !torrentHooks().status) return -1;
  return torrentHooks().status(it->second, fileIndex, status);
}

int EngineManager::getErrorCode(int id, int fileIndex) {
  std::lock_guard<std::mutex> lock(taskMutex);
  auto it = tasks.find(id);
  if (it == tasks.end()) return 0;
  BaseDownloadTask* task = it->second;
  if (task->getType() == TASK_TYPE_TORRENT && fileIndex != -1) {
    task = torrentHooks().child ? torrentHooks().child(task, fileIndex) : nullptr;
    if (!task) return 0;
  }
  return task->getErrorCode();
}

DownloadRanges EngineManager::getDownloadedRanges(int id, int fileIndex) {
  BaseDownloadTask* task = findTask(id);
  if (!task) return {};
  if (task->getType() == TASK_TYPE_TORRENT && fileIndex >= 0) {
    task = torrentHooks().child ? torrentHooks().child(task, fileIndex) : nullptr;
    if (!task) return {};
  }
  return task->getDownloadedRanges();
}

BaseDownloadTask* EngineManager::findTask(int id) {
  auto it = tasks.find(id);
  return it == tasks.end() ? nullptr : it->second;
}

size_t EngineManager::taskCount() {
  std::lock_guard<std::mutex> lock(taskMutex);
  return tasks.size();
}

}  // namespace nimbrel
