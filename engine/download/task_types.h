#pragma once
// Types the engine shares with the download service.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nimbrel {

class EngineManager;

enum TaskType : int {
  TASK_TYPE_ED2K = 1,          // DownloadTask for an ed2k link
  TASK_TYPE_TORRENT_FILE = 2,  // DownloadTask for one file of a torrent
  TASK_TYPE_URL = 3,           // DownloadTask for an http, https or ftp link
  TASK_TYPE_MAGNET = 4,        // MagnetDownloadTask
  TASK_TYPE_ARIA2 = 5,         // Aria2DownloadTask
  TASK_TYPE_TORRENT = 6,       // TorrentDownloadTask
};

enum TaskState : int {
  TASK_STATE_NEW = 0,
  TASK_STATE_RUNNING = 1,
  TASK_STATE_COMPLETE = 2,
  TASK_STATE_STOPPED = 3,  // stopped or failed
};

// Why a task ended in state 3, as its error code (EngineManager::getErrorCode)
// reports it once the task has failed; 0 while it has not. Negative, so that
// they never read as the HTTP status a resource query may leave there.
enum TaskFailure : int {
  TASK_FAILURE_NONE = 0,
  TASK_FAILURE_WRITE = -10,           // the file could not be opened or written
  TASK_FAILURE_DISK_FULL = -11,       // no space left on the file system (or quota)
  TASK_FAILURE_FILE_TOO_LARGE = -12,  // over the largest file the system allows this process
  TASK_FAILURE_NOT_WRITABLE = -13,    // the folder or file may not be written
  TASK_FAILURE_BAD_PIECE = -14,       // a piece kept failing its hash check from every source
  TASK_FAILURE_NO_SOURCE = -15,       // no source is left that could deliver
  TASK_FAILURE_UNREADABLE = -16,      // the finished file could not be read back for its check
  TASK_FAILURE_NO_MEMORY = -17,       // the piece state of this size could not be made
  TASK_FAILURE_CONTENT_CHANGED = -18,  // the server's file kept changing while it downloaded
  TASK_FAILURE_PATH_TAKEN = -19,       // a file or folder the download did not create is at its path
};

// What a task reports on request. Until a task is complete it reports at most
// totalLength - 1 as completedLength.
struct TaskStatus {
  int32_t id = 0;
  int32_t reserved = 0;
  uint64_t totalLength = 0;      // bytes, 0 while unknown
  uint64_t completedLength = 0;  // bytes
  int32_t speed = 0;             // bytes per second
  int32_t state = 0;             // TaskState
  int32_t health = 0;
};

// One downloaded byte range of a task's file.
struct DownloadResRange {
  int64_t offset = 0;
  int64_t length = 0;
};
using DownloadRanges = std::list<std::shared_ptr<DownloadResRange>>;

// One command for the engine loop: filled by an EngineManager entry point on the
// caller's thread and handed to the loop. The record of an add command becomes the
// property of the task it creates.
struct TaskInfo {
  EngineManager* manager = nullptr;
  int id = 0;
  std::string torrentPath;
  std::string url;
  std::string savePath;
  std::string name;
  std::string token;
  std::map<std::string, std::string> headers;  // aria2 tasks
  std::map<std::string, std::string> options;  // aria2 tasks
  int maxConnections = 0;                      // aria2 tasks
  uint64_t fileSize = 0;                       // bytes, when known in advance
  int fileIndex = 0;                           // one file of a torrent
  std::string hash;                            // info-hash of a magnet link, hash field of an ed2k link
  std::vector<int> fileIndexes;                // selected files of a torrent
  std::string singleFileName;                  // a single-file torrent's file in savePath; "": its own name
};

}  // namespace nimbrel
