#pragma once
// A prepared SQLite statement, finalized when it goes away. Service database only.
#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace nimbrel::detail {

class Statement {
 public:
  Statement(sqlite3* database, const char* sql) {
    prepareResult = sqlite3_prepare_v2(database, sql, -1, &handle, nullptr);
  }
  ~Statement() { sqlite3_finalize(handle); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return handle != nullptr; }
  // SQLITE_OK, or the result code of the failed prepare.
  int prepared() const { return handle ? SQLITE_OK : (prepareResult != SQLITE_OK ? prepareResult : SQLITE_ERROR); }
  // Index arguments start at 1.
  void bind(int index, const std::string& text) {
    sqlite3_bind_text(handle, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bind(int index, int64_t value) { sqlite3_bind_int64(handle, index, value); }
  void bindBlob(int index, const std::string& bytes) {
    sqlite3_bind_blob(handle, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return handle ? sqlite3_step(handle) : prepared(); }
  // Steps a statement that returns no rows: SQLITE_OK when it ran to its end, else
  // the error code.
  int run() {
    const int result = step();
    return result == SQLITE_DONE ? SQLITE_OK : result;
  }
  // Makes the statement ready to be bound and run again.
  void reset() {
    sqlite3_reset(handle);
    sqlite3_clear_bindings(handle);
  }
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
  int prepareResult = SQLITE_OK;
};

}  // namespace nimbrel::detail
