// The service database "nimbrel_download_pc.db": its jobs run one at a time on the
// database thread (dbPool). Loads wait for their job; saves do not, and a record
// whose save is already queued is not queued again (the job reads the record when
// it runs). Every writing job is one transaction; every value is a bound parameter.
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
#include "qt/download_service.h"

namespace nimbrel {
namespace {

constexpr const char* kCreateItems =
    "create table IF NOT EXISTS DOWNLOAD_ITEMS(URL TEXT NOT NULL ,SAVE_PATH TEXT NOT NULL ,NAME TEXT NOT NULL , "
    "FILE_SIZE INT, DOWN_SIZE INT , IS_SINGLE INT, DOWN_STATUS INT , isMulti INT, isDeleted INT,T_INDEXS "
    "blob,PRIMARY KEY(URL));";
constexpr const char* kCreateSubItems =
    "create table IF NOT EXISTS SUB_DOWNLOAD_ITEMS(URL TEXT NOT NULL ,P_URL TEXT NOT NULL ,SAVE_PATH TEXT NOT "
    "NULL ,NAME TEXT NOT NULL , FILE_SIZE INT, DOWN_SIZE INT , DOWN_STATUS INT , _INDEX INT,isSelected "
    "INT,PRIMARY KEY(URL));";
constexpr const char* kCreateAria2 =
    "create table IF NOT EXISTS DOWNLOAD_ARIA2_ITEMS(URL TEXT NOT NULL ,HEADERS TEXT NOT NULL ,PRIMARY "
    "KEY(URL));";
constexpr const char* kCreateSetting =
    "create table IF NOT EXISTS DOWNLOAD_SETTING(ID INT NOT NULL,SETTING_VALUE TEXT NOT NULL,PRIMARY KEY(ID));";

// One open connection to the service database, closed when it goes away.
class Database {
 public:
  explicit Database(const std::string& path) {
    if (path.empty()) return;
    // Created owner-only: the file holds request headers of cloud downloads.
    if (!QFileInfo::exists(QString::fromStdString(path)) && restrictToOwner(path) != 0) return;
    if (sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      sqlite3_close(handle);
      handle = nullptr;
    }
  }
  ~Database() {
    if (handle) sqlite3_close(handle);
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  bool isOpen() const { return handle != nullptr; }
  sqlite3* get() const { return handle; }
  bool exec(const char* sql) { return sqlite3_exec(handle, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

 private:
  sqlite3* handle = nullptr;
};

// A prepared statement, finalized when it goes away. Index arguments start at 1.
class Statement {
 public:
  Statement(sqlite3* database, const char* sql) { sqlite3_prepare_v2(database, sql, -1, &handle, nullptr); }
  ~Statement() { sqlite3_finalize(handle); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return handle != nullptr; }
  void bind(int index, const std::string& text) {
    sqlite3_bind_text(handle, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bind(int index, int64_t value) { sqlite3_bind_int64(handle, index, value); }
  void bindBlob(int index, const std::string& bytes) {
    sqlite3_bind_blob(handle, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return handle ? sqlite3_step(handle) : SQLITE_MISUSE; }
  std::string text(int column) const {
    const unsigned char* value = sqlite3_column_text(handle, column);
    return value ? std::string(reinterpret_cast<const char*>(value), sqlite3_column_bytes(handle, column))
                 : std::string();
  }
  bool isNull(int column) const { return sqlite3_column_type(handle, column) == SQLITE_NULL; }
  int64_t integer(int column) const { return sqlite3_column_int64(handle, column); }
  std::string blob(int column) const {
    const void* value = sqlite3_column_blob(handle, column);
    int size = sqlite3_column_bytes(handle, column);
    return value && size > 0 ? std::string(static_cast<const char*>(value), size) : std::string();
  }

 private:
  sqlite3_stmt* handle = nullptr;
};

// Each index as 32-bit signed little-endian; nothing else.
std::string indexesToBlob(const std::vector<int32_t>& indexes) {
  std::string bytes;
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
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    indexes.push_back(static_cast<int32_t>(value));
  }
  return indexes;
}

std::string printJson(cJSON* object, bool formatted) {
  char* text = formatted ? cJSON_Print(object) : cJSON_PrintUnformatted(object);
  std::string result = text ? text : "";
  cJSON_free(text);
  return result;
}

// true for JSON true or a non-zero number; fallback when the member is absent.
bool jsonFlag(const cJSON* object, const char* name, bool fallback) {
  const cJSON* member = cJSON_GetObjectItemCaseSensitive(object, name);
  if (!member) return fallback;
  if (cJSON_IsNumber(member)) return member->valuedouble != 0;
  return cJSON_IsTrue(member);
}

}  // namespace

void DownloadService::setCfgPath(const std::string& folder) {
  cfgPath = folder;
  EngineConfig::getInstance()->setDataDir(folder);
  if (!folder.empty()) dbPath = join_path(folder, "nimbrel_download_pc.db");
  const std::string& enginePath = EngineConfig::getInstance()->getDatabasePath();
  // The engine's file first: a damaged one must not seed the service's.
  moveAsideIfDamaged(enginePath, false, "DOWNLOAD_BITFIELD");
  moveAsideIfDamaged(dbPath, true, "DOWNLOAD_ITEMS");
  if (dbPath.empty() || enginePath.empty()) return;
  // Through SQLite: rows the engine's writer still holds in its write-ahead log
  // are part of the copy.
  if (QFileInfo::exists(QString::fromStdString(enginePath)) && !QFileInfo::exists(QString::fromStdString(dbPath)) &&
      db_copy_database(enginePath, dbPath) != 0)
    qWarning("The service database %s could not be made from %s.", dbPath.c_str(), enginePath.c_str());
}

void DownloadService::moveAsideIfDamaged(const std::string& path, bool taskList, const char* recordTable) {
  std::string kept;
  const int result = db_check_or_move_aside(path, &kept);
  if (result == 1) {
    // The fresh file is made owner-only: the task list holds request headers.
    std::map<std::string, int64_t> rows;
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
  kept.swap(keptDamagedDatabases);
  return kept;
}

void DownloadService::runDatabaseJob(std::function<void()> job) {
  std::promise<void> done;
  dbPool.start([&job, &done] {
    job();
    done.set_value();
  });
  done.get_future().wait();
}

void DownloadService::waitForDatabase() {
  runDatabaseJob([] {});
}

void DownloadService::queueSave(DownloadModel* record, SaveKind kind) {
  {
    std::unique_lock<std::mutex> lock(pendingSavesMutex);
    if (!pendingSaves.insert({record, kind}).second) return;  // the queued job will read the latest values
  }
  dbPool.start([this, record, kind] {
    {
      std::unique_lock<std::mutex> lock(pendingSavesMutex);
      pendingSaves.erase({record, kind});
    }
    if (kind == SaveKind::item)
      writeDownloadItem(record);
    else
      writeSubDownloadItems(record);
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
  dbPool.start([this] { writeSetting(); });
}

void DownloadService::saveDownloadItem(DownloadModel* record) { queueSave(record, SaveKind::item); }

void DownloadService::saveSubDownloadItems(DownloadModel* record) { queueSave(record, SaveKind::subItems); }

void DownloadService::saveAria2Headers(DownloadModel* record) {
  dbPool.start([this, record] { writeAria2Headers(record); });
}

void DownloadService::removeDownloadRecords(DownloadModel* record) {
  std::string url = record->url;
  bool isAria2 = record->isAria2;
  bool isMulti = record->isMulti;
  dbPool.start([this, url, isAria2, isMulti] { deleteDownloadRecords(url, isAria2, isMulti); });
}

int DownloadService::writeDownloadItem(DownloadModel* record) {
  Database database(dbPath);
  if (!database.isOpen() || !database.exec(kCreateItems)) return -1;
  std::string url, savePath, name;
  int64_t fileSize, downSize;
  bool isSingle, isMulti, isDeleted;
  int32_t status;
  std::vector<int32_t> indexes;
  {
    std::shared_lock<std::shared_mutex> lock(itemsLock);
    url = record->url;
    savePath = record->savePath;
    name = record->name;
    fileSize = record->fileSize;
    downSize = record->downSize;
    isSingle = record->isSingle;
    status = record->downStatus;
    isMulti = record->isMulti;
    isDeleted = record->isDeleted;
    indexes = record->selectedIndexes;
  }
  database.exec("BEGIN;");
  Statement insert(database.get(),
                   "INSERT OR REPLACE INTO DOWNLOAD_ITEMS(URL,SAVE_PATH,NAME,FILE_SIZE,DOWN_SIZE,IS_SINGLE,"
                   "DOWN_STATUS,isMulti,isDeleted,T_INDEXS)  values(?,?,?,?,?,?,?,?,?,?);");
  insert.bind(1, url);
  insert.bind(2, savePath);
  insert.bind(3, name);
  insert.bind(4, fileSize);
  insert.bind(5, downSize);
  insert.bind(6, int64_t{isSingle});
  insert.bind(7, int64_t{status});
  insert.bind(8, int64_t{isMulti});
  insert.bind(9, int64_t{isDeleted});
  if (!indexes.empty()) insert.bindBlob(10, indexesToBlob(indexes));
  insert.step();
  database.exec("COMMIT;");
  return 0;
}

int DownloadService::writeSubDownloadItems(DownloadModel* record) {
  struct Row {
    std::string parentUrl, savePath, name;
    int64_t fileSize, downSize;
    int32_t status, index;
    bool isSelected;
  };
  std::vector<Row> rows;
  {
    std::shared_lock<std::shared_mutex> lock(itemsLock);
    if (!record->isMulti) return 0;
    std::shared_lock<std::shared_mutex> subLock(record->subItemsLock);
    for (const DownloadModel* sub : record->subItems)
      rows.push_back({record->url, sub->savePath, sub->name, sub->fileSize, sub->downSize, sub->downStatus.load(),
                      sub->index, sub->isSelected});
  }
  Database database(dbPath);
  if (!database.isOpen() || !database.exec(kCreateSubItems)) return -1;
  database.exec("BEGIN;");
  for (const Row& row : rows) {
    Statement insert(database.get(),
                     "INSERT OR REPLACE INTO SUB_DOWNLOAD_ITEMS(URL,P_URL,SAVE_PATH,NAME,FILE_SIZE,DOWN_SIZE,"
                     "DOWN_STATUS,_INDEX,isSelected)  values(?,?,?,?,?,?,?,?,?);");
    insert.bind(1, row.parentUrl + "@@" + std::to_string(row.index));
    insert.bind(2, row.parentUrl);
    insert.bind(3, row.savePath);
    insert.bind(4, row.name);
    insert.bind(5, row.fileSize);
    insert.bind(6, row.downSize);
    insert.bind(7, int64_t{row.status});
    insert.bind(8, int64_t{row.index});
    insert.bind(9, int64_t{row.isSelected});
    insert.step();
  }
  database.exec("COMMIT;");
  return 0;
}

int DownloadService::writeAria2Headers(DownloadModel* record) {
  Database database(dbPath);
  if (!database.isOpen() || !database.exec(kCreateAria2)) return -1;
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
  Statement insert(database.get(), "INSERT OR REPLACE INTO DOWNLOAD_ARIA2_ITEMS(URL,HEADERS)  values(?,?);");
  insert.bind(1, url);
  insert.bind(2, text);
  insert.step();
  return 0;
}

void DownloadService::writeSetting() {
  Database database(dbPath);
  if (!database.isOpen() || !database.exec(kCreateSetting)) return;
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
  // One transaction: a crash can never leave the settings row deleted but not re-inserted.
  if (!database.exec("BEGIN;")) return;
  bool ok = false;
  {
    Statement remove(database.get(), "DELETE FROM DOWNLOAD_SETTING WHERE ID=1;");
    Statement insert(database.get(), "INSERT INTO DOWNLOAD_SETTING(ID,SETTING_VALUE)  values(?,?);");
    insert.bind(1, int64_t{1});
    insert.bind(2, text);
    ok = remove.step() == SQLITE_DONE && insert.step() == SQLITE_DONE;
  }
  database.exec(ok ? "COMMIT;" : "ROLLBACK;");
}

int DownloadService::deleteDownloadRecords(const std::string& url, bool isAria2, bool isMulti) {
  Database database(dbPath);
  if (!database.isOpen()) return -1;
  database.exec("BEGIN;");
  {
    Statement items(database.get(), "DELETE FROM DOWNLOAD_ITEMS WHERE URL=?;");
    items.bind(1, url);
    items.step();
  }
  if (isMulti) {
    Statement subItems(database.get(), "DELETE FROM SUB_DOWNLOAD_ITEMS WHERE P_URL=?;");
    subItems.bind(1, url);
    subItems.step();
  }
  if (isAria2) {
    Statement aria2(database.get(), "DELETE FROM DOWNLOAD_ARIA2_ITEMS WHERE URL=?;");
    aria2.bind(1, url);
    aria2.step();
  }
  database.exec("COMMIT;");
  return 0;
}

int DownloadService::readDownloadItems() {
  Database database(dbPath);
  if (!database.isOpen()) return -1;
  Statement select(database.get(),
                   "select URL,SAVE_PATH,NAME,FILE_SIZE,DOWN_SIZE,IS_SINGLE,DOWN_STATUS,isMulti,isDeleted,T_INDEXS "
                   "from DOWNLOAD_ITEMS;");
  while (select.step() == SQLITE_ROW) {
    std::string url = select.text(0);
    {
      std::shared_lock<std::shared_mutex> lock(itemsLock);
      if (items.count(url)) continue;  // the record in memory wins
    }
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
    readAria2Headers(record, database.get());
    std::unique_lock<std::shared_mutex> lock(itemsLock);
    items[url] = record;
  }
  return 0;
}

int DownloadService::readAria2Headers(DownloadModel* record, void* handle) {
  auto* database = static_cast<sqlite3*>(handle);
  Statement select(database, "select URL,HEADERS from DOWNLOAD_ARIA2_ITEMS WHERE URL=?;");
  select.bind(1, record->url);
  if (select.step() != SQLITE_ROW) return 0;
  record->isAria2 = true;
  if (select.isNull(1)) return 0;
  cJSON* object = cJSON_Parse(select.text(1).c_str());
  if (cJSON_IsObject(object)) {
    for (const cJSON* member = object->child; member; member = member->next) {
      if (!member->string) continue;
      record->headers[member->string] = cJSON_IsString(member) && member->valuestring ? member->valuestring : "";
    }
  }
  cJSON_Delete(object);
  return 0;
}

int DownloadService::readSubDownloadItems() {
  Database database(dbPath);
  if (!database.isOpen()) return -1;
  std::shared_lock<std::shared_mutex> lock(itemsLock);
  for (const auto& entry : items) {
    DownloadModel* record = entry.second;
    if (!record->isMulti) continue;
    Statement select(database.get(),
                     "select URL,P_URL,SAVE_PATH,NAME,FILE_SIZE,DOWN_SIZE,DOWN_STATUS,_INDEX,isSelected from "
                     "SUB_DOWNLOAD_ITEMS WHERE P_URL=? ORDER BY _INDEX;");
    select.bind(1, record->url);
    while (select.step() == SQLITE_ROW) {
      auto* sub = new DownloadModel();
      sub->parent = record;
      sub->url = select.text(1);
      sub->savePath = select.text(2);
      sub->name = select.text(3);
      sub->fileSize = select.integer(4);
      sub->downSize = select.integer(5);
      sub->downStatus = static_cast<int32_t>(select.integer(6));
      sub->index = static_cast<int32_t>(select.integer(7));
      sub->isSelected = select.integer(8) != 0;
      sub->isSubItem = true;
      std::unique_lock<std::shared_mutex> subLock(record->subItemsLock);
      record->subItems.push_back(sub);
    }
  }
  return 0;
}

void DownloadService::readSetting() {
  Database database(dbPath);
  if (!database.isOpen()) return;
  Statement select(database.get(), "select ID,SETTING_VALUE from DOWNLOAD_SETTING WHERE ID =1;");
  if (select.step() != SQLITE_ROW) {
    downCompleteNotify = true;
    autoOpenTorrentWhenMagnetDownComplete = true;
    checkDownloadLink = true;
    return;
  }
  if (select.isNull(1)) return;
  cJSON* object = cJSON_Parse(select.text(1).c_str());
  if (cJSON_IsObject(object)) {
    const cJSON* folder = cJSON_GetObjectItemCaseSensitive(object, "basePath");
    if (cJSON_IsString(folder) && folder->valuestring) basePath = folder->valuestring;
    downCompleteNotify = jsonFlag(object, "downCompleteNotify", true);
    autoOpenTorrentWhenMagnetDownComplete = jsonFlag(object, "autoOpenTorrentWhenMagnetDownComplete", true);
    checkDownloadLink = jsonFlag(object, "checkDownloadLink", true);
  }
  cJSON_Delete(object);
}

}  // namespace nimbrel
