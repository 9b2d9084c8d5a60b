#pragma once
// The download service: the persistent download list, its waiting queue and
// scheduler, the bridge to the engine, the download options and the service
// database. One instance per process (getInstance); tests may build their own.
//
// Lock order: itemsLock, then a record's subItemsLock or queueMutex; queueMutex is
// never held while itemsLock or a subItemsLock is taken.
#include <QObject>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qt/database_thread.h"
#include "qt/download_engine.h"
#include "qt/download_model.h"
#include "qt/my_thread.h"
#include "qt/task_list_writer.h"

namespace nimbrel {

// Called on the interface thread, with itemsLock held, when a record completes;
// must only hand the event over.
using DownloadCompleteCallback = void (*)(void* owner, DownloadModel* record);

// One file of a .torrent as the service makes sub-items of it.
struct TorrentFileItem {
  std::string name;    // file name
  std::string folder;  // folder below the torrent's own folder; empty for none
  int64_t length = 0;  // bytes
  int32_t index = 0;   // position in the torrent's file list
};

// Link helpers the service uses when it starts and adds records. Each may be left
// empty: no token, a hash read from the magnet link's "xt=urn:btih:" field, and an
// unreadable torrent.
struct LinkHelpers {
  std::function<std::string()> makeRequestToken;
  std::function<std::string(const std::string& magnetLink)> getMagnetHash;  // 40 upper-case hex digits or ""
  std::function<std::vector<TorrentFileItem>(const std::string& torrentPath)> parseTorrentFiles;
};

// A database found damaged at start-up: kept under another name, what could still
// be read of it carried into the fresh one.
struct DamagedDatabase {
  std::string keptPath;  // the damaged file as it is kept
  bool taskList = false;  // the service's task list; otherwise the engine's saved download states
  int64_t rescued = 0;    // records carried over: tasks, or saved download states
};

// How a test or the product builds a service.
struct DownloadServiceOptions {
  std::shared_ptr<DownloadEngine> engine;  // null: the process's EngineManager
  std::string configPath;                  // Config.ini; empty: defaultConfigPath()
  int pollIntervalMs = 1000;               // period of pollDownloads
  // How long a statement on the task list waits for a lock another program holds on
  // the file before its transaction fails, ms.
  int databaseBusyTimeoutMs = 5000;
  // Pause before a failed transaction of the task list is tried again, ms; it doubles
  // with each failure in a row, up to 32 times this.
  int databaseRetryMs = 1000;
};

class DownloadService : public QObject {
 public:
  static DownloadService* getInstance();

  explicit DownloadService(DownloadServiceOptions options = {});
  // Stops and joins the scheduler, then runs every queued database job, then frees
  // the records.
  ~DownloadService() override;
  DownloadService(const DownloadService&) = delete;
  DownloadService& operator=(const DownloadService&) = delete;

  static constexpr int kMaxRunning = 6;

  // Start-up (interface thread): setCfgPath, setBasePath (default folder), init.
  // setCfgPath first moves a damaged engine or service database aside and carries
  // the rows that can still be read into a fresh one in its place;
  // takeKeptDamagedDatabases hands them over once, for the user to be told.
  void setCfgPath(const std::string& folder);
  std::vector<DamagedDatabase> takeKeptDamagedDatabases();
  void init();
  void setLinkHelpers(LinkHelpers helpers);
  // The local play address of the running record of url (index -1 for a single
  // file); "" when there is no such record or the play server is not listening.
  std::string getPlayUrl(const std::string& url, int32_t index, const std::string& path);

  std::string getDeviceName() const;
  const std::string& getDeviceId() const { return deviceId; }
  void setBasePath(const std::string& path);
  const std::string& getBasePath() const { return basePath; }
  bool isDownCompleteNotify() const { return downCompleteNotify; }
  void setDownCompleteNotify(bool value);
  bool isAutoOpenTorrentWhenMagnetDownComplete() const { return autoOpenTorrentWhenMagnetDownComplete; }
  void setAutoOpenTorrentWhenMagnetDownComplete(bool value);
  bool isCheckDownloadLink() const { return checkDownloadLink; }
  void setCheckDownloadLink(bool value);

  // Control operations (interface thread). Operations on a URL without a record do
  // nothing and return 0. A new record never targets the file (or a torrent's folder)
  // of another record or anything that exists on disk: it takes the first free
  // "name (n).ext" (a folder "name (n)") instead, kept with the record.
  int addDownloadWithOptions(std::string url, std::string name, bool useAria2,
                             std::map<std::string, std::string> headers);
  int addDownload(std::string url, std::string name);
  int addTorrentDownload(std::string url, std::string name, std::vector<int> indexes, bool isMulti);
  int pauseDownload(std::string url);
  int pauseAllDownloads();
  int resumeDownload(std::string url);
  int recycleDownload(std::string url);
  int recoverDownload(std::string url);
  // 500 (and nothing changed) for a magnet record whose .torrent is another record's URL.
  int deleteDownload(std::string url);
  bool hasDownload(const std::string& url);
  DownloadModel* findDownload(const std::string& url);
  std::vector<int> getSelectedIndexes(const std::string& url);
  // Appends the records of one view: 2 completed, 3 recycle bin, any other the
  // downloading list.
  int getDownloadList(std::vector<DownloadModel*>& out, int view);
  void subItemsShown(const std::string& url) {}

  // Scheduler and engine bridge.
  void setDownloadCompleteCallback(void* owner, DownloadCompleteCallback callback);
  void pollDownloads();  // interface thread
  // Interface thread. Stops the scheduler, pauses every download and shuts the
  // engine down, then waits (at most kEngineShutdownWaitMs) until the engine's loop
  // has ended, so that none of it still runs while the process ends.
  void shutdown();
  static constexpr int kEngineShutdownWaitMs = 10000;
  int runningCount() const { return down_ing_count.load(); }
  size_t waitingCount();

  // Database wrappers: loads wait for the database thread, saves do not. A save or
  // deletion is kept in memory until the file holds it: one that fails is tried again
  // after a pause, with every change handed over meanwhile, in the order handed over.
  void loadSetting();
  int loadDownloadItems();
  int loadSubDownloadItems();
  void saveSetting();
  void saveDownloadItem(DownloadModel* record);
  void saveSubDownloadItems(DownloadModel* record);
  void saveAria2Headers(DownloadModel* record);
  void removeDownloadRecords(DownloadModel* record);
  // Blocks until every database job queued so far has run.
  void waitForDatabase();
  // Any thread. How many changes are not saved yet and why the last try failed;
  // failedTries reaching TaskListWriter::kFailedTriesBeforeTelling is for the user.
  TaskListWriter::State taskListSaveState() const { return taskListWriter.state(); }
  // Any thread. Blocks until every change handed over is in the file, at most limit.
  bool waitForTaskListSaved(std::chrono::milliseconds limit) { return taskListWriter.waitUntilSaved(limit); }
  const std::string& getDbPath() const { return dbPath; }

 protected:
  void timerEvent(QTimerEvent* event) override;

 private:
  friend class MyThread;
  enum class SaveKind { item, subItems };

  // Steps shared by the operations, run with itemsLock held for writing.
  // The file name (or, isFolder, the folder name) for a new record in folder: name
  // itself when no record's file (or torrent folder) is at that path and nothing
  // exists there on disk, otherwise the first free numberedFileName (or
  // numberedFolderName) of name with 1, 2, ... "" stays "". A name longer than the
  // file system holds is first cut as the engine cuts it (fit_file_name).
  std::string unusedNameLocked(const std::string& folder, const std::string& name, bool isFolder = false);
  void pauseLocked(DownloadModel* record);
  void queueRecord(DownloadModel* record, const char* text);
  void giveBackSlot();
  void startDownload(DownloadModel* record);
  std::string requestToken();
  std::string magnetHash(const std::string& url);
  void finishPolledRecord(DownloadModel* record, const TaskStatus& status);

  // Scheduler loop body; false when the scheduler must end.
  bool scheduleOnce();

  // recordTable: the table whose rows count as the rescued records.
  void moveAsideIfDamaged(const std::string& path, bool taskList, const char* recordTable);

  // Database jobs (database thread).
  void runDatabaseJob(std::function<void()> job);
  void queueSave(DownloadModel* record, SaveKind kind);
  // Queues a job that makes one change of the task list (or none) and commits it
  // with the changes kept before it.
  void queueChange(std::function<std::optional<TaskListWriter::Change>()> makeChange);
  // Commits the kept changes unless a retry is already waiting; after a failure,
  // schedules the retry.
  void commitTaskList();
  // The changes as of now: the rows of the record read when the job runs.
  std::optional<TaskListWriter::Change> downloadItemChange(DownloadModel* record);
  std::optional<TaskListWriter::Change> subDownloadItemsChange(DownloadModel* record);
  std::optional<TaskListWriter::Change> aria2HeadersChange(DownloadModel* record);
  std::optional<TaskListWriter::Change> settingChange();
  static TaskListWriter::Change deletionChange(const std::string& url, bool isAria2, bool isMulti);
  int readDownloadItems();
  int readSubDownloadItems();
  int readAria2Headers(DownloadModel* record, void* database);
  void readSetting();
  void readEngineSettings();

  std::shared_ptr<DownloadEngine> engine;
  LinkHelpers helpers;
  std::string configPath;
  int pollIntervalMs;

  std::map<std::string, DownloadModel*> items;
  std::shared_mutex itemsLock;
  std::list<DownloadModel*> waitingTasks;
  std::atomic<int32_t> down_ing_count{0};
  std::mutex queueMutex;
  std::condition_variable queueCondition;

  DownloadCompleteCallback completeCallback = nullptr;
  void* completeCallbackOwner = nullptr;

  std::string basePath;
  std::string defaultBasePath;  // handed over before init; used when the stored folder is empty
  bool downCompleteNotify = false;
  bool autoOpenTorrentWhenMagnetDownComplete = false;
  bool checkDownloadLink = false;
  std::string hostName;
  std::string deviceId;
  int pollTimerId = 0;
  std::atomic<bool> stopRequested{false};
  bool initialized = false;

  std::string cfgPath;
  std::string dbPath;
  std::vector<DamagedDatabase> keptDamagedDatabases;  // interface thread
  int databaseBusyTimeoutMs;
  int databaseRetryMs;
  // Before dbPool, so that it outlives the database thread's last job.
  TaskListWriter taskListWriter;
  bool taskListRetryWaiting = false;  // database thread
  // One sub-item's row of SUB_DOWNLOAD_ITEMS, without its keys.
  struct SubItemRow {
    std::string savePath, name;
    int64_t fileSize = 0, downSize = 0;
    int32_t status = 0;
    bool isSelected = false;
    bool operator==(const SubItemRow& other) const {
      return savePath == other.savePath && name == other.name && fileSize == other.fileSize &&
             downSize == other.downSize && status == other.status && isSelected == other.isSelected;
    }
  };
  // The sub-item rows the file holds, by task URL and file index, as far as this run
  // wrote them; a save writes only rows that differ. Database thread.
  std::map<std::string, std::map<int32_t, SubItemRow>> savedSubItemRows;
  DatabaseThread dbPool;
  std::mutex pendingSavesMutex;
  std::set<std::pair<DownloadModel*, SaveKind>> pendingSaves;  // guarded by pendingSavesMutex

  MyThread scheduler{this};
};

}  // namespace nimbrel
