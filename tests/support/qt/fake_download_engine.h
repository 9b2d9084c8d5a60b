/*
 * Stands in for a download engine with a map of task statuses and a log of calls, and transfers
 * nothing. Accepted add operations pass through add(), which checks the refusals, assigns an id
 * and creates the task that later queries read. Tests steer the outcome through setStatus,
 * setSubStatus and completeAfterQueries, then inspect calls() and count(). Status queries leave no
 * log entry, and shutdown only raises a counter. One non-recursive mutex guards all state, so a
 * method holding it must not call another that locks.
 */
#pragma once
// A scripted engine for the download service's tests: it records every call, hands
// out ids from 1000 like the real one, and reports whatever status the test sets.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/common/utils.h"
#include "qt/download_engine.h"

namespace nimbrel::test {

class FakeDownloadEngine : public DownloadEngine {
 public:
  // One logged operation; fields that do not apply to it keep their defaults. Add arguments
  // without a field here are discarded, so tests cannot check them.
  struct Call {
    std::string operation;  // "addUrl", "addTorrent", "addAria2", "addEd2k", "addMagnet", "start", "remove", "select"
    int id = 0;
    std::string argument;  // url, torrent path or hash
    std::vector<int> indexes;
    std::map<std::string, std::string> headers;
    std::map<std::string, std::string> options;
    int connections = 0;
  };
  static Call makeCall(const std::string& operation, int id, const std::string& argument = "") {
    Call call;
    call.operation = operation;
    call.id = id;
    call.argument = argument;
    return call;
  }

  // Add operations answer this for the given operation instead of a new id.
  void refuse(const std::string& operation, int answer = -1) {
    std::lock_guard<std::mutex> lock(mutex);
    // Stays in force until allow(). Only add() looks here, so the key must be an add operation's
    // log name, such as "addUrl"; refusing "start" changes nothing.
    refusals[operation] = answer;
  }
  void allow(const std::string& operation) {
    std::lock_guard<std::mutex> lock(mutex);
    refusals.erase(operation);
  }
  // Sets the status a task reports; the task must exist (added and not removed).
  void setStatus(int id, uint64_t total, uint64_t completed, int speed, int state) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = tasks.find(id);
    if (found == tasks.end()) return;
    // Starts from a fresh status, so fields not set below fall back to their defaults instead of
    // keeping earlier values.
    found->second = TaskStatus{};
    found->second.id = id;
    found->second.totalLength = total;
    found->second.completedLength = completed;
    found->second.speed = speed;
    found->second.state = state;
  }
  // Works before the task exists, but getSubTaskStatus answers -1 until it does.
  void setSubStatus(int id, int fileIndex, uint64_t total, uint64_t completed, int state) {
    std::lock_guard<std::mutex> lock(mutex);
    TaskStatus status{};
    status.id = id;
    status.totalLength = total;
    status.completedLength = completed;
    status.state = state;
    subStatus[{id, fileIndex}] = status;
  }
  // The engine forgets the task: status queries answer -1.
  void forget(int id) {
    std::lock_guard<std::mutex> lock(mutex);
    tasks.erase(id);
  }
  // Every task reports complete with this size after being queried this many times.
  void completeAfterQueries(int queries, uint64_t size) {
    std::lock_guard<std::mutex> lock(mutex);
    autoCompleteQueries = queries;
    autoCompleteSize = size;
  }

  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
  }
  // Refused and rejected adds count too, since they are logged as well.
  int count(const std::string& operation) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const Call& call : log) n += call.operation == operation;
    return n;
  }
  bool knows(int id) {
    std::lock_guard<std::mutex> lock(mutex);
    return tasks.count(id) > 0;
  }
  int shutdownCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return shutdowns;
  }

  int addUrlTask(const std::string& url, const std::string&, const std::string&, const std::string&) override {
    return add(makeCall("addUrl", 0, url));
  }
  int addTorrentTask(const std::string& torrentPath, const std::string&, const std::string&,
                     const std::vector<int>& fileIndexes, const std::string&) override {
    Call call = makeCall("addTorrent", 0, torrentPath);
    call.indexes = fileIndexes;
    return add(call);
  }
  int addAria2Task(const std::string& url, const std::string&, const std::string&,
                   const std::map<std::string, std::string>& headers,
                   const std::map<std::string, std::string>& options, int maxConnections,
                   const std::string&) override {
    Call call = makeCall("addAria2", 0, url);
    call.headers = headers;
    call.options = options;
    call.connections = maxConnections;
    return add(call);
  }
  int addEd2kTask(const std::string& link, const std::string&, const std::string&, const std::string&) override {
    // Like the engine: a link of fewer than five '|'-separated fields makes no task.
    if (split(link, "|").size() < 5) {
      // Logged with id 0 and without add(), so no task is created and a configured refusal is not
      // consulted.
      record(makeCall("addEd2k", 0, link));
      return 0;
    }
    return add(makeCall("addEd2k", 0, link));
  }
  int addMagnetTask(const std::string& infoHash, const std::string&, const std::string&,
                    const std::string&) override {
    if (infoHash.empty()) {
      // An empty hash is answered before refusals are looked up, so it gives -1 whatever refuse()
      // has set.
      record(makeCall("addMagnet", 0, infoHash));
      return -1;
    }
    return add(makeCall("addMagnet", 0, infoHash));
  }
  // Succeeds and logs even for an unknown id, so a test must check knows() or the status to see
  // whether a task was there.
  int startTask(int id) override {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(makeCall("start", id));
    auto found = tasks.find(id);
    if (found != tasks.end()) found->second.state = TASK_STATE_RUNNING;
    return 0;
  }
  int removeTask(int id) override {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(makeCall("remove", id));
    // Sub-statuses and query counts of the id stay behind, but new tasks never inherit them
    // because nextId only rises.
    tasks.erase(id);
    return 0;
  }
  int selectTorrentFiles(int id, const std::vector<int>& fileIndexes) override {
    std::lock_guard<std::mutex> lock(mutex);
    Call call = makeCall("select", id);
    call.indexes = fileIndexes;
    log.push_back(call);
    return 0;
  }
  int getTaskStatus(int id, TaskStatus* status) override {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = tasks.find(id);
    // The caller's status is left untouched for an unknown task.
    if (found == tasks.end()) return -1;
    // Queries are counted per task, and only while this mode is on. After completeAfterQueries(3,
    // 5000) the first two queries return the stored status, and from the third on the task reports
    // 5000 of 5000 bytes, complete, overriding a later setStatus.
    if (autoCompleteQueries > 0 && ++queries[id] >= autoCompleteQueries) {
      found->second.totalLength = autoCompleteSize;
      found->second.completedLength = autoCompleteSize;
      found->second.state = TASK_STATE_COMPLETE;
    }
    *status = found->second;
    return 0;
  }
  int getSubTaskStatus(int id, int fileIndex, TaskStatus* status) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!tasks.count(id)) return -1;
    auto found = subStatus.find({id, fileIndex});
    // A file without a set status still answers 0 and leaves the caller's struct as it was passed
    // in.
    if (found != subStatus.end()) *status = found->second;
    return 0;
  }
  void shutdown() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++shutdowns;
  }

 private:
  void record(const Call& call) {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(call);
  }
  // Lookup, numbering and logging share one lock, so log order matches id order when several
  // threads add tasks.
  int add(Call call) {
    std::lock_guard<std::mutex> lock(mutex);
    auto refused = refusals.find(call.operation);
    if (refused != refusals.end()) {
      // The answer is logged as the id, but no task is created and no number is used up: after
      // 1000 and a refusal, the next task is 1001.
      call.id = refused->second;
      log.push_back(call);
      return refused->second;
    }
    call.id = nextId++;
    // A new task has a default status apart from its id until startTask, setStatus or automatic
    // completion changes it.
    TaskStatus status{};
    status.id = call.id;
    tasks[call.id] = status;
    log.push_back(call);
    return call.id;
  }

  std::mutex mutex;
  int nextId = 1000;
  std::map<int, TaskStatus> tasks;
  // Keyed by task id and file index.
  std::map<std::pair<int, int>, TaskStatus> subStatus;
  std::map<std::string, int> refusals;
  std::map<int, int> queries;
  std::vector<Call> log;
  int autoCompleteQueries = 0;
  uint64_t autoCompleteSize = 0;
  int shutdowns = 0;
};

}  // namespace nimbrel::test
