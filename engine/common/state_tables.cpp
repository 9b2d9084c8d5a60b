#include "engine/common/state_tables.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <climits>

#include "engine/common/database_recovery.h"
#include "engine/common/engine_config.h"
#include "engine/common/engine_log.h"

namespace nimbrel {
namespace {

constexpr const char* kCreatePieceHash =
    "create table IF NOT EXISTS DOWNLOAD_PIECE_HASH(PATH TEXT NOT NULL ,HASHES blob , PIECE_LENGTH INT , "
    "PIECE_COUNT INT ,PRIMARY KEY(PATH));";
constexpr const char* kWritePieceHash =
    "replace into DOWNLOAD_PIECE_HASH(PATH,HASHES,PIECE_LENGTH,PIECE_COUNT)  values(?,?,?,?);";
constexpr const char* kReadPieceHash = "select HASHES,PIECE_LENGTH,PIECE_COUNT from DOWNLOAD_PIECE_HASH where PATH=?;";

constexpr const char* kCreateBitfield =
    "create table IF NOT EXISTS DOWNLOAD_BITFIELD(PATH TEXT NOT NULL ,BITFIELD blob , FIRST_OFFSET INT ,"
    "PRIMARY KEY(PATH));";
constexpr const char* kWriteBitfield = "replace into DOWNLOAD_BITFIELD(PATH,BITFIELD,FIRST_OFFSET)  values(?,?,?);";
constexpr const char* kReadBitfield = "select BITFIELD,FIRST_OFFSET from DOWNLOAD_BITFIELD where PATH=?;";
// Columns added after the first layout: what a saved state belongs to.
constexpr const char* kBitfieldIdentityColumns[][2] = {
    {"URL", "TEXT"},           {"TOTAL_LENGTH", "INT"}, {"FILE_SIZE", "INT"},
    {"FILE_MODIFIED", "INT"},  {"FILE_ID", "INT"},      {"VALIDATOR", "TEXT"},
};
constexpr const char* kWritePieceState =
    "replace into DOWNLOAD_BITFIELD(PATH,BITFIELD,FIRST_OFFSET,URL,TOTAL_LENGTH,FILE_SIZE,FILE_MODIFIED,FILE_ID,"
    "VALIDATOR)  values(?,?,?,?,?,?,?,?,?);";
constexpr const char* kReadPieceState =
    "select BITFIELD,FIRST_OFFSET,URL,TOTAL_LENGTH,FILE_SIZE,FILE_MODIFIED,FILE_ID,VALIDATOR from DOWNLOAD_BITFIELD "
    "where PATH=?;";
constexpr const char* kDeletePieceHash = "delete from DOWNLOAD_PIECE_HASH where PATH=?;";

constexpr const char* kCreateDhtNode =
    "create table IF NOT EXISTS DHT_NODE(ID INT PRIMARY KEY NOT NULL, DHT_ID blob,DHT_NODES blob,DHT6_NODES blob);";
constexpr const char* kMigrateDhtNode = "ALTER TABLE DHT_NODE ADD COLUMN DHT6_NODES blob;";
constexpr const char* kWriteDhtNode = "replace into DHT_NODE(ID,DHT_ID,DHT_NODES,DHT6_NODES)  values(1,?,?,?);";
constexpr const char* kReadDhtNode = "select DHT_ID,DHT_NODES,DHT6_NODES from DHT_NODE where ID=?;";
// The layout of databases made before DHT6_NODES existed, when the column cannot be added.
constexpr const char* kReadOldDhtNode = "select DHT_ID,DHT_NODES from DHT_NODE where ID=?;";

constexpr const char* kCreateAnnounceList =
    "create table IF NOT EXISTS DOWNLOAD_ANNOUNCE_LIST(PATH TEXT NOT NULL ,PRIMARY KEY(PATH));";
constexpr const char* kClearAnnounceList = "DELETE FROM DOWNLOAD_ANNOUNCE_LIST;";
constexpr const char* kWriteAnnounceList = "insert into DOWNLOAD_ANNOUNCE_LIST(PATH)  values(?);";
constexpr const char* kReadAnnounceList = "select PATH from DOWNLOAD_ANNOUNCE_LIST;";

constexpr const char* kTableExists = "select count(*) from sqlite_master where type='table' and name=?;";
constexpr const char* kColumnExists = "select count(*) from pragma_table_info(?) where name=?;";

std::atomic<int> busyTimeoutMs{5000};

// One connection, open for the lifetime of the object.
class Database {
 public:
  explicit Database(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return;
    (void)db_create_private_file(path);  // the file holds what the user downloads: owner only
    int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(handle, busyTimeoutMs.load());
    if (rc != SQLITE_OK) {
      engine_logf("state tables: cannot open %s: %s", path.c_str(), handle ? sqlite3_errmsg(handle) : "no memory");
      sqlite3_close(handle);
      handle = nullptr;
    }
  }
  ~Database() { sqlite3_close(handle); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  bool ok() const { return handle != nullptr; }
  sqlite3* get() const { return handle; }

 private:
  sqlite3* handle = nullptr;
};

// One prepared statement; bound blobs and texts are not copied, so they must stay
// valid until the statement has run.
class Statement {
 public:
  Statement(const Database& db, const char* sql) {
    if (sqlite3_prepare_v2(db.get(), sql, -1, &handle, nullptr) != SQLITE_OK) {
      engine_logf("state tables: cannot prepare \"%s\": %s", sql, sqlite3_errmsg(db.get()));
      sqlite3_finalize(handle);
      handle = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(handle); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return handle != nullptr; }
  sqlite3_stmt* get() const { return handle; }

  bool bindText(int index, const std::string& text) {
    if (text.size() > INT_MAX) return false;
    return sqlite3_bind_text(handle, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC) == SQLITE_OK;
  }
  // A temporary would be gone before the statement runs.
  bool bindText(int index, std::string&& text) = delete;
  bool bindText(int index, const char* literal) {
    return sqlite3_bind_text(handle, index, literal, -1, SQLITE_STATIC) == SQLITE_OK;
  }
  // An empty block is stored as an empty blob, not as NULL.
  bool bindBlob(int index, const void* bytes, size_t length) {
    if (length > INT_MAX) return false;
    if (length == 0) return sqlite3_bind_zeroblob(handle, index, 0) == SQLITE_OK;
    return sqlite3_bind_blob(handle, index, bytes, static_cast<int>(length), SQLITE_STATIC) == SQLITE_OK;
  }
  bool bindInt(int index, int64_t value) { return sqlite3_bind_int64(handle, index, value) == SQLITE_OK; }

  int step() { return sqlite3_step(handle); }

  // The column's bytes; empty for NULL.
  std::string blob(int column) const {
    const void* bytes = sqlite3_column_blob(handle, column);
    int length = sqlite3_column_bytes(handle, column);
    if (!bytes || length <= 0) return std::string();
    return std::string(static_cast<const char*>(bytes), static_cast<size_t>(length));
  }
  int64_t integer(int column) const { return sqlite3_column_int64(handle, column); }
  bool isNull(int column) const { return sqlite3_column_type(handle, column) == SQLITE_NULL; }

 private:
  sqlite3_stmt* handle = nullptr;
};

// True when sql, a statement without parameters, ran to its end.
bool execute(const Database& db, const char* sql) {
  Statement statement(db, sql);
  if (!statement.ok()) return false;
  int rc = statement.step();
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    engine_logf("state tables: \"%s\" failed: %s", sql, sqlite3_errmsg(db.get()));
    return false;
  }
  return true;
}

// 1 when the count query answers a positive count, 0 for 0, -1 on failure.
int countIsPositive(Statement& statement) {
  if (!statement.ok() || statement.step() != SQLITE_ROW) return -1;
  return statement.integer(0) > 0 ? 1 : 0;
}

int tableExists(const Database& db, const char* table) {
  Statement statement(db, kTableExists);
  if (!statement.ok() || !statement.bindText(1, table)) return -1;
  return countIsPositive(statement);
}

int columnExists(const Database& db, const char* table, const char* column) {
  Statement statement(db, kColumnExists);
  if (!statement.ok() || !statement.bindText(1, table) || !statement.bindText(2, column)) return -1;
  return countIsPositive(statement);
}

// Adds DHT6_NODES to a DHT_NODE table made before it existed. 1 when the table now
// has the column, 0 when it has not (no table, or the column cannot be added),
// -1 when the database cannot be read.
int migrateDhtNode(const Database& db) {
  int exists = tableExists(db, "DHT_NODE");
  if (exists <= 0) return exists;
  int hasColumn = columnExists(db, "DHT_NODE", "DHT6_NODES");
  if (hasColumn != 0) return hasColumn;
  return execute(db, kMigrateDhtNode) ? 1 : 0;
}

// Adds the identity columns to a DOWNLOAD_BITFIELD table made before they
// existed. 1 when the table has them all, 0 when it has not (no table, or they
// cannot be added), -1 when the database cannot be read.
int migrateBitfield(const Database& db) {
  int exists = tableExists(db, "DOWNLOAD_BITFIELD");
  if (exists <= 0) return exists;
  for (const auto& column : kBitfieldIdentityColumns) {
    int hasColumn = columnExists(db, "DOWNLOAD_BITFIELD", column[0]);
    if (hasColumn < 0) return -1;
    if (hasColumn == 1) continue;
    std::string alter = std::string("ALTER TABLE DOWNLOAD_BITFIELD ADD COLUMN ") + column[0] + " " + column[1] + ";";
    if (!execute(db, alter.c_str())) return 0;
  }
  return 1;
}

// Runs one write statement to its end; 0 or -1.
int finishWrite(const Database& db, Statement& statement) {
  int rc = statement.step();
  if (rc == SQLITE_DONE) return 0;
  engine_logf("state tables: write failed: %s", sqlite3_errmsg(db.get()));
  return -1;
}

// Node list as stored, cut to at most maxEntries whole entries of entrySize bytes.
std::string wholeEntries(std::string bytes, size_t entrySize, size_t maxEntries) {
  size_t length = std::min(bytes.size(), entrySize * maxEntries);
  bytes.resize(length - length % entrySize);
  return bytes;
}

bool validNodeList(const std::string& nodes, size_t entrySize) {
  return nodes.size() % entrySize == 0 && nodes.size() <= entrySize * kDhtMaxNodes;
}

// Rolls back an open transaction unless it was committed.
class Transaction {
 public:
  explicit Transaction(const Database& db) : db(db), open(execute(db, "BEGIN IMMEDIATE;")) {}
  ~Transaction() {
    if (open && !execute(db, "ROLLBACK;")) engine_log("state tables: rollback failed");
  }
  bool isOpen() const { return open; }
  bool commit() {
    if (!open || !execute(db, "COMMIT;")) return false;
    open = false;
    return true;
  }

 private:
  const Database& db;
  bool open;
};

}  // namespace

void db_set_busy_timeout_ms(int milliseconds) { busyTimeoutMs.store(std::max(0, milliseconds)); }
int db_busy_timeout_ms() { return busyTimeoutMs.load(); }

int db_save_piece_hashes(int pieceLength, const uint8_t* hashes, int pieceCount, const std::string& path,
                         const std::string& dbPath) {
  if (pieceCount < 0 || pieceCount > INT_MAX / kPieceHashSize || (pieceCount > 0 && !hashes)) return -1;
  Database db(dbPath);
  if (!db.ok() || !execute(db, kCreatePieceHash)) return -1;
  Statement statement(db, kWritePieceHash);
  if (!statement.ok() || !statement.bindText(1, path) ||
      !statement.bindBlob(2, hashes, static_cast<size_t>(pieceCount) * kPieceHashSize) ||
      !statement.bindInt(3, pieceLength) || !statement.bindInt(4, pieceCount))
    return -1;
  return finishWrite(db, statement);
}

int db_load_piece_hashes(int* pieceLength, std::vector<uint8_t>* hashes, int* pieceCount, const std::string& path,
                         const std::string& dbPath) {
  Database db(dbPath);
  if (!db.ok()) return -1;
  int exists = tableExists(db, "DOWNLOAD_PIECE_HASH");
  if (exists <= 0) return exists;
  Statement statement(db, kReadPieceHash);
  if (!statement.ok() || !statement.bindText(1, path)) return -1;
  int rc = statement.step();
  if (rc == SQLITE_DONE) return 0;
  if (rc != SQLITE_ROW) return -1;
  int64_t length = statement.integer(1);
  int64_t count = statement.integer(2);
  std::string stored = statement.blob(0);
  if (length <= 0 || length > INT_MAX || count <= 0 || count > INT_MAX / kPieceHashSize ||
      stored.size() < static_cast<size_t>(count) * kPieceHashSize)
    return 0;
  *pieceLength = static_cast<int>(length);
  *pieceCount = static_cast<int>(count);
  hashes->assign(stored.begin(), stored.begin() + count * kPieceHashSize);
  return 0;
}

int db_save_bitfield(const uint8_t* bits, int32_t byteLength, int32_t firstOffset, const std::string& path,
                     const std::string& dbPath) {
  if (!bits || byteLength <= 0 || firstOffset < 0) return -1;
  Database db(dbPath);
  if (!db.ok() || !execute(db, kCreateBitfield)) return -1;
  Statement statement(db, kWriteBitfield);
  if (!statement.ok() || !statement.bindText(1, path) ||
      !statement.bindBlob(2, bits, static_cast<size_t>(byteLength)) || !statement.bindInt(3, firstOffset))
    return -1;
  return finishWrite(db, statement);
}

int db_load_bitfield(std::string* bits, int32_t* firstOffset, const std::string& path, const std::string& dbPath) {
  SavedPieceState state;
  int found = db_load_piece_state(&state, path, dbPath);
  if (found < 0) return -1;
  if (found == 1) {
    *bits = std::move(state.bits);
    *firstOffset = state.firstOffset;
  }
  return 0;
}

int db_save_piece_state(const SavedPieceState& state, const std::string& path, const std::string& dbPath) {
  if (state.bits.empty() || state.firstOffset < 0) return -1;
  Database db(dbPath);
  if (!db.ok() || !execute(db, kCreateBitfield) || migrateBitfield(db) != 1) return -1;
  Statement statement(db, kWritePieceState);
  auto bindKnown = [&](int index, int64_t value) {
    return value < 0 ? sqlite3_bind_null(statement.get(), index) == SQLITE_OK : statement.bindInt(index, value);
  };
  if (!statement.ok() || !statement.bindText(1, path) ||
      !statement.bindBlob(2, state.bits.data(), state.bits.size()) || !statement.bindInt(3, state.firstOffset) ||
      !statement.bindText(4, state.url) || !bindKnown(5, state.totalLength) || !bindKnown(6, state.fileSize) ||
      !bindKnown(7, state.fileModified) || !bindKnown(8, state.fileId) || !statement.bindText(9, state.validator))
    return -1;
  return finishWrite(db, statement);
}

int db_load_piece_state(SavedPieceState* state, const std::string& path, const std::string& dbPath) {
  Database db(dbPath);
  if (!db.ok()) return -1;
  int exists = tableExists(db, "DOWNLOAD_BITFIELD");
  if (exists <= 0) return exists;
  // A table of an older build that cannot gain the columns (read-only) is read as it is.
  int identity = migrateBitfield(db);
  if (identity < 0) return -1;
  Statement statement(db, identity ? kReadPieceState : kReadBitfield);
  if (!statement.ok() || !statement.bindText(1, path)) return -1;
  int rc = statement.step();
  if (rc == SQLITE_DONE) return 0;
  if (rc != SQLITE_ROW) return -1;
  std::string bits = statement.blob(0);
  int64_t offset = statement.integer(1);
  if (bits.empty() || offset < 0 || offset > INT32_MAX) return 0;
  SavedPieceState loaded;
  loaded.bits = std::move(bits);
  loaded.firstOffset = static_cast<int32_t>(offset);
  if (identity) {
    auto known = [&](int column) { return statement.isNull(column) ? int64_t{-1} : statement.integer(column); };
    loaded.url = statement.blob(2);
    loaded.totalLength = known(3);
    loaded.fileSize = known(4);
    loaded.fileModified = known(5);
    loaded.fileId = known(6);
    loaded.validator = statement.blob(7);
  }
  *state = std::move(loaded);
  return 1;
}

int db_delete_piece_hashes(const std::string& path, const std::string& dbPath) {
  Database db(dbPath);
  if (!db.ok()) return -1;
  int exists = tableExists(db, "DOWNLOAD_PIECE_HASH");
  if (exists <= 0) return exists;
  Statement statement(db, kDeletePieceHash);
  if (!statement.ok() || !statement.bindText(1, path)) return -1;
  return finishWrite(db, statement);
}

int db_save_dht_state(const uint8_t nodeId[kDhtNodeIdSize], const std::string& nodes, const std::string& nodes6) {
  if (!nodeId || !validNodeList(nodes, kDhtNode4Size) || !validNodeList(nodes6, kDhtNode6Size)) return -1;
  Database db(EngineConfig::getInstance()->getDatabasePath());
  if (!db.ok() || !execute(db, kCreateDhtNode) || migrateDhtNode(db) != 1) return -1;
  Statement statement(db, kWriteDhtNode);
  if (!statement.ok() || !statement.bindBlob(1, nodeId, kDhtNodeIdSize) ||
      !statement.bindBlob(2, nodes.data(), nodes.size()) || !statement.bindBlob(3, nodes6.data(), nodes6.size()))
    return -1;
  return finishWrite(db, statement);
}

int db_load_dht_state(uint8_t nodeId[kDhtNodeIdSize], std::string* nodes, std::string* nodes6) {
  Database db(EngineConfig::getInstance()->getDatabasePath());
  if (!db.ok()) return -1;
  int hasColumn = migrateDhtNode(db);
  if (hasColumn < 0) return -1;
  int exists = tableExists(db, "DHT_NODE");
  if (exists <= 0) return exists;
  Statement statement(db, hasColumn ? kReadDhtNode : kReadOldDhtNode);
  if (!statement.ok() || !statement.bindInt(1, 1)) return -1;
  int rc = statement.step();
  if (rc == SQLITE_DONE) return 0;
  if (rc != SQLITE_ROW) return -1;
  std::string id = statement.blob(0);
  if (id.size() != static_cast<size_t>(kDhtNodeIdSize)) return 0;
  std::copy(id.begin(), id.end(), nodeId);
  *nodes = wholeEntries(statement.blob(1), kDhtNode4Size, kDhtMaxNodes);
  *nodes6 = hasColumn ? wholeEntries(statement.blob(2), kDhtNode6Size, kDhtMaxNodes) : std::string();
  return 1;
}

int db_save_announce_list(const std::vector<std::string>& urls) {
  Database db(EngineConfig::getInstance()->getDatabasePath());
  if (!db.ok() || !execute(db, kCreateAnnounceList)) return -1;
  Transaction transaction(db);
  if (!transaction.isOpen() || !execute(db, kClearAnnounceList)) return -1;
  for (const auto& url : urls) {
    Statement statement(db, kWriteAnnounceList);
    if (!statement.ok() || !statement.bindText(1, url)) return -1;
    if (statement.step() == SQLITE_DONE) continue;
    // A URL already in the list is skipped; every other failure abandons the list.
    if (sqlite3_extended_errcode(db.get()) != SQLITE_CONSTRAINT_PRIMARYKEY) {
      engine_logf("state tables: tracker list write failed: %s", sqlite3_errmsg(db.get()));
      return -1;
    }
  }
  return transaction.commit() ? 0 : -1;
}

int db_load_announce_list(std::vector<std::string>* urls) {
  Database db(EngineConfig::getInstance()->getDatabasePath());
  if (!db.ok()) return -1;
  int exists = tableExists(db, "DOWNLOAD_ANNOUNCE_LIST");
  if (exists <= 0) return exists;
  Statement statement(db, kReadAnnounceList);
  if (!statement.ok()) return -1;
  std::vector<std::string> found;
  int rc;
  while ((rc = statement.step()) == SQLITE_ROW) {
    if (statement.isNull(0)) continue;
    found.push_back(statement.blob(0));
  }
  if (rc != SQLITE_DONE) return -1;
  urls->insert(urls->end(), found.begin(), found.end());
  return 0;
}

}  // namespace nimbrel
