// The download list's control operations (interface thread).
#include <sys/stat.h>

#include <QDir>
#include <algorithm>
#include <set>

#include "engine/common/file_names.h"
#include "platform/path.h"
#include "qt/detail/service_log_line.h"
#include "qt/download_service.h"
#include "qt/link_naming.h"

namespace nimbrel {
namespace {

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned. The comparison is case-sensitive.
bool beginsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// One spelling per path: no doubled or trailing separators, no "." parts.
std::string normalPath(const std::string& path) {
  // For example "/a//b/./c/" becomes "/a/b/c". This works on the text alone and does not resolve
  // symbolic links.
  return QDir::cleanPath(QString::fromStdString(path)).toStdString();
}

// lstat does not follow links, so a symbolic link whose target is gone still counts as taken. A
// failing lstat reads as "not there".
bool existsOnDisk(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

}  // namespace

// Gathers the paths of all records, then tries the name and its numbered forms against both that
// set and the disk. The set is needed because a waiting download may have no file yet. The caller
// holds itemsLock and must insert the new record before releasing it, or a second caller could get
// the same name.
std::string DownloadService::unusedNameLocked(const std::string& folder, const std::string& given, bool isFolder) {
  if (given.empty()) return given;  // the engine names the file itself
  // A name the file system cannot hold is cut as the engine cuts it, so that the
  // record names the file the engine writes.
  const std::string name = fit_file_name(given);
  std::set<std::string> used;
  // Records in the recycle bin are included too, so a recovered one does not find its path given
  // to another.
  for (const auto& entry : items) {
    DownloadModel* record = entry.second;
    used.insert(normalPath(record->getLocalPath()));
    std::shared_lock<std::shared_mutex> subLock(record->subItemsLock);
    for (const DownloadModel* sub : record->subItems) used.insert(normalPath(sub->getLocalPath()));
  }
  auto taken = [&](const std::string& candidate) {
    const std::string path = normalPath(join_path(folder, candidate));
    return used.count(path) != 0 || existsOnDisk(path);
  };
  if (!taken(name)) return name;
  // Counts up from 1 and takes the first gap: with "a.mp4" and "a (2).mp4" taken, the result is "a
  // (1).mp4".
  for (int n = 1;; ++n) {
    std::string candidate = isFolder ? numberedFolderName(name, n) : numberedFileName(name, n);
    if (!taken(candidate)) return candidate;
  }
}

// A record is in the queue at most once; queued again, it keeps its place. The text is a format
// with one %s for the name.
void DownloadService::queueRecord(DownloadModel* record, const char* text) {
  std::unique_lock<std::mutex> lock(queueMutex);
  if (std::find(waitingTasks.begin(), waitingTasks.end(), record) == waitingTasks.end()) {
    waitingTasks.push_back(record);
    SERVICE_LOG(text, record->name.c_str());
  }
  queueCondition.notify_all();
}

// The counter is atomic, yet it is lowered under queueMutex so that a thread checking it under
// that mutex before waiting on the condition cannot miss the change.
void DownloadService::giveBackSlot() {
  std::unique_lock<std::mutex> lock(queueMutex);
  down_ing_count.fetch_sub(1);
  queueCondition.notify_all();
}

// Takes only queueMutex, so the lock order allows calling it with itemsLock held.
size_t DownloadService::waitingCount() {
  std::unique_lock<std::mutex> lock(queueMutex);
  return waitingTasks.size();
}

// Finds or creates the record, marks it waiting and queues it; nothing is started in the engine
// here. For a known URL the name argument is ignored.
int DownloadService::addDownloadWithOptions(std::string url, std::string name, bool useAria2,
                                            std::map<std::string, std::string> headers) {
  std::unique_lock<std::shared_mutex> lock(itemsLock);
  SERVICE_LOG("add download:%s aria2=%d", name.c_str(), useAria2 ? 1 : 0);
  DownloadModel* record;
  auto found = items.find(url);
  if (found == items.end()) {
    record = new DownloadModel();
    record->url = url;
    record->name = unusedNameLocked(basePath, name);
    record->savePath = basePath;
    record->isSingle = true;
    items[url] = record;
    saveDownloadItem(record);
  } else {
    record = found->second;
    // A record added again for aria2 takes the headers given now (the host's current
    // download credentials); any other call keeps the stored ones.
    if (record->isAria2 && !useAria2) headers = record->headers;
  }
  int32_t status = record->downStatus.load();
  // Leaves before the headers are stored, so a running or completed record keeps its old ones.
  if (status == DOWN_STATUS_RUNNING || status == DOWN_STATUS_COMPLETED) return 0;
  // Once a record is an aria2 one it stays so. resumeDownload arrives here through addDownload
  // with useAria2 false and no headers, and the stored headers picked up above keep it working.
  if (record->isAria2 || useAria2) {
    record->isAria2 = true;
    record->headers = std::move(headers);
    saveAria2Headers(record);
  }
  // Set before queueing, because pauseLocked takes a record out of the queue only when its status
  // is waiting.
  record->downStatus = DOWN_STATUS_WAITING;
  saveDownloadItem(record);
  queueRecord(record, "waitingTasks push1:%s");
  return 0;
}

int DownloadService::addDownload(std::string url, std::string name) {
  return addDownloadWithOptions(std::move(url), std::move(name), false, {});
}

// Finds or creates the record, makes indexes its selection, adds up the sizes of the selected
// files and then acts on what is still to be fetched. url is the path of the .torrent, which is
// what the parser is given.
int DownloadService::addTorrentDownload(std::string url, std::string name, std::vector<int> indexes,
                                        bool isMulti) {
  std::unique_lock<std::shared_mutex> lock(itemsLock);
  DownloadModel* record;
  auto found = items.find(url);
  if (found == items.end()) {
    record = new DownloadModel();
    record->url = url;
    // The file of a single-file torrent, or the folder of a multi-file one.
    record->name = unusedNameLocked(basePath, name, isMulti);
    record->isSingle = false;
    record->selectedIndexes.assign(indexes.begin(), indexes.end());
    record->isMulti = isMulti;
    record->savePath = basePath;
    // For a multi-file torrent savePath is the torrent's own folder: basePath "/dl" and name
    // "Show" give "/dl/Show", and a file with folder "s1" is saved in "/dl/Show/s1".
    if (isMulti) {
      if (record->savePath.empty() || record->savePath.back() != '/') record->savePath += '/';
      record->savePath += record->name;
      std::vector<TorrentFileItem> files;
      if (helpers.parseTorrentFiles) files = helpers.parseTorrentFiles(url);
      std::unique_lock<std::shared_mutex> subLock(record->subItemsLock);
      for (const TorrentFileItem& file : files) {
        auto* sub = new DownloadModel();
        sub->parent = record;
        sub->isSubItem = true;
        sub->name = file.name;
        sub->savePath = record->savePath;
        if (!file.folder.empty()) {
          if (sub->savePath.back() != '/') sub->savePath += '/';
          sub->savePath += file.folder;
        }
        sub->fileSize = file.length;
        sub->index = file.index;
        // Sub-items share the torrent's URL; index tells them apart.
        sub->url = url;
        record->subItems.push_back(sub);
      }
    }
    items[url] = record;
    saveDownloadItem(record);
  } else {
    record = found->second;
  }

  // The record's own isMulti decides, not the argument. The new selection replaces the old one, so
  // files missing from indexes become unselected.
  if (record->isMulti) {
    std::unique_lock<std::shared_mutex> subLock(record->subItemsLock);
    for (DownloadModel* sub : record->subItems)
      sub->isSelected = std::find(indexes.begin(), indexes.end(), sub->index) != indexes.end();
  }
  saveSubDownloadItems(record);

  // Example: of three 100-byte files, 0 is complete, 1 is half done and 2 is unselected. Then
  // totalSize is 200, doneSize is 150 and pending holds only 1.
  std::vector<int> pending;
  int64_t totalSize = 0;
  int64_t doneSize = 0;
  if (record->isMulti) {
    std::shared_lock<std::shared_mutex> subLock(record->subItemsLock);
    for (DownloadModel* sub : record->subItems) {
      if (!sub->isSelected) continue;
      totalSize += sub->fileSize;
      doneSize += sub->downSize;
      if (sub->downStatus != DOWN_STATUS_COMPLETED) pending.push_back(sub->index);
    }
  } else {
    // Without sub-items there is nothing to add up, so both sizes restart at 0 and every given
    // index counts as pending.
    pending = indexes;
  }
  record->selectedIndexes.assign(indexes.begin(), indexes.end());
  record->fileSize = totalSize;
  record->downSize = doneSize;

  int32_t status = record->downStatus.load();
  if (pending.empty()) {
    pauseLocked(record);
    // pauseLocked has just set the record to stopped, so a finished selection is marked completed
    // afterwards. The test for 0 keeps an empty selection, or a torrent whose files could not be
    // read, from passing as completed.
    if (record->fileSize != 0 && record->fileSize == record->downSize) record->downStatus = DOWN_STATUS_COMPLETED;
    saveDownloadItem(record);
  } else if (status == DOWN_STATUS_STOPPED || status == DOWN_STATUS_FAILED || status == DOWN_STATUS_WAITING ||
             (status == DOWN_STATUS_COMPLETED && record->isMulti)) {
    // A completed multi-file torrent comes here when the new selection adds an unfinished file.
    // Starting it also takes the record out of the recycle bin.
    record->downStatus = DOWN_STATUS_WAITING;
    record->isDeleted = false;
    saveDownloadItem(record);
    queueRecord(record, "waitingTasks push2:%s");
  } else if (status == DOWN_STATUS_RUNNING) {
    // A running torrent keeps its task and its slot; the engine is only told the new files,
    // without those already complete.
    engine->selectTorrentFiles(record->taskId, pending);
    record->isDeleted = false;
    saveDownloadItem(record);
  }
  return 0;
}

// Undoes whatever the current status holds: a running record gives back its slot, a waiting one
// leaves the queue. The caller holds itemsLock for writing, so the status cannot be changed by
// another holder of that lock in between.
void DownloadService::pauseLocked(DownloadModel* record) {
  int32_t status = record->downStatus.load();
  if (status == DOWN_STATUS_RUNNING) {
    giveBackSlot();
  } else if (status == DOWN_STATUS_WAITING) {
    std::unique_lock<std::mutex> lock(queueMutex);
    SERVICE_LOG("waitingTasks remove:%s", record->name.c_str());
    waitingTasks.remove(record);
    queueCondition.notify_all();
  }
  record->downStatus = DOWN_STATUS_STOPPED;
  // Tested apart from the status, so a task is also removed for a record that is no longer
  // running.
  if (record->taskId > 0) {
    engine->removeTask(record->taskId);
    if (record->isMulti) {
      {
        std::unique_lock<std::shared_mutex> subLock(record->subItemsLock);
        // Completed files keep their status, which lets addTorrentDownload leave them out when the
        // torrent is resumed.
        for (DownloadModel* sub : record->subItems)
          if (sub->downStatus == DOWN_STATUS_RUNNING) sub->downStatus = DOWN_STATUS_WAITING;
      }
      saveSubDownloadItems(record);
    }
  }
  saveDownloadItem(record);
}

int DownloadService::pauseDownload(std::string url) {
  std::unique_lock<std::shared_mutex> lock(itemsLock);
  auto found = items.find(url);
  if (found != items.end()) pauseLocked(found->second);
  return 0;
}

int DownloadService::pauseAllDownloads() {
  // pauseDownload needs itemsLock exclusively, so the loop works on copied URLs after the shared
  // lock is released. A URL deleted in between is simply not found.
  std::vector<std::string> urls;
  {
    std::shared_lock<std::shared_mutex> lock(itemsLock);
    for (const auto& entry : items) {
      int32_t status = entry.second->downStatus.load();
      if (status == DOWN_STATUS_RUNNING || status == DOWN_STATUS_WAITING) urls.push_back(entry.first);
    }
  }
  for (const std::string& url : urls) pauseDownload(url);
  return 0;
}

// Resuming is adding again under the same URL with the stored name and selection, copied first
// because the add methods take itemsLock themselves.
int DownloadService::resumeDownload(std::string url) {
  std::string name;
  bool isSingle;
  bool isMulti;
  std::vector<int> indexes;
  {
    std::shared_lock<std::shared_mutex> lock(itemsLock);
    auto found = items.find(url);
    if (found == items.end()) return 0;
    DownloadModel* record = found->second;
    name = record->name;
    isSingle = record->isSingle;
    isMulti = record->isMulti;
    indexes.assign(record->selectedIndexes.begin(), record->selectedIndexes.end());
  }
  if (isSingle) return addDownload(url, name);
  return addTorrentDownload(url, name, indexes, isMulti);
}

int DownloadService::recycleDownload(std::string url) {
  std::unique_lock<std::shared_mutex> lock(itemsLock);
  auto found = items.find(url);
  if (found == items.end()) return 0;
  DownloadModel* record = found->second;
  int32_t status = record->downStatus.load();
  // Other states are left alone, since pauseLocked would turn a completed record into a stopped
  // one.
  if (status == DOWN_STATUS_RUNNING || status == DOWN_STATUS_WAITING) pauseLocked(record);
  record->isDeleted = true;
  saveDownloadItem(record);
  return 0;
}

// Only takes the record out of the recycle bin; a download stopped by recycling stays stopped
// until it is resumed.
int DownloadService::recoverDownload(std::string url) {
  std::unique_lock<std::shared_mutex> lock(itemsLock);
  auto found = items.find(url);
  if (found == items.end()) return 0;
  found->second->isDeleted = false;
  saveDownloadItem(found->second);
  return 0;
}

int DownloadService::deleteDownload(std::string url) {
  std::unique_lock<std::shared_mutex> lock(itemsLock);
  auto found = items.find(url);
  if (found == items.end()) return 0;
  DownloadModel* record = found->second;
  if (beginsWith(record->url, "magnet")) {
    // A magnet record's file is a .torrent, and a torrent record has that file's path as its URL,
    // so a match means the file is still in use.
    std::string torrentPath = record->getLocalPath();
    for (const auto& entry : items)
      if (entry.second->url == torrentPath) return 500;
  }
  int32_t status = record->downStatus.load();
  if (status == DOWN_STATUS_RUNNING || status == DOWN_STATUS_WAITING) pauseLocked(record);
  removeDownloadRecords(record);
  // From here no lookup finds the record. Pointers handed out earlier by findDownload or
  // getDownloadList must not be used any more.
  items.erase(found);
  // Released after every database job already queued, which may still read it.
  dbPool.start([record] { delete record; });
  return 0;
}

// A record in the recycle bin counts as absent here, while findDownload still returns it.
bool DownloadService::hasDownload(const std::string& url) {
  std::shared_lock<std::shared_mutex> lock(itemsLock);
  auto found = items.find(url);
  return found != items.end() && !found->second->isDeleted;
}

// The service keeps ownership, and the lock is released on return, so the pointer is good only
// until deleteDownload removes the record.
DownloadModel* DownloadService::findDownload(const std::string& url) {
  std::shared_lock<std::shared_mutex> lock(itemsLock);
  auto found = items.find(url);
  return found == items.end() ? nullptr : found->second;
}

std::vector<int> DownloadService::getSelectedIndexes(const std::string& url) {
  std::shared_lock<std::shared_mutex> lock(itemsLock);
  auto found = items.find(url);
  if (found == items.end()) return {};
  return std::vector<int>(found->second->selectedIndexes.begin(), found->second->selectedIndexes.end());
}

int DownloadService::getDownloadList(std::vector<DownloadModel*>& out, int view) {
  std::shared_lock<std::shared_mutex> lock(itemsLock);
  for (const auto& entry : items) {
    DownloadModel* record = entry.second;
    bool completed = record->downStatus == DOWN_STATUS_COMPLETED;
    bool deleted = record->isDeleted;
    // The recycle bin comes before completion: a completed record that was recycled appears in
    // view 3 and not in view 2. Records come out in URL order, as the map holds them.
    bool shown = view == 2 ? completed && !deleted : view == 3 ? deleted : !completed && !deleted;
    if (shown) out.push_back(record);
  }
  return 0;
}

}  // namespace nimbrel
