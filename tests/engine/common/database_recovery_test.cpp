#include "engine/common/database_recovery.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "engine/common/state_tables.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

using test::readFile;
using test::TempDir;

// A database of several pages: one table with an index, rows long enough to spread.
void makeDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "create table T(K TEXT NOT NULL, V TEXT, PRIMARY KEY(K));", nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int i = 0; i < 60; ++i) {
    const std::string sql = "insert into T values('key " + std::to_string(i) + std::string(100, 'k') + "', '" +
                            std::string(40, 'v') + "');";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ASSERT_EQ(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string randomBytes(size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// 2024-03-05 14:07:09 local time.
std::time_t aMoment() {
  std::tm local{};
  local.tm_year = 124;
  local.tm_mon = 2;
  local.tm_mday = 5;
  local.tm_hour = 14;
  local.tm_min = 7;
  local.tm_sec = 9;
  local.tm_isdst = -1;
  return std::mktime(&local);
}

TEST(DatabaseRecoveryTest, EachFormOfDamageIsMovedAsideAndSoundFilesStay) {
  const struct {
    const char* form;
    bool damaged;
    std::string (*damage)(std::string bytes);
  } cases[] = {
      {"sound", false, [](std::string bytes) { return bytes; }},
      {"empty file", false, [](std::string) { return std::string(); }},
      {"random bytes", true, [](std::string bytes) { return randomBytes(bytes.size(), 1); }},
      {"random header", true, [](std::string bytes) { return bytes.replace(0, 100, randomBytes(100, 2)); }},
      {"malformed page", true, [](std::string bytes) { return bytes.replace(2 * 4096, 512, randomBytes(512, 3)); }},
      {"cut to half", true, [](std::string bytes) { return bytes.substr(0, bytes.size() / 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    TempDir dir;
    const std::string path = dir.file("state.db");
    makeDatabase(path);
    const std::string damaged = c.damage(readFile(path));
    writeBytes(path, damaged);
    std::string kept = "left over";
    const int result = db_check_or_move_aside(path, &kept, aMoment());
    if (!c.damaged) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(kept, "");
      EXPECT_EQ(readFile(path), damaged);
      continue;
    }
    EXPECT_EQ(result, 1);
    EXPECT_EQ(kept, dir.file("state-damaged-20240305-140709.db"));
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(readFile(kept), damaged);
    // What is made in its place works.
    EXPECT_EQ(db_save_bitfield(reinterpret_cast<const uint8_t*>("\xff"), 1, 0, "/x", path), 0);
    EXPECT_EQ(db_check_or_move_aside(path, &kept, aMoment()), 0);
  }
}

TEST(DatabaseRecoveryTest, MissingFilesAndFilesThatCannotBeReadAreLeftAlone) {
  TempDir dir;
  std::string kept;
  EXPECT_EQ(db_check_or_move_aside(dir.file("none.db"), &kept), 0);
  EXPECT_FALSE(exists(dir.file("none.db")));
  EXPECT_EQ(db_check_or_move_aside("", &kept), 0);
  if (geteuid() != 0) {  // root reads every file
    const std::string locked = dir.file("locked.db");
    makeDatabase(locked);
    chmod(locked.c_str(), 0);
    EXPECT_EQ(db_check_or_move_aside(locked, &kept), 0);
    EXPECT_TRUE(exists(locked));
  }
}

// A journal left beside the fresh file would be played into it: it goes with the
// damaged file (or SQLite drops it as unreadable while checking).
TEST(DatabaseRecoveryTest, NoJournalStaysBehindAndNamesNeverCollide) {
  TempDir dir;
  const std::string path = dir.file("nimbrel_download.db");
  std::string first, second;
  writeBytes(path, randomBytes(8192, 4));
  writeBytes(path + "-journal", "a journal of the damaged file");
  ASSERT_EQ(db_check_or_move_aside(path, &first, aMoment()), 1);
  EXPECT_EQ(first, dir.file("nimbrel_download-damaged-20240305-140709.db"));
  EXPECT_FALSE(exists(path + "-journal"));

  writeBytes(path, randomBytes(8192, 5));
  ASSERT_EQ(db_check_or_move_aside(path, &second, aMoment()), 1);
  EXPECT_EQ(second, dir.file("nimbrel_download-damaged-20240305-140709-2.db"));
  EXPECT_TRUE(exists(first));
}

TEST(DatabaseRecoveryTest, NewFilesAreTheOwnersOnly) {
  TempDir dir;
  const std::string path = dir.file("nimbrel_download.db");
  EXPECT_EQ(db_save_bitfield(reinterpret_cast<const uint8_t*>("\x0f"), 1, 0, "/x", path), 0);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const std::string existing = dir.file("existing.db");
  writeBytes(existing, "");
  chmod(existing.c_str(), 0640);
  EXPECT_EQ(db_create_private_file(existing), 0);
  ASSERT_EQ(stat(existing.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

// The pages of name in the database at path, as SQLite's page statistics list them:
// page number -> cells on it.
std::map<int, int> pagesOf(const std::string& path, const std::string& name, const std::string& type) {
  std::map<int, int> pages;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* select = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "select pageno, ncell from dbstat where name=? and pagetype=?;", -1, &select,
                               nullptr),
            SQLITE_OK);
  sqlite3_bind_text(select, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(select, 2, type.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(select) == SQLITE_ROW) pages[sqlite3_column_int(select, 0)] = sqlite3_column_int(select, 1);
  sqlite3_finalize(select);
  sqlite3_close(db);
  return pages;
}

// Every row of table T at path as "K=V".
std::set<std::string> rowsOf(const std::string& path) {
  std::set<std::string> rows;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* select = nullptr;
  if (sqlite3_prepare_v2(db, "select K, V from T;", -1, &select, nullptr) == SQLITE_OK) {
    while (sqlite3_step(select) == SQLITE_ROW)
      rows.insert(std::string(reinterpret_cast<const char*>(sqlite3_column_text(select, 0))) + "=" +
                  reinterpret_cast<const char*>(sqlite3_column_text(select, 1)));
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  return rows;
}

// What can still be read of a damaged file is carried into a fresh one; the damaged
// file itself is not changed.
TEST(DatabaseRecoveryTest, ACopyNeverOverwritesAndLeavesNothingWhenItFails) {
  TempDir folder;
  const std::string source = folder.file("source.db");
  makeDatabase(source);
  // A file already at the target stays as it is.
  const std::string taken = folder.file("taken.db");
  writeBytes(taken, "the user's own file");
  EXPECT_EQ(db_copy_database(source, taken), -1);
  EXPECT_EQ(readFile(taken), "the user's own file");
  // A source that is no database, or none at all: no file is left behind.
  const std::string garbage = folder.file("garbage.db");
  writeBytes(garbage, randomBytes(8192, 7));
  for (const std::string& from : {garbage, folder.file("missing.db")}) {
    SCOPED_TRACE(from);
    const std::string target = folder.file("copy.db");
    EXPECT_EQ(db_copy_database(from, target), -1);
    EXPECT_FALSE(exists(target));
    EXPECT_FALSE(exists(target + "-journal"));
  }
  // A sound copy, owner-only.
  const std::string copy = folder.file("copy.db");
  ASSERT_EQ(db_copy_database(source, copy), 0);
  struct stat info {};
  ASSERT_EQ(stat(copy.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(copy.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "select count(*) from T;", -1, &count, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 60);
  sqlite3_finalize(count);
  sqlite3_close(db);
}

TEST(DatabaseRecoveryTest, TheRowsThatCanStillBeReadAreCarriedOver) {
  TempDir source;
  const std::string sound = source.file("sound.db");
  makeDatabase(sound);
  const std::set<std::string> all = rowsOf(sound);
  ASSERT_EQ(all.size(), 60u);
  const std::map<int, int> leaves = pagesOf(sound, "T", "leaf");
  const std::map<int, int> index = pagesOf(sound, "sqlite_autoindex_T_1", "leaf");
  ASSERT_GE(leaves.size(), 3u);
  ASSERT_FALSE(index.empty());
  // A leaf in the middle of the table, and its cells.
  const auto middle = std::next(leaves.begin(), static_cast<std::ptrdiff_t>(leaves.size() / 2));

  const std::string bytes = readFile(sound);
  auto pageDamaged = [&bytes](int page) {
    return std::string(bytes).replace(static_cast<size_t>(page - 1) * 4096, 4096, randomBytes(4096, 7));
  };
  const struct {
    const char* form;
    std::string damaged;
    int64_t rescued;
  } cases[] = {
      {"a page of the index", pageDamaged(index.begin()->first), 60},
      {"a page of rows in the middle", pageDamaged(middle->first), 60 - middle->second},
      {"random header", std::string(bytes).replace(0, 100, randomBytes(100, 2)), 0},
      {"random bytes", randomBytes(bytes.size(), 1), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    TempDir dir;
    const std::string damaged = dir.file("state-damaged.db");
    const std::string fresh = dir.file("state.db");
    writeBytes(damaged, c.damaged);
    std::map<std::string, int64_t> perTable;
    EXPECT_EQ(db_rescue_rows(damaged, fresh, &perTable), c.rescued);
    EXPECT_EQ(readFile(damaged), c.damaged);
    if (c.rescued == 0) {
      EXPECT_FALSE(exists(fresh));
      continue;
    }
    EXPECT_EQ(perTable, (std::map<std::string, int64_t>{{"T", c.rescued}}));
    const std::set<std::string> rescued = rowsOf(fresh);
    EXPECT_EQ(static_cast<int64_t>(rescued.size()), c.rescued);
    for (const std::string& row : rescued) EXPECT_EQ(all.count(row), 1u) << row;
    // The rows after the damaged page were read too.
    const std::string lastKey = "key 59" + std::string(100, 'k');
    EXPECT_EQ(rescued.count(lastKey + "=" + std::string(40, 'v')), 1u);
    struct stat info {};
    ASSERT_EQ(stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The fresh file is sound and keeps its key.
    std::string kept;
    EXPECT_EQ(db_check_or_move_aside(fresh, &kept), 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(fresh.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, ("insert into T values('" + lastKey + "', 'again');").c_str(), nullptr, nullptr, nullptr),
              SQLITE_CONSTRAINT);
    sqlite3_close(db);
  }
}

// The database of makeDatabase switched to a write-ahead log, with 20 rows more
// ("log 0" to "log 19", long enough to add pages) committed to the log and never
// folded into the file, as a process that ended without closing it leaves them.
void addRowsInTheLog(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int i = 0; i < 20; ++i) {
    const std::string sql = "insert into T values('log " + std::to_string(i) + "', '" + std::string(400, 'w') + "');";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  sqlite3_close(db);
}

// Rows committed to the log of a damaged database are rescued with those of its
// file, also when the check that found the damage moved both aside; the log and
// the damaged file stay as they were, and nothing is left of the copy read.
TEST(DatabaseRecoveryTest, RowsStillInTheWriteAheadLogAreCarriedOver) {
  TempDir source;
  const std::string sound = source.file("sound.db");
  makeDatabase(sound);
  const std::map<int, int> leaves = pagesOf(sound, "T", "leaf");
  ASSERT_GE(leaves.size(), 3u);
  const auto middle = std::next(leaves.begin(), static_cast<std::ptrdiff_t>(leaves.size() / 2));
  addRowsInTheLog(sound);
  const std::string log = readFile(sound + "-wal");
  ASSERT_FALSE(log.empty());
  const std::string bytes = readFile(sound);
  // The log holds the rows the file does not.
  ASSERT_EQ(rowsOf(sound).size(), 80u);
  const struct {
    const char* form;
    std::string damaged;
    int64_t rescued;
    bool damagedWithItsLog;  // as the check reads it
  } cases[] = {
      {"a page of rows in the file", std::string(bytes).replace(static_cast<size_t>(middle->first - 1) * 4096, 4096,
                                                                 randomBytes(4096, 8)),
       80 - middle->second, true},
      // The log holds a newer first page, header included: read with its log, the
      // database is sound and stays where it is.
      {"the file's header", std::string(bytes).replace(0, 100, randomBytes(100, 9)), 80, false},
  };
  for (const auto& c : cases) {
    for (bool movedAside : {false, true}) {
      SCOPED_TRACE(std::string(c.form) + (movedAside ? ", moved aside first" : ""));
      TempDir dir;
      std::string damaged = dir.file("state.db");
      const std::string fresh = dir.file("fresh.db");
      writeBytes(damaged, c.damaged);
      writeBytes(damaged + "-wal", log);
      if (movedAside) {
        std::string kept;
        ASSERT_EQ(db_check_or_move_aside(damaged, &kept, aMoment()), c.damagedWithItsLog ? 1 : 0);
        if (!c.damagedWithItsLog) {
          EXPECT_EQ(rowsOf(damaged).size(), 80u);
          continue;
        }
        damaged = kept;
      }
      const std::string damagedBytes = readFile(damaged);
      const std::string damagedLog = readFile(damaged + "-wal");
      std::map<std::string, int64_t> perTable;
      EXPECT_EQ(db_rescue_rows(damaged, fresh, &perTable), c.rescued);
      EXPECT_EQ(perTable, (std::map<std::string, int64_t>{{"T", c.rescued}}));
      const std::set<std::string> rescued = rowsOf(fresh);
      EXPECT_EQ(static_cast<int64_t>(rescued.size()), c.rescued);
      for (int i = 0; i < 20; ++i)
        EXPECT_EQ(rescued.count("log " + std::to_string(i) + "=" + std::string(400, 'w')), 1u) << i;
      EXPECT_EQ(readFile(damaged), damagedBytes);
      EXPECT_EQ(readFile(damaged + "-wal"), damagedLog);
      for (const std::string& name : test::folderEntries(dir.path()))
        EXPECT_EQ(name.find("-rescue-"), std::string::npos) << name;
    }
  }
}

}  // namespace
}  // namespace nimbrel
