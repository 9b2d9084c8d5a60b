#pragma once
// SQLite handles of the engine's state tables (for engine/common only): a
// connection, a prepared statement, a transaction, and the checks of the schema.
#include <sqlite3.h>

#include <climits>
#include <cstdint>
#include <string>

#include "engine/common/database_recovery.h"
#include "engine/common/engine_log.h"
#include "engine/common/state_tables.h"

namespace nimbrel {
namespace detail {

constexpr const char* kTableExists = "select count(*) from sqlite_master where type='table' and name=?;";
constexpr const char* kColumnExists = "select count(*) from pragma_table_info(?) where name=?;";

// One connection, open for the lifetime of the object.
class Database {
 public:
  // What a connection is for: one that only reads does not fold the write-ahead
  // log into the database when it closes (that waits for the disk, and the
  // connection that writes does it).
  enum class Use { kWrite, kRead };

  explicit Database(const std::string& path, Use use = Use::kWrite) {
    if (path.empty() || path.find('\0') != std::string::npos) return;
    (void)db_create_private_file(path);  // the file holds what the user downloads: owner only
    int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(handle, db_busy_timeout_ms());
    if (rc == SQLITE_OK && use == Use::kRead)
      rc = sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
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
  // Ready to run again, with no value bound.
  void reset() {
    sqlite3_reset(handle);
    sqlite3_clear_bindings(handle);
  }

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
inline bool execute(const Database& db, const char* sql) {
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
inline int countIsPositive(Statement& statement) {
  if (!statement.ok() || statement.step() != SQLITE_ROW) return -1;
  return statement.integer(0) > 0 ? 1 : 0;
}

inline int tableExists(const Database& db, const char* table) {
  Statement statement(db, kTableExists);
  if (!statement.ok() || !statement.bindText(1, table)) return -1;
  return countIsPositive(statement);
}

inline int columnExists(const Database& db, const char* table, const char* column) {
  Statement statement(db, kColumnExists);
  if (!statement.ok() || !statement.bindText(1, table) || !statement.bindText(2, column)) return -1;
  return countIsPositive(statement);
}

// Runs one write statement to its end; 0 or -1.
inline int finishWrite(const Database& db, Statement& statement) {
  int rc = statement.step();
  if (rc == SQLITE_DONE) return 0;
  engine_logf("state tables: write failed: %s", sqlite3_errmsg(db.get()));
  return -1;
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

}  // namespace detail
}  // namespace nimbrel
