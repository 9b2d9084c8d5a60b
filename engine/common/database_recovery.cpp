#include "engine/common/database_recovery.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

}  // namespace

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

int db_create_private_file(const std::string& path) {
  if (path.empty() || exists(path)) return 0;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? 0 : -1;
  ::close(fd);
  return 0;
}

}  // namespace nimbrel
