// Reads the engine database file as it stands on disk, for tests of what reached it.
#pragma once

#include <sqlite3.h>

#include <set>
#include <string>

namespace nimbrel::test {

// The paths whose piece state the engine database file at path holds itself, its
// write-ahead log left unread.
inline std::set<std::string> pathsInDatabaseFile(const std::string& path) {
  std::set<std::string> paths;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(("file:" + path + "?immutable=1").c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                      nullptr) == SQLITE_OK) {
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(db, "select PATH from DOWNLOAD_BITFIELD;", -1, &select, nullptr) == SQLITE_OK)
      while (sqlite3_step(select) == SQLITE_ROW)
        paths.insert(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
    sqlite3_finalize(select);
  }
  sqlite3_close(db);
  return paths;
}

}  // namespace nimbrel::test
