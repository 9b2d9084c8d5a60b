/*
 * Carries one URL download through the aria2 bridge. start picks the bridge, adds the download and
 * keeps the gid it gets back; the other methods pass that gid to the bridge to query, pause or
 * remove the download. Until start has run, the bridge may be null and the gid is 0, so each of
 * them checks the pointer and has an answer ready without it.
 */
#include "engine/download/aria2_download_task.h"

#include <algorithm>

#include "engine/common/file_names.h"
#include "engine/download/aria2_session_manager.h"
#include "platform/path.h"

namespace nimbrel {

Aria2DownloadTask::Aria2DownloadTask(int id, std::string name, std::string savePath, std::string url,
                                     std::map<std::string, std::string> headers,
                                     std::map<std::string, std::string> options, int maxConnections,
                                     std::string token, Aria2SessionManager* bridge)
    : BaseDownloadTask(id, std::move(name), std::move(savePath), TASK_TYPE_ARIA2, std::move(token)),
      uris{std::move(url)},
      maxConnections(maxConnections),
      headers(std::move(headers)),
      options(std::move(options)),
      bridge(bridge) {
  // The name comes from a service reply: it never leaves the save folder. Without
  // one, aria2 names the file itself.
  if (!this->name.empty()) {
    // The parameter name was moved into the base class and hides the member, so this-> is required
    // here.
    this->name = safe_file_name(this->name, "download-" + std::to_string(id));
    filePath = join_path(this->savePath, this->name);
  }
}

// A task deleted while its download runs takes the download with it.
Aria2DownloadTask::~Aria2DownloadTask() {
  // A gid of 0 means aria2 holds nothing to take back, and stopped prevents a second removal.
  if (!stopped && gid.load() != 0) stop();
}

Aria2SessionManager* Aria2DownloadTask::session() const {
  // The choice isn't stored here but in start; the other methods read bridge directly, so a mere
  // query never creates the process's bridge.
  Aria2SessionManager* chosen = bridge.load();
  return chosen ? chosen : Aria2SessionManager::getInstance();
}

void Aria2DownloadTask::start() {
  Aria2SessionManager* chosen = session();
  // Stored before gid, so a thread in getStatus that sees a nonzero gid also finds the bridge.
  bridge.store(chosen);
  uint64_t added = chosen->addDownload(uris, savePath, name, headers, options, maxConnections);
  if (added == Aria2SessionManager::kNoGid) {
    startFailed.store(true);
    return;
  }
  gid.store(added);
}

void Aria2DownloadTask::stop() {
  // gid keeps its value after the removal, so later status calls still ask aria2 about it.
  stopped = true;
  Aria2SessionManager* chosen = bridge.load();
  if (chosen) (void)chosen->removeDownload(gid.load());
}

int Aria2DownloadTask::getStatus(TaskStatus* status) {
  const uint64_t current = gid.load();
  Aria2SessionManager* chosen = bridge.load();
  const bool refused = startFailed.load();
  if (refused || current == 0 || !chosen) {
    // Refused, or not handed to aria2 yet: its start (which builds the process's
    // bridge and loads the library for the first task) may still be under way.
    TaskStatus known;
    known.state = refused ? TASK_STATE_STOPPED : TASK_STATE_NEW;
    *status = known;
    status->id = id;
    return 0;
  }
  const int result = chosen->getStatus(current, status);
  // Set after the bridge call and whatever its result, so the record names this task even on
  // failure.
  status->id = id;
  return result;
}

DownloadRanges Aria2DownloadTask::getDownloadedRanges() {
  Aria2SessionManager* chosen = bridge.load();
  return chosen ? chosen->getDownloadedRanges(gid.load()) : DownloadRanges{};
}

uint64_t Aria2DownloadTask::getTotalLength() {
  // 0 stands for "not known yet". The result of getStatus can be ignored because the record starts
  // zeroed, and a length of 0 just means asking again.
  if (cachedTotalLength == 0) {
    TaskStatus status{};
    (void)getStatus(&status);
    cachedTotalLength = status.totalLength;
  }
  return cachedTotalLength;
}

std::string Aria2DownloadTask::getFilePath() {
  if (!filePath.empty()) return filePath;
  Aria2DownloadSnapshot snapshot;
  Aria2SessionManager* chosen = bridge.load();
  // An empty path in the snapshot leaves filePath empty, so the next call asks again; the first
  // real path is kept.
  if (chosen && chosen->getSnapshot(gid.load(), &snapshot) == 0) filePath = snapshot.filePath;
  return filePath;
}

int Aria2DownloadTask::findAvailableRange(uint64_t offset, uint64_t wanted, DownloadResRange* out) {
  for (const auto& range : getDownloadedRanges()) {
    auto start = static_cast<uint64_t>(range->offset);
    uint64_t end = start + static_cast<uint64_t>(range->length);
    if (offset < start || offset >= end) continue;
    out->offset = static_cast<int64_t>(offset);
    // With a range of 200 bytes from 100, offset 250 and wanted 100 give min(100, 300 - 250) = 50.
    out->length = static_cast<int64_t>(std::min(wanted, end - offset));
    return 1;
  }
  return 0;
}

int Aria2DownloadTask::switchToStreaming() {
  if (streamingSwitched) return 0;
  // Set before the bridge is asked, so a failed switch is not tried again.
  streamingSwitched = true;
  Aria2SessionManager* chosen = bridge.load();
  return chosen ? chosen->pauseDownload(gid.load()) : -1;
}

BaseDownloadTask* makeAria2Task(const TaskInfo& record, int type) {
  if (type != TASK_TYPE_ARIA2) return nullptr;
  // The caller owns the new task. No bridge is passed, so start falls back to the process's one.
  return new Aria2DownloadTask(record.id, record.name, record.savePath, record.url, record.headers,
                               record.options, record.maxConnections, record.token);
}

}  // namespace nimbrel
