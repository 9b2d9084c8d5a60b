#pragma once
// The task of type 5: one download from one URL that the engine hands to the aria2
// session (Aria2SessionManager) with the request headers and options of its
// command, instead of running it on its own connections. The download service
// uses it for the files of cloud tasks. Status, downloaded ranges and total length
// are read from the bridge by the download's gid.
//
// Everything runs on the engine loop thread except getStatus, which the engine
// manager also calls on the download service's thread under its task mutex; what
// getStatus reads is atomic.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/download/base_download_task.h"

namespace nimbrel {

class Aria2SessionManager;

class Aria2DownloadTask : public BaseDownloadTask {
 public:
  // bridge: the session to use; null means the process's bridge, built by the
  // first aria2 task that starts.
  Aria2DownloadTask(int id, std::string name, std::string savePath, std::string url,
                    std::map<std::string, std::string> headers, std::map<std::string, std::string> options,
                    int maxConnections, std::string token, Aria2SessionManager* bridge = nullptr);
  ~Aria2DownloadTask() override;

  // Hands the download to aria2; on refusal the task reports state 3 from then on.
  void start() override;
  // Removes the download from aria2 (the partial file stays, and a later task for
  // the same file resumes it).
  void stop() override;
  void pause() override { stop(); }
  // Total and completed length, speed and state from aria2; id = the task's id.
  // Before the download is handed to aria2: state 0 (new) with sizes and speed 0;
  // after a refused start: state 3 with sizes and speed 0. 0, or -1 when aria2
  // knows no such download any more (the record then keeps what the caller put
  // there, apart from id).
  int getStatus(TaskStatus* status) override;
  DownloadRanges getDownloadedRanges() override;
  // Bytes; 0 while aria2 does not know the size (asked again next time), then cached.
  uint64_t getTotalLength() override;
  // Always 0: a failed download shows as state 3.
  int getErrorCode() override { return 0; }

  // The target file: the save folder joined with the name; for a task without a
  // name, where aria2 writes the file once it knows (empty before).
  std::string getFilePath();
  // 1 and out = {offset, min(offset + wanted, end of the downloaded range holding
  // offset) - offset} when the byte at offset is downloaded; 0 (out untouched) otherwise.
  int findAvailableRange(uint64_t offset, uint64_t wanted, DownloadResRange* out);
  // Once per task: switches the download to fetching its pieces in file order with
  // smaller splits (pause, new options, resume), which a player needs. Later calls
  // do nothing and return 0. 0, or -1 when the bridge does not know the download.
  int switchToStreaming();

  // aria2's id of the download; 0 before a successful start.
  uint64_t getGid() const { return gid.load(); }

 private:
  Aria2SessionManager* session() const;

  std::vector<std::string> uris;
  int maxConnections;
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> options;
  std::atomic<Aria2SessionManager*> bridge;
  std::atomic<uint64_t> gid{0};
  std::atomic<bool> startFailed{false};
  bool streamingSwitched = false;
  std::string filePath;
  uint64_t cachedTotalLength = 0;
};

// The engine's builder of aria2 tasks from an add command (type 5); null for other types.
BaseDownloadTask* makeAria2Task(const TaskInfo& record, int type);

}  // namespace nimbrel
