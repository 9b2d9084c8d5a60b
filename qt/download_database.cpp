// The service database "nimbrel_download_pc.db": its jobs run one at a time on the
// database thread (dbPool), on one connection (taskListWriter). Loads wait for their
// job; saves do not, and a record whose save is already queued is not queued again
// (the job reads the record when it runs). A save or deletion becomes a change kept
// in memory until a transaction holding it is committed; a failed transaction is
// tried again after a pause. Every value is a bound parameter.
#include <QFile>
#include <QFileInfo>
#include <cjson/cJSON.h>
#include <algorithm>
#include <cstring>
#include <future>
#include <map>
#include <sqlite3.h>

#include "engine/common/database_recovery.h"
#include "engine/common/engine_config.h"
#include "platform/path.h"
#include "qt/data_folder.h"
#include "qt/detail/sqlite_statement.h"
#include "qt/download_service.h"

namespace nimbrel {
namespace {

// URL is the primary key, so INSERT OR REPLACE overwrites the row of a task that is saved again.
constexpr const char* kCreateItems =
    "create table IF NOT EXISTS DOWNLOAD_ITEMS(URL TEXT NOT NULL ,SAVE_PATH TEXT NOT NULL ,NAME TEXT NOT NULL , "
    "FILE_SIZE INT, DOWN_SIZE INT , IS_SINGLE INT, DOWN_STATUS INT , isMulti INT, isDeleted INT,T_INDEXS "
    "blob,PRIMARY KEY(URL));";
// URL here is a key made from the parent's URL and the file's index; P_URL holds the parent's URL,
// by which rows are read and deleted.
constexpr const char* kCreateSubItems =
    "create table IF NOT EXISTS SUB_DOWNLOAD_ITEMS(URL TEXT NOT NULL ,P_URL TEXT NOT NULL ,SAVE_PATH TEXT NOT "
    "NULL ,NAME TEXT NOT NULL , FILE_SIZE INT, DOWN_SIZE INT , DOWN_STATUS INT , _INDEX INT,isSelected "
    "INT,PRIMARY KEY(URL));";
constexpr const char* kCreateAria2 =
    "create table IF NOT EXISTS DOWNLOAD_ARIA2_ITEMS(URL TEXT NOT NULL ,HEADERS TEXT NOT NULL ,PRIMARY "
    "KEY(URL));";
constexpr const char* kCreateSetting =
    "create table IF NOT EXISTS DOWNLOAD_SETTING(ID INT NOT NULL,SETTING_VALUE TEXT NOT NULL,PRIMARY KEY(ID));";

using detail::Statement;

// Whether the table exists: 1, 0, or -1 with the error in *result.
int tableExists(sqlite3* database, const char* table, int* result) {
  // If the prepare fails, step() returns that error code, so it reaches *result like a failed
  // step.
  Statement select(database, "select 1 from sqlite_master where type='table' and name=?;");
  select.bind(1, std::string(table));
  const int step = select.step();
  if (step == SQLITE_ROW) return 1;
  if (step == SQLITE_DONE) return 0;
  *result = step;
  return -1;
}

// Each index as 32-bit signed little-endian; nothing else.
std::string indexesToBlob(const std::vector<int32_t>& indexes) {
  std::string bytes;
  // Shifting makes the byte order independent of the machine: 258 is stored as 02 01 00 00 and -1
  // as ff ff ff ff.
  for (int32_t index : indexes) {
    uint32_t value = static_cast<uint32_t>(index);
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((value >> shift) & 0xff));
  }
  return bytes;
}

// Whole groups of four bytes; one to three trailing bytes are ignored.
std::vector<int32_t> indexesFromBlob(const std::string& bytes) {
  std::vector<int32_t> indexes;
  for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    uint32_t value = 0;
    // The step through unsigned char prevents sign extension; a byte of 0x80 would otherwise set
    // all higher bits of value.
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    indexes.push_back(static_cast<int32_t>(value));
  }
  return indexes;
}

// The text belongs to cJSON's allocator and is released through cJSON_free after copying. A failed
// print gives an empty string.
std::string printJson(cJSON* object, bool formatted) {
  char* text = formatted ? cJSON_Print(object) : cJSON_PrintUnformatted(object);
  std::string result = text ? text : "";
  cJSON_free(text);
  return result;
}

// true for JSON true or a non-zero number; fallback when the member is absent.
bool jsonFlag(const cJSON* object, const char* name, bool fallback) {
  // Only an absent member yields fallback; a member that is null or a string counts as false.
  const cJSON* member = cJSON_GetObjectItemCaseSensitive(object, name);
  if (!member) return fallback;
  if (cJSON_IsNumber(member)) return member->valuedouble != 0;
  return cJSON_IsTrue(member);
}

}  // namespace

// The steps depend on their order: both paths are settled first, then damaged files are moved
// aside, then the connection is pointed at the new path, and last a missing service database is
// seeded from the engine's. An empty folder leaves dbPath as it was.
void DownloadService::setCfgPath(const std::string& folder) {
  cfgPath = folder;
  EngineConfig::getInstance()->setDataDir(folder);
  if (!folder.empty()) dbPath = join_path(folder, "nimbrel_download_pc.db");
  const std::string& enginePath = EngineConfig::getInstance()->getDatabasePath();
  // The engine's file first: a damaged one must not seed the service's.
  moveAsideIfDamaged(enginePath, false, "DOWNLOAD_BITFIELD");
  moveAsideIfDamaged(dbPath, true, "DOWNLOAD_ITEMS");
  // Done as a job because the connection is used on the database thread. Jobs queued earlier
  // finish on the old file before the switch, and the call returns after it.
  runDatabaseJob([this] {
    taskListWriter.close();
    taskListWriter.configure(dbPath, databaseBusyTimeoutMs);
  });
  if (dbPath.empty() || enginePath.empty()) return;
  // Through SQLite: rows the engine's writer still holds in its write-ahead log
  // are part of the copy.
  if (QFileInfo::exists(QString::fromStdString(enginePath)) && !QFileInfo::exists(QString::fromStdString(dbPath)) &&
      db_copy_database(enginePath, dbPath) != 0)
    qWarning("The service database %s could not be made from %s.", dbPath.c_str(), enginePath.c_str());
}

void DownloadService::moveAsideIfDamaged(const std::string& path, bool taskList, const char* recordTable) {
  std::string kept;
  // 1 means the damaged file was moved aside to kept, a negative result that it could not be
  // moved; otherwise nothing needs doing here.
  const int result = db_check_or_move_aside(path, &kept);
  if (result == 1) {
    // The fresh file is made owner-only: the task list holds request headers.
    std::map<std::string, int64_t> rows;
    // Carries what is still readable from the kept file into the new one and counts it per table.
    // A negative total is shown as 0 in the log.
    const int64_t carried = db_rescue_rows(kept, path, &rows);
    const int64_t records = rows.count(recordTable) ? rows[recordTable] : 0;
    qWarning("The database %s was damaged; it is kept as %s and a new one is made in its place, with %lld rows "
             "that could still be read (%lld records).",
             path.c_str(), kept.c_str(), static_cast<long long>(std::max<int64_t>(carried, 0)),
             static_cast<long long>(records));
    keptDamagedDatabases.push_back(DamagedDatabase{kept, taskList, records});
  } else if (result < 0) {
    qWarning("The database %s is damaged and could not be moved aside; what is saved now may be lost.", path.c_str());
  }
}

std::vector<DamagedDatabase> DownloadService::takeKeptDamagedDatabases() {
  std::vector<DamagedDatabase> kept;
  // The swap empties the member, so each kept file is handed out once.
  kept.swap(keptDamagedDatabases);
  return kept;
}

// Queues job and blocks until it has run. Calling it from the database thread would deadlock,
// because the only worker would wait for itself. The caller must not hold itemsLock exclusively
// either, since save jobs ahead in the queue take it shared.
void DownloadService::runDatabaseJob(std::function<void()> job) {
  std::promise<void> done;
  // Capturing by reference works only because the caller's frame stays alive until set_value.
  dbPool.start([&job, &done] {
    job();
    done.set_value();
  });
  done.get_future().wait();
}

// An empty job goes to the back of the queue, so the return means that all jobs queued before it
// have run. It does not wait for a delayed retry, so changes from a failed transaction may still
// be held in memory.
void DownloadService::waitForDatabase() {
  runDatabaseJob([] {});
}

void DownloadService::queueChange(std::function<std::optional<TaskListWriter::Change>()> makeChange) {
  // Announced on the calling thread before the job is queued, so that an earlier job's take() can
  // know that more changes are on their way. The job calls take() even for nullopt, which keeps
  // the two calls paired.
  taskListWriter.handedOver();
  dbPool.start([this, makeChange = std::move(makeChange)] {
    // Changes queued right behind this one are committed with it, by the last of them.
    if (taskListWriter.take(makeChange())) commitTaskList();
  });
}

// Runs on the database thread, either from a change's job or from the delayed retry. While a retry
// is waiting it returns at once, so new changes gather in the writer and go out with that retry.
void DownloadService::commitTaskList() {
  if (taskListRetryWaiting || taskListWriter.commit()) return;
  // With failedTries at 1, 2 and 3 the pause is databaseRetryMs times 1, 2 and 4; from 6 on it
  // stays at 32 times. The lower bound of 0 below prevents a negative shift, and the shift is done
  // in 64 bits.
  const int doublings = std::min(taskListWriter.state().failedTries - 1, 5);
  taskListRetryWaiting = true;
  dbPool.startAfter(std::chrono::milliseconds(int64_t{databaseRetryMs} << std::max(doublings, 0)), [this] {
    // Cleared first, or commitTaskList would take the retry for still waiting and return.
    taskListRetryWaiting = false;
    commitTaskList();
  });
}

// Queues at most one waiting job per record and kind, so a task's own row and its files are
// tracked separately. The job keeps the bare pointer, so the record must stay alive until it has
// run.
void DownloadService::queueSave(DownloadModel* record, SaveKind kind) {
  {
    std::unique_lock<std::mutex> lock(pendingSavesMutex);
    if (!pendingSaves.insert({record, kind}).second) return;  // the queued job will read the latest values
  }
  queueChange([this, record, kind] {
    {
      std::unique_lock<std::mutex> lock(pendingSavesMutex);
      // Erased before the record is read. A save requested during the read then queues a new job;
      // erasing afterwards would drop that request and lose its values.
      pendingSaves.erase({record, kind});
    }
    return kind == SaveKind::item ? downloadItemChange(record) : subDownloadItemsChange(record);
  });
}

void DownloadService::loadSetting() {
  runDatabaseJob([this] { readSetting(); });
}

int DownloadService::loadDownloadItems() {
  int result = -1;
  runDatabaseJob([this, &result] { result = readDownloadItems(); });
  return result;
}

int DownloadService::loadSubDownloadItems() {
  int result = -1;
  runDatabaseJob([this, &result] { result = readSubDownloadItems(); });
  return result;
}

void DownloadService::saveSetting() {
  // Not filtered through pendingSaves: each call queues a job, and the fixed key "setting" lets a
  // newer change take the place of a waiting one.
  queueChange([this] { return settingChange(); });
}

void DownloadService::saveDownloadItem(DownloadModel* record) { queueSave(record, SaveKind::item); }

void DownloadService::saveSubDownloadItems(DownloadModel* record) { queueSave(record, SaveKind::subItems); }

void DownloadService::saveAria2Headers(DownloadModel* record) {
  queueChange([this, record] { return aria2HeadersChange(record); });
}

void DownloadService::removeDownloadRecords(DownloadModel* record) {
  // Copied now, so the job does not touch the record, which may be gone when it runs.
  std::string url = record->url;
  bool isAria2 = record->isAria2;
  bool isMulti = record->isMulti;
  queueChange([this, url, isAria2, isMulti] {
    // Rows written after this deletion start from an empty file.
    savedSubItemRows.erase(url);
    TaskListWriter::Change change = deletionChange(url, isAria2, isMulti);
    // An earlier sub-item change that is committed in the meantime enters its rows in the map
    // again, so they are removed once more with the deletion's own commit.
    change.committed = [this, url] { savedSubItemRows.erase(url); };
    return std::optional<TaskListWriter::Change>(std::move(change));
  });
}

// Takes a snapshot of the record under the lock and returns a change that works from the copy
// alone. It can therefore be applied later, or again after a failed transaction, without the lock
// or the record.
std::optional<TaskListWriter::Change> DownloadService::downloadItemChange(DownloadModel* record) {
  struct Row {
    std::string url, savePath, name;
    int64_t fileSize, downSize;
    bool isSingle, isMulti, isDeleted;
    int32_t status;
    std::vector<int32_t> indexes;
  } row;
  {
    std::shared_lock<std::shared_mutex> lock(itemsLock);
    row = Row{record->url,        record->savePath, record->name,      record->fileSize,
              record->downSize,   record->isSingle, record->isMulti,   record->isDeleted,
              record->downStatus, record->selectedIndexes};
  }
  // The key names the task, so a newer save replaces one that still waits for its commit.
  return TaskListWriter::Change{"item " + row.url, [row](sqlite3* database) {
                                  // Each change creates its own table when needed, so a new or
                                  // replaced file requires no separate set-up.
                                  int result = sqlite3_exec(database, kCreateItems, nullptr, nullptr, nullptr);
                                  if (result != SQLITE_OK) return result;
                                  Statement insert(database,
                                                   "INSERT OR REPLACE INTO DOWNLOAD_ITEMS(URL,SAVE_PATH,NAME,FILE_SIZE,"
                                                   "DOWN_SIZE,IS_SINGLE,DOWN_STATUS,isMulti,isDeleted,T_INDEXS)  "
                                                   "values(?,?,?,?,?,?,?,?,?,?);");
                                  insert.bind(1, row.url);
                                  insert.bind(2, row.savePath);
                                  insert.bind(3, row.name);
                                  insert.bind(4, row.fileSize);
                                  insert.bind(5, row.downSize);
                                  insert.bind(6, int64_t{row.isSingle});
                                  insert.bind(7, int64_t{row.status});
                                  insert.bind(8, int64_t{row.isMulti});
                                  insert.bind(9, int64_t{row.isDeleted});
                                  // A parameter left unbound is NULL in SQLite, so an empty
                                  // selection is stored as NULL and read back as an empty list.
                                  if (!row.indexes.empty()) insert.bindBlob(10, indexesToBlob(row.indexes));
                                  return insert.run();
                                },
                                {}};
}

// Builds a change with only the files of a task whose values differ from savedSubItemRows, the
// picture of what the database holds. Runs on the database thread, like the other uses of that map
// here.
std::optional<TaskListWriter::Change> DownloadService::subDownloadItemsChange(DownloadModel* record) {
  std::string parentUrl;
  std::map<int32_t, SubItemRow> rows;
  {
    std::shared_lock<std::shared_mutex> lock(itemsLock);
    // Without several files there is nothing to save, and no change with this key is handed over.
    if (!record->isMulti) return std::nullopt;
    parentUrl = record->url;
    // itemsLock is taken before subItemsLock, as in readSubDownloadItems; the same order in both
    // places avoids a deadlock.
    std::shared_lock<std::shared_mutex> subLock(record->subItemsLock);
    for (const DownloadModel* sub : record->subItems)
      rows[sub->index] = SubItemRow{sub->savePath, sub->name,         sub->fileSize,
                                    sub->downSize, sub->downStatus.load(), sub->isSelected};
  }
  // Only rows that differ from what the file holds: a change still waiting for its
  // commit is replaced by this one, which carries all of its rows that still differ,
  // or by none when the file holds the rows as they are now (a choice undone).
  const auto saved = savedSubItemRows.find(parentUrl);
  // A task without an entry has no known rows in the file, so all of them are written.
  if (saved != savedSubItemRows.end()) {
    for (auto row = rows.begin(); row != rows.end();) {
      auto same = saved->second.find(row->first);
      // If the file holds indexes 0, 1 and 2 and only the downSize of 1 has moved, 0 and 2 are
      // erased and the change carries 1 alone. erase returns the next iterator, which keeps the
      // loop valid.
      row = same != saved->second.end() && same->second == row->second ? rows.erase(row) : std::next(row);
    }
  }
  TaskListWriter::Change change;
  change.key = "sub-items " + parentUrl;
  // Returned with its key but without apply, unlike the nullopt above, so that a waiting change
  // with the same key is still superseded.
  if (rows.empty()) return change;
  // apply and committed share one constant map, so what is recorded as saved is exactly what was
  // written.
  auto shared = std::make_shared<const std::map<int32_t, SubItemRow>>(std::move(rows));
  change.apply = [parentUrl, shared](sqlite3* database) {
    int result = sqlite3_exec(database, kCreateSubItems, nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) return result;
    Statement insert(database,
                     "INSERT OR REPLACE INTO SUB_DOWNLOAD_ITEMS(URL,P_URL,SAVE_PATH,NAME,FILE_SIZE,DOWN_SIZE,"
                     "DOWN_STATUS,_INDEX,isSelected)  values(?,?,?,?,?,?,?,?,?);");
    for (const auto& [index, row] : *shared) {
      // The parent's URL alone would collide between files of one task; file 3 of a task with URL
      // X gets the primary key X@@3.
      insert.bind(1, parentUrl + "@@" + std::to_string(index));
      insert.bind(2, parentUrl);
      insert.bind(3, row.savePath);
      insert.bind(4, row.name);
      insert.bind(5, row.fileSize);
      insert.bind(6, row.downSize);
      insert.bind(7, int64_t{row.status});
      insert.bind(8, int64_t{index});
      insert.bind(9, int64_t{row.isSelected});
      result = insert.run();
      if (result != SQLITE_OK) return result;
      // SQLite refuses new bindings on a statement that has been stepped until it is reset.
      insert.reset();
    }
    return SQLITE_OK;
  };
  // The map is updated only after the commit. Rows of a failed transaction therefore still count
  // as different, and a later save includes them again.
  change.committed = [this, parentUrl, shared] {
    std::map<int32_t, SubItemRow>& fileRows = savedSubItemRows[parentUrl];
    for (const auto& [index, row] : *shared) fileRows[index] = row;
  };
  return change;
}

// Stores the headers as one JSON object of names and values. Without headers it still writes "{}",
// which matters because readAria2Headers recognises an aria2 task by the existence of the row.
std::optional<TaskListWriter::Change> DownloadService::aria2HeadersChange(DownloadModel* record) {
  std::string url;
  cJSON* object = cJSON_CreateObject();
  {
    std::shared_lock<std::shared_mutex> lock(itemsLock);
    url = record->url;
    for (const auto& header : record->headers)
      cJSON_AddItemToObject(object, header.first.c_str(), cJSON_CreateString(header.second.c_str()));
  }
  std::string text = printJson(object, false);
  cJSON_Delete(object);
  return TaskListWriter::Change{"aria2 " + url, [url, text](sqlite3* database) {
                                  int result = sqlite3_exec(database, kCreateAria2, nullptr, nullptr, nullptr);
                                  if (result != SQLITE_OK) return result;
                                  Statement insert(
                                      database, "INSERT OR REPLACE INTO DOWNLOAD_ARIA2_ITEMS(URL,HEADERS)  values(?,?);");
                                  insert.bind(1, url);
                                  insert.bind(2, text);
                                  return insert.run();
                                },
                                {}};
}

// All settings go into one JSON text in the row with ID 1, so a new setting needs no change to the
// table; readSetting is the counterpart.
std::optional<TaskListWriter::Change> DownloadService::settingChange() {
  cJSON* object = cJSON_CreateObject();
  {
    std::shared_lock<std::shared_mutex> lock(itemsLock);
    cJSON_AddStringToObject(object, "basePath", basePath.c_str());
    cJSON_AddBoolToObject(object, "downCompleteNotify", downCompleteNotify);
    cJSON_AddBoolToObject(object, "autoOpenTorrentWhenMagnetDownComplete", autoOpenTorrentWhenMagnetDownComplete);
    cJSON_AddBoolToObject(object, "checkDownloadLink", checkDownloadLink);
  }
  std::string text = printJson(object, true);
  cJSON_Delete(object);
  return TaskListWriter::Change{"setting", [text](sqlite3* database) {
                                  int result = sqlite3_exec(database, kCreateSetting, nullptr, nullptr, nullptr);
                                  if (result != SQLITE_OK) return result;
                                  // Removing the old row first lets the plain INSERT succeed on
                                  // the primary key; on the first save the DELETE simply matches
                                  // nothing.
                                  Statement remove(database, "DELETE FROM DOWNLOAD_SETTING WHERE ID=1;");
                                  result = remove.run();
                                  if (result != SQLITE_OK) return result;
                                  Statement insert(database,
                                                   "INSERT INTO DOWNLOAD_SETTING(ID,SETTING_VALUE)  values(?,?);");
                                  insert.bind(1, int64_t{1});
                                  insert.bind(2, text);
                                  return insert.run();
                                },
                                {}};
}

TaskListWriter::Change DownloadService::deletionChange(const std::string& url, bool isAria2, bool isMulti) {
  // Never replaced by a later change: a save of the same URL after it writes a new task.
  return TaskListWriter::Change{"", [url, isAria2, isMulti](sqlite3* database) {
                                  struct Deletion {
                                    bool wanted;
                                    const char* table;
                                    const char* sql;
                                  };
                                  // The task's own row is always deleted; the other two tables are
                                  // touched only when the flags copied from the record call for
                                  // it.
                                  const Deletion deletions[] = {
                                      {true, "DOWNLOAD_ITEMS", "DELETE FROM DOWNLOAD_ITEMS WHERE URL=?;"},
                                      {isMulti, "SUB_DOWNLOAD_ITEMS", "DELETE FROM SUB_DOWNLOAD_ITEMS WHERE P_URL=?;"},
                                      {isAria2, "DOWNLOAD_ARIA2_ITEMS", "DELETE FROM DOWNLOAD_ARIA2_ITEMS WHERE URL=?;"},
                                  };
                                  for (const Deletion& deletion : deletions) {
                                    if (!deletion.wanted) continue;
                                    int result = SQLITE_OK;
                                    // Preparing a DELETE on a missing table is an error in SQLite
                                    // and would make the whole change fail, although there is
                                    // nothing to delete.
                                    const int exists = tableExists(database, deletion.table, &result);
                                    if (exists < 0) return result;
                                    if (exists == 0) continue;  // never written: nothing to delete
                                    Statement remove(database, deletion.sql);
                                    remove.bind(1, url);
                                    result = remove.run();
                                    if (result != SQLITE_OK) return result;
                                  }
                                  return SQLITE_OK;
                                },
                                {}};
}

// Adds the stored tasks to items and returns 0, or -1 when the file cannot be read. Tasks read
// before an error stay in items.
int DownloadService::readDownloadItems() {
  sqlite3* database = taskListWriter.connection();
  if (!database) return -1;
  int result = SQLITE_OK;
  const int exists = tableExists(database, "DOWNLOAD_ITEMS", &result);
  // A missing table means that no task was ever saved, so 0 is returned as for an empty list; -1
  // passes the error on.
  if (exists <= 0) return exists;
  Statement select(database,
                   "select URL,SAVE_PATH,NAME,FILE_SIZE,DOWN_SIZE,IS_SINGLE,DOWN_STATUS,isMulti,isDeleted,T_INDEXS "
                   "from DOWNLOAD_ITEMS;");
  while ((result = select.step()) == SQLITE_ROW) {
    std::string url = select.text(0);
    {
      std::shared_lock<std::shared_mutex> lock(itemsLock);
      if (items.count(url)) continue;  // the record in memory wins
    }
    // The new record is filled without a lock because no other thread can reach it until it is put
    // into items.
    auto* record = new DownloadModel();
    record->url = url;
    record->savePath = select.text(1);
    record->name = select.text(2);
    record->fileSize = select.integer(3);
    record->downSize = select.integer(4);
    record->isSingle = select.integer(5) != 0;
    record->downStatus = static_cast<int32_t>(select.integer(6));
    record->isMulti = select.integer(7) != 0;
    record->isDeleted = select.integer(8) != 0;
    record->selectedIndexes = indexesFromBlob(select.blob(9));
    // Runs a second statement on the same connection while select is still open, which SQLite
    // permits.
    readAria2Headers(record, database);
    // Taken exclusively for the insertion alone, so other users of items are not held up while the
    // database is read.
    std::unique_lock<std::shared_mutex> lock(itemsLock);
    items[url] = record;
  }
  if (result == SQLITE_DONE) return 0;
  qWarning("The task list could not be read from %s: %s", dbPath.c_str(), sqlite3_errmsg(database));
  return -1;
}

// Marks the record as an aria2 task when it has a row here and fills in its headers. It returns 0
// in every case: a missing table or a failed step leaves the record as an ordinary task.
int DownloadService::readAria2Headers(DownloadModel* record, void* handle) {
  auto* database = static_cast<sqlite3*>(handle);
  Statement select(database, "select URL,HEADERS from DOWNLOAD_ARIA2_ITEMS WHERE URL=?;");
  select.bind(1, record->url);
  if (select.step() != SQLITE_ROW) return 0;
  record->isAria2 = true;
  if (select.isNull(1)) return 0;
  cJSON* object = cJSON_Parse(select.text(1).c_str());
  // Text that does not parse gives a null object, which both cJSON_IsObject and cJSON_Delete
  // accept; the headers then stay empty.
  if (cJSON_IsObject(object)) {
    for (const cJSON* member = object->child; member; member = member->next) {
      if (!member->string) continue;
      // A value that is not a string keeps its header name with an empty value.
      record->headers[member->string] = cJSON_IsString(member) && member->valuestring ? member->valuestring : "";
    }
  }
  cJSON_Delete(object);
  return 0;
}

// Reads the files of the multi-file tasks already in items, so loadDownloadItems has to come
// first.
int DownloadService::readSubDownloadItems() {
  sqlite3* database = taskListWriter.connection();
  if (!database) return -1;
  int result = SQLITE_OK;
  const int exists = tableExists(database, "SUB_DOWNLOAD_ITEMS", &result);
  if (exists <= 0) return exists;
  // Held shared for the whole read, so items cannot change under the loop; threads that want to
  // add or remove tasks wait until it ends.
  std::shared_lock<std::shared_mutex> lock(itemsLock);
  for (const auto& entry : items) {
    DownloadModel* record = entry.second;
    if (!record->isMulti) continue;
    Statement select(database,
                     "select URL,P_URL,SAVE_PATH,NAME,FILE_SIZE,DOWN_SIZE,DOWN_STATUS,_INDEX,isSelected from "
                     "SUB_DOWNLOAD_ITEMS WHERE P_URL=? ORDER BY _INDEX;");
    select.bind(1, record->url);
    while ((result = select.step()) == SQLITE_ROW) {
      auto* sub = new DownloadModel();
      sub->parent = record;
      // Column 1 is P_URL, so a file carries its parent's URL and not the stored key; index tells
      // the files of one task apart.
      sub->url = select.text(1);
      sub->savePath = select.text(2);
      sub->name = select.text(3);
      sub->fileSize = select.integer(4);
      sub->downSize = select.integer(5);
      sub->downStatus = static_cast<int32_t>(select.integer(6));
      sub->index = static_cast<int32_t>(select.integer(7));
      sub->isSelected = select.integer(8) != 0;
      sub->isSubItem = true;
      // Records what the file holds, so the first save after a start writes only the rows that
      // have changed since.
      savedSubItemRows[record->url][sub->index] =
          SubItemRow{sub->savePath, sub->name, sub->fileSize, sub->downSize, sub->downStatus.load(), sub->isSelected};
      std::unique_lock<std::shared_mutex> subLock(record->subItemsLock);
      // Appended without a search for duplicates, so the load expects records whose subItems are
      // still empty.
      record->subItems.push_back(sub);
    }
    if (result != SQLITE_DONE) {
      qWarning("The files of a task could not be read from %s: %s", dbPath.c_str(), sqlite3_errmsg(database));
      // Stops at the first failing task; files read up to then stay attached to their records.
      return -1;
    }
  }
  return 0;
}

void DownloadService::readSetting() {
  sqlite3* database = taskListWriter.connection();
  if (!database) return;
  Statement select(database, "select ID,SETTING_VALUE from DOWNLOAD_SETTING WHERE ID =1;");
  // Covers a missing row and a missing table alike, since a failed prepare also does not give
  // SQLITE_ROW. The three switches are then turned on and basePath keeps its value.
  if (select.step() != SQLITE_ROW) {
    downCompleteNotify = true;
    autoOpenTorrentWhenMagnetDownComplete = true;
    checkDownloadLink = true;
    return;
  }
  // A NULL text leaves every setting as it was, as does text that is not a JSON object.
  if (select.isNull(1)) return;
  cJSON* object = cJSON_Parse(select.text(1).c_str());
  if (cJSON_IsObject(object)) {
    const cJSON* folder = cJSON_GetObjectItemCaseSensitive(object, "basePath");
    // Replaced only by a string, so a missing or wrongly typed member keeps the folder set before
    // the load.
    if (cJSON_IsString(folder) && folder->valuestring) basePath = folder->valuestring;
    // A switch absent from the stored text counts as on, the same default as without a row.
    downCompleteNotify = jsonFlag(object, "downCompleteNotify", true);
    autoOpenTorrentWhenMagnetDownComplete = jsonFlag(object, "autoOpenTorrentWhenMagnetDownComplete", true);
    checkDownloadLink = jsonFlag(object, "checkDownloadLink", true);
  }
  cJSON_Delete(object);
}

}  // namespace nimbrel
