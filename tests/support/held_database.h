#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace nimbrel::test {

// Another program's connection to the engine database, holding its write lock
// until released (or the end of the scope).
class HeldDatabase {
 public:
  explicit HeldDatabase(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    held = sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK;
    EXPECT_TRUE(held) << sqlite3_errmsg(db);
  }
  ~HeldDatabase() {
    release();
    sqlite3_close(db);
  }
  HeldDatabase(const HeldDatabase&) = delete;
  HeldDatabase& operator=(const HeldDatabase&) = delete;
  void release() {
    if (held) {
      EXPECT_EQ(sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    held = false;
  }

 private:
  sqlite3* db = nullptr;
  bool held = false;
};

}  // namespace nimbrel::test
