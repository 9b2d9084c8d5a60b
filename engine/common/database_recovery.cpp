#include "engine/common/database_recovery.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/common/engine_log.h"

namespace nimbrel {
namespace {

enum class Verdict { kSound, kDamaged, kUnknown };

bool isDamage(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

bool exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

Verdict check(const std::string& path) {
  sqlite3* handle = nullptr;
  // Read-write, so that a hot journal of an interrupted write is rolled back first,
  // as any later open would.
  int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close(handle);
    return isDamage(rc) ? Verdict::kDamaged : Verdict::kUnknown;
  }
  sqlite3_stmt* statement = nullptr;
  rc = sqlite3_prepare_v2(handle, "PRAGMA integrity_check;", -1, &statement, nullptr);
  Verdict verdict = Verdict::kSound;
  if (rc != SQLITE_OK) {
    verdict = isDamage(rc) ? Verdict::kDamaged : Verdict::kUnknown;
  } else {
    // A sound file answers exactly one row, "ok"; a damaged one lists its faults.
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      if (text == nullptr || std::string(reinterpret_cast<const char*>(text)) != "ok") verdict = Verdict::kDamaged;
    }
    if (rc != SQLITE_DONE) verdict = isDamage(rc) ? Verdict::kDamaged : Verdict::kUnknown;
  }
  if (verdict != Verdict::kSound) {
    engine_logf("database check of %s: %s", path.c_str(), sqlite3_errmsg(handle));
  }
  sqlite3_finalize(statement);
  sqlite3_close(handle);
  return verdict;
}

std::string keptName(const std::string& path, std::time_t now) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const size_t split = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1) ? dot : path.size();
  const std::string stem = path.substr(0, split);
  const std::string extension = path.substr(split);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "-damaged-%Y%m%d-%H%M%S", &local);
  std::string candidate = stem + stamp + extension;
  for (int n = 2; exists(candidate) || exists(candidate + "-journal"); ++n)
    candidate = stem + stamp + "-" + std::to_string(n) + extension;
  return candidate;
}

// A file: URI of path that opens it read-only and ignores its journal, its
// write-ahead log and locks.
std::string immutableUri(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri + "?immutable=1";
}

// Copies the file at from to a new owner-only file at to; false when from cannot be
// read whole or to cannot be written (to may be left behind, partly written).
bool copyFile(const std::string& from, const std::string& to) {
  const int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return false;
  const int target = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool copied = target >= 0;
  char buffer[65536];
  while (copied) {
    const ssize_t got = ::read(source, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      copied = got == 0;
      break;
    }
    for (ssize_t done = 0; copied && done < got;) {
      const ssize_t put = ::write(target, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      copied = put > 0;
      if (copied) done += put;
    }
  }
  if (target >= 0 && ::close(target) != 0) copied = false;
  ::close(source);
  return copied;
}

// A copy of a database and its write-ahead log, in an owner-only folder of its own
// beside it, for SQLite to open as any database: it plays the log's committed
// transactions into what it reads (and may write to the copy, never to the
// original). The folder and everything in it go with the object.
class ScratchCopy {
 public:
  explicit ScratchCopy(const std::string& original) {
    std::string pattern = original + "-rescue-XXXXXX";
    if (!::mkdtemp(&pattern[0])) return;
    folder = pattern;
    const std::string copy = folder + "/copy.db";
    if (!copyFile(original, copy)) return;
    struct stat info {};
    const std::string log = original + "-wal";
    if (::lstat(log.c_str(), &info) == 0 && S_ISREG(info.st_mode) && !copyFile(log, copy + "-wal")) return;
    database = copy;
  }
  ~ScratchCopy() {
    if (folder.empty()) return;
    for (const char* name : {"/copy.db", "/copy.db-wal", "/copy.db-shm", "/copy.db-journal"})
      (void)::unlink((folder + name).c_str());
    (void)::rmdir(folder.c_str());
  }
  ScratchCopy(const ScratchCopy&) = delete;
  ScratchCopy& operator=(const ScratchCopy&) = delete;
  // The copy to open; empty when it could not be made.
  const std::string& path() const { return database; }

 private:
  std::string folder;
  std::string database;
};

// Opens what can be read of the damaged database at path: a copy of it with its
// write-ahead log, or where no copy can be made, the file itself read as it stands.
sqlite3* openDamaged(const std::string& path, const ScratchCopy& copy) {
  sqlite3* handle = nullptr;
  int rc = SQLITE_CANTOPEN;
  if (!copy.path().empty()) {
    rc = sqlite3_open_v2(copy.path().c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
    // The copy goes away whole: nothing need be folded into it at the end.
    if (rc == SQLITE_OK) rc = sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  } else {
    engine_logf("database rescue: no copy of %s can be made; it is read without its log", path.c_str());
    rc = sqlite3_open_v2(immutableUri(path).c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  }
  if (rc != SQLITE_OK) {
    sqlite3_close(handle);
    return nullptr;
  }
  return handle;
}

// name as an SQL identifier.
std::string quoted(const std::string& name) {
  std::string text = "\"";
  for (char c : name) text += c == '"' ? std::string("\"\"") : std::string(1, c);
  return text + "\"";
}

// A prepared statement, finalized when it goes away.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql, const char** tail = nullptr) {
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &handle, tail) != SQLITE_OK) {
      sqlite3_finalize(handle);
      handle = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(handle); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return handle; }
  bool ok() const { return handle != nullptr; }
  int step() { return handle ? sqlite3_step(handle) : SQLITE_MISUSE; }
  std::string text(int column) const {
    const unsigned char* value = sqlite3_column_text(handle, column);
    return value ? std::string(reinterpret_cast<const char*>(value), sqlite3_column_bytes(handle, column)) : "";
  }

 private:
  sqlite3_stmt* handle = nullptr;
};

struct TableEntry {
  std::string name;
  std::string sql;
};

// The tables the damaged file's schema still names (as far as it can be read).
std::vector<TableEntry> readableTables(sqlite3* damaged) {
  std::vector<TableEntry> tables;
  Statement list(damaged,
                 "SELECT name, sql FROM sqlite_master WHERE type='table' AND sql IS NOT NULL AND "
                 "name NOT LIKE 'sqlite!_%' ESCAPE '!';");
  while (list.step() == SQLITE_ROW) tables.push_back({list.text(0), list.text(1)});
  return tables;
}

// Creates table in fresh from its CREATE TABLE statement unless a table of that name
// is there; false when it cannot be made.
bool makeTable(sqlite3* fresh, const TableEntry& table) {
  Statement known(fresh, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?;");
  sqlite3_bind_text(known.get(), 1, table.name.c_str(), -1, SQLITE_TRANSIENT);
  if (known.step() == SQLITE_ROW) return true;
  std::string start = table.sql.substr(0, 12);
  for (char& c : start) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (start != "CREATE TABLE") return false;
  // One statement only: whatever follows it in a damaged schema is not run.
  const char* tail = nullptr;
  Statement create(fresh, table.sql, &tail);
  if (!create.ok()) return false;
  for (; tail && *tail; ++tail)
    if (!std::isspace(static_cast<unsigned char>(*tail))) return false;
  return create.step() == SQLITE_DONE;
}

// Copies the readable rows of table; the number copied.
int64_t copyRows(sqlite3* damaged, sqlite3* fresh, const std::string& table) {
  std::vector<std::string> columns;
  {
    Statement info(damaged, "SELECT name FROM pragma_table_info(?);");
    sqlite3_bind_text(info.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT);
    while (info.step() == SQLITE_ROW) columns.push_back(info.text(0));
  }
  if (columns.empty()) return 0;
  std::string names, marks;
  for (size_t i = 0; i < columns.size(); ++i) {
    names += (i ? "," : "") + quoted(columns[i]);
    marks += i ? ",?" : "?";
  }
  Statement insert(fresh, "INSERT OR IGNORE INTO " + quoted(table) + "(" + names + ") VALUES(" + marks + ");");
  Statement select(damaged, "SELECT rowid," + names + " FROM " + quoted(table) + " WHERE rowid >= ? ORDER BY rowid;");
  if (!insert.ok() || !select.ok()) return 0;
  const int count = static_cast<int>(columns.size());
  // True when reading the rows from rowid from on starts without an error.
  auto readableFrom = [&select](int64_t from) {
    sqlite3_reset(select.get());
    sqlite3_bind_int64(select.get(), 1, from);
    const int rc = select.step();
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
  };
  int64_t copied = 0;
  int64_t from = INT64_MIN;  // the next rowid to read
  int64_t lastGood = 0;      // the last rowid read
  // Each damaged stretch is passed by finding the first rowid past it from which
  // the rows read again: doubling steps, then halving back. At most 64 stretches.
  for (int stretches = 0; stretches < 64; ++stretches) {
    sqlite3_reset(select.get());
    sqlite3_bind_int64(select.get(), 1, from);
    int rc;
    while ((rc = select.step()) == SQLITE_ROW) {
      lastGood = sqlite3_column_int64(select.get(), 0);
      sqlite3_reset(insert.get());
      for (int i = 0; i < count; ++i)
        sqlite3_bind_value(insert.get(), i + 1, sqlite3_column_value(select.get(), i + 1));
      if (insert.step() == SQLITE_DONE && sqlite3_changes(fresh) > 0) ++copied;
    }
    if (rc == SQLITE_DONE || lastGood == INT64_MAX) break;
    int64_t failing = lastGood, working = 0;
    bool found = false;
    for (int64_t gap = 1; gap > 0 && (lastGood <= 0 || gap <= INT64_MAX - lastGood);
         gap = gap > INT64_MAX / 2 ? -1 : gap * 2) {
      if (readableFrom(lastGood + gap)) {
        working = lastGood + gap;
        found = true;
        break;
      }
      failing = lastGood + gap;
    }
    if (!found) break;
    // Distances in unsigned arithmetic: the rowids may lie far apart.
    while (static_cast<uint64_t>(working) - static_cast<uint64_t>(failing) > 1) {
      const int64_t middle =
          static_cast<int64_t>(static_cast<uint64_t>(failing) + (static_cast<uint64_t>(working) - static_cast<uint64_t>(failing)) / 2);
      (readableFrom(middle) ? working : failing) = middle;
    }
    from = working;
  }
  return copied;
}

}  // namespace

int64_t db_rescue_rows(const std::string& damagedPath, const std::string& freshPath,
                       std::map<std::string, int64_t>* rowsPerTable) {
  if (rowsPerTable) rowsPerTable->clear();
  const ScratchCopy copy(damagedPath);
  sqlite3* damaged = openDamaged(damagedPath, copy);
  if (!damaged) return 0;
  const std::vector<TableEntry> tables = readableTables(damaged);
  if (tables.empty()) {
    sqlite3_close(damaged);
    return 0;
  }
  sqlite3* fresh = nullptr;
  if (db_create_private_file(freshPath) != 0 ||
      sqlite3_open_v2(freshPath.c_str(), &fresh, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK ||
      sqlite3_exec(fresh, "BEGIN;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(fresh);
    sqlite3_close(damaged);
    return -1;
  }
  int64_t total = 0;
  for (const TableEntry& table : tables) {
    if (!makeTable(fresh, table)) continue;
    const int64_t copied = copyRows(damaged, fresh, table.name);
    if (rowsPerTable) (*rowsPerTable)[table.name] = copied;
    total += copied;
  }
  const bool stored = sqlite3_exec(fresh, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(fresh);
  sqlite3_close(damaged);
  if (!stored) return -1;
  engine_logf("database %s: %lld rows carried over from %s", freshPath.c_str(), static_cast<long long>(total),
              damagedPath.c_str());
  return total;
}

int db_check_or_move_aside(const std::string& path, std::string* keptPath, std::time_t now) {
  keptPath->clear();
  if (path.empty() || !exists(path)) return 0;
  if (check(path) != Verdict::kDamaged) return 0;
  const std::string kept = keptName(path, now);
  if (std::rename(path.c_str(), kept.c_str()) != 0) {
    engine_logf("database %s is damaged and cannot be moved aside", path.c_str());
    return -1;
  }
  // A journal left beside the fresh file would be played into it.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const std::string side = path + suffix;
    if (exists(side)) (void)std::rename(side.c_str(), (kept + suffix).c_str());
  }
  engine_logf("database %s was damaged; kept as %s", path.c_str(), kept.c_str());
  *keptPath = kept;
  return 1;
}

int db_copy_database(const std::string& sourcePath, const std::string& targetPath) {
  if (sourcePath.empty() || targetPath.empty() || !exists(sourcePath) || exists(targetPath)) return -1;
  const int fd = ::open(targetPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  ::close(fd);
  sqlite3* source = nullptr;
  sqlite3* target = nullptr;
  int rc = sqlite3_open_v2(sourcePath.c_str(), &source, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_open_v2(targetPath.c_str(), &target, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(source, 2000);
    sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main");
    if (backup) {
      // All pages in one step, from one read of the source; a writer holding the
      // source is waited for a few times.
      for (int attempt = 0; attempt < 20; ++attempt) {
        rc = sqlite3_backup_step(backup, -1);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
        sqlite3_sleep(100);
      }
      sqlite3_backup_finish(backup);
    } else {
      rc = sqlite3_errcode(target);
    }
  }
  if (rc != SQLITE_DONE)
    engine_logf("database copy of %s to %s: %s", sourcePath.c_str(), targetPath.c_str(),
                target ? sqlite3_errmsg(target) : source ? sqlite3_errmsg(source) : "cannot open");
  sqlite3_close(target);
  sqlite3_close(source);
  if (rc == SQLITE_DONE) return 0;
  ::unlink(targetPath.c_str());
  for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((targetPath + suffix).c_str());
  return -1;
}

int db_create_private_file(const std::string& path) {
  if (path.empty() || exists(path)) return 0;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? 0 : -1;
  ::close(fd);
  return 0;
}

}  // namespace nimbrel
