// The scheduler thread, the start of one record, the poll of the engine and shutdown.
#include <QTimerEvent>

#include "qt/detail/service_log_line.h"
#include "qt/download_service.h"

namespace nimbrel {
namespace {

// Polls in a row that may find a running record's task unknown to the engine before
// the record is failed; the first poll may come before the engine loop created it.
constexpr int32_t kUnknownStatusPollLimit = 5;

bool beginsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// 40 upper-case hex digits from the "xt=urn:btih:" field, or "" (32-character base32
// hashes need the link helpers).
std::string hashFromMagnetLink(const std::string& link) {
  const std::string field = "xt=urn:btih:";
  size_t at = link.find(field);
  if (at == std::string::npos) return "";
  std::string hash = link.substr(at + field.size(), 40);
  if (hash.size() != 40) return "";
  for (char& c : hash) {
    if (!isxdigit(static_cast<unsigned char>(c))) return "";
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  }
  return hash;
}

}  // namespace

bool DownloadService::scheduleOnce() {
  if (stopRequested) return false;
  {
    std::unique_lock<std::mutex> lock(queueMutex);
    if (down_ing_count >= kMaxRunning || waitingTasks.empty()) {
      SERVICE_LOG("wait! down_ing_count=%d waitingTasks=%d", down_ing_count.load(),
                  static_cast<int>(waitingTasks.size()));
      // The stop flag is tested under the mutex that shutdown takes to wake us, so
      // a stop between the test and the wait is never lost.
      while (!stopRequested && (down_ing_count >= kMaxRunning || waitingTasks.empty()))
        queueCondition.wait(lock);
      SERVICE_LOG("wait notify! down_ing_count=%d waitingTasks=%d", down_ing_count.load(),
                  static_cast<int>(waitingTasks.size()));
      return !stopRequested;
    }
  }
  {
    std::unique_lock<std::shared_mutex> itemsLocker(itemsLock);
    DownloadModel* record = nullptr;
    {
      std::unique_lock<std::mutex> lock(queueMutex);
      if (!waitingTasks.empty() && down_ing_count < kMaxRunning) {
        record = waitingTasks.front();
        waitingTasks.pop_front();
        SERVICE_LOG("waitingTasks pop:%s", record->name.c_str());
        down_ing_count.fetch_add(1);
        SERVICE_LOG("start download:%s", record->name.c_str());
      }
    }
    if (record) startDownload(record);
  }
  return !stopRequested;
}

std::string DownloadService::requestToken() {
  return helpers.makeRequestToken ? helpers.makeRequestToken() : std::string();
}

std::string DownloadService::magnetHash(const std::string& url) {
  return helpers.getMagnetHash ? helpers.getMagnetHash(url) : hashFromMagnetLink(url);
}

void DownloadService::startDownload(DownloadModel* record) {
  int32_t status = record->downStatus.load();
  if (status != DOWN_STATUS_FAILED && status != DOWN_STATUS_WAITING) {
    giveBackSlot();
    return;
  }
  int id = -1;
  if (!record->isSingle) {
    std::vector<int> indexes(record->selectedIndexes.begin(), record->selectedIndexes.end());
    id = engine->addTorrentTask(record->url, record->name, record->savePath, indexes, requestToken());
  } else if (record->isAria2) {
    id = engine->addAria2Task(record->url, record->savePath, record->name, record->headers,
                              {{"min-split-size", "128K"}}, 128, requestToken());
  } else if (beginsWith(record->url, "http") || beginsWith(record->url, "ftp")) {
    id = engine->addUrlTask(record->url, record->savePath, record->name, requestToken());
  } else if (beginsWith(record->url, "ed2k")) {
    id = engine->addEd2kTask(record->url, record->savePath, record->name, requestToken());
  } else if (beginsWith(record->url, "magnet")) {
    id = engine->addMagnetTask(magnetHash(record->url), record->savePath, record->name, requestToken());
  }
  if (id > 0) {
    record->taskId = id;
    record->downStatus = DOWN_STATUS_RUNNING;
    record->isDeleted = false;
    record->unknownStatusPolls = 0;
    saveDownloadItem(record);
    engine->startTask(id);
    return;
  }
  record->downStatus = DOWN_STATUS_FAILED;
  record->isDeleted = false;
  saveDownloadItem(record);
  giveBackSlot();
}

void DownloadService::timerEvent(QTimerEvent* event) {
  if (event->timerId() == pollTimerId) pollDownloads();
}

void DownloadService::pollDownloads() {
  std::unique_lock<std::shared_mutex> lock(itemsLock);
  for (const auto& entry : items) {
    DownloadModel* record = entry.second;
    if (record->downStatus != DOWN_STATUS_RUNNING) continue;
    TaskStatus status{};
    if (engine->getTaskStatus(record->taskId, &status) < 0) {
      // The engine does not know the task: keep the sizes; give up after a few polls
      // so that lost tasks cannot hold running slots for ever.
      record->speed = 0;
      if (++record->unknownStatusPolls < kUnknownStatusPollLimit) continue;
      giveBackSlot();
      record->downStatus = DOWN_STATUS_FAILED;
      engine->removeTask(record->taskId);
      saveDownloadItem(record);
      continue;
    }
    record->unknownStatusPolls = 0;
    record->downSize = static_cast<int64_t>(status.completedLength);
    record->fileSize = static_cast<int64_t>(status.totalLength);
    record->speed = status.speed;
    if (!record->subItems.empty()) {
      std::unique_lock<std::shared_mutex> subLock(record->subItemsLock);
      for (DownloadModel* sub : record->subItems) {
        if (!sub->isSelected || sub->downStatus == DOWN_STATUS_COMPLETED) continue;
        TaskStatus subStatus{};
        // A file the engine reports nothing of keeps what was known.
        if (engine->getSubTaskStatus(record->taskId, sub->index, &subStatus) < 0) continue;
        // The file's length is known from the torrent; an engine total of 0 means not yet.
        if (subStatus.totalLength != 0) sub->fileSize = static_cast<int64_t>(subStatus.totalLength);
        sub->downSize = static_cast<int64_t>(subStatus.completedLength);
        sub->speed = subStatus.speed;
        // A file not started yet waits for its turn within the running task.
        sub->downStatus = subStatus.state == TASK_STATE_NEW ? DOWN_STATUS_WAITING : subStatus.state;
      }
    }
    if (status.state == TASK_STATE_COMPLETE && !record->subItems.empty()) {
      // A finished task has every selected file on disk, also one the engine never
      // reported on (a file of 0 bytes has nothing to fetch).
      std::unique_lock<std::shared_mutex> subLock(record->subItemsLock);
      for (DownloadModel* sub : record->subItems) {
        if (!sub->isSelected || sub->downStatus == DOWN_STATUS_COMPLETED) continue;
        sub->downSize = sub->fileSize;
        sub->speed = 0;
        sub->downStatus = DOWN_STATUS_COMPLETED;
      }
    }
    if (status.state == TASK_STATE_COMPLETE || status.state == TASK_STATE_STOPPED) {
      giveBackSlot();
      record->downStatus = status.state;
      engine->removeTask(record->taskId);
      if (status.state == TASK_STATE_COMPLETE && completeCallback) completeCallback(completeCallbackOwner, record);
    }
    saveDownloadItem(record);
    saveSubDownloadItems(record);
  }
}

void DownloadService::setDownloadCompleteCallback(void* owner, DownloadCompleteCallback callback) {
  completeCallbackOwner = owner;
  completeCallback = callback;
}

void DownloadService::shutdown() {
  stopRequested = true;
  {
    std::unique_lock<std::mutex> lock(queueMutex);
    queueCondition.notify_all();
  }
  pauseAllDownloads();
  scheduler.waitForEnd();
  engine->shutdown();
  if (!engine->waitForShutdown(kEngineShutdownWaitMs))
    SERVICE_LOG("engine shutdown: not ended within %d ms", kEngineShutdownWaitMs);
  if (pollTimerId != 0) killTimer(pollTimerId);
  pollTimerId = 0;
}

}  // namespace nimbrel
