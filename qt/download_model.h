#pragma once
// One download of the service's list, or one file of a multi-file torrent download.
#include <atomic>
#include <shared_mutex>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nimbrel {

// Value of DownloadModel::downStatus, stored unchanged in the service database.
enum DownStatus : int32_t {
  DOWN_STATUS_STOPPED = 0,    // new, paused, or reset at start-up
  DOWN_STATUS_RUNNING = 1,    // an engine task exists; holds a running slot
  DOWN_STATUS_COMPLETED = 2,
  DOWN_STATUS_FAILED = 3,     // the engine refused the task or the link is of no startable kind
  DOWN_STATUS_WAITING = 4,    // in the service's waiting queue
};

class DownloadModel {
 public:
  DownloadModel() = default;
  ~DownloadModel();  // frees the sub-items
  DownloadModel(const DownloadModel&) = delete;
  DownloadModel& operator=(const DownloadModel&) = delete;

  // savePath + '/' (unless savePath ends with one) + name; for the parent record of
  // a multi-file torrent, the folder savePath + '/' alone.
  std::string getLocalPath() const;

  // The three fields the scheduler thread changes; atomic so that the interface
  // thread may read records without itemsLock.
  std::atomic<int32_t> taskId{0};  // engine task id; meaningful while downStatus is 1; not stored
  std::string name;                // file name, or the task name of a torrent (UTF-8)
  std::string savePath;            // folder the engine writes into
  std::string url;                 // the key: the link, or the .torrent path; a sub-item holds its parent's
  int64_t fileSize = 0;            // bytes; 0 until the engine reports a length
  int64_t downSize = 0;            // bytes downloaded
  int32_t speed = 0;               // bytes per second; not stored
  bool isSingle = false;           // a link or aria2 download, as opposed to a torrent task
  std::atomic<int32_t> downStatus{DOWN_STATUS_STOPPED};
  std::vector<DownloadModel*> subItems;  // owned; guarded by subItemsLock
  std::shared_mutex subItemsLock;           // non-recursive
  std::vector<int32_t> selectedIndexes;  // file indexes chosen in a torrent
  DownloadModel* parent = nullptr;       // owning record of a sub-item, not owned
  bool isMulti = false;                  // a torrent task with sub-items
  bool isSubItem = false;
  int32_t index = 0;                     // position of the file in the torrent (sub-items)
  bool isSelected = false;               // the file is selected (sub-items)
  std::atomic<bool> isDeleted{false};    // in the recycle bin
  bool isAria2 = false;                  // fetched through aria2 with stored request headers
  std::map<std::string, std::string> headers;  // request headers of an aria2 record

  // Polls in a row for which the engine did not know taskId; not stored.
  int32_t unknownStatusPolls = 0;
};

}  // namespace nimbrel
