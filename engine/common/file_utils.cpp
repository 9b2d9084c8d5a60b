/*
 * Wraps POSIX file calls for folder creation, positioned reads, space checks and removal.
 * make_dirs_for_path converts its path and hands it to make_dirs, which finds the deepest existing
 * level and creates the ones below it. file_system_can_hold tests fixed size limits before free
 * space, and remove_path_recursive calls itself for each folder entry.
 */
#include "engine/common/file_utils.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/common/utils.h"

namespace nimbrel {
namespace {

bool exists(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0;
}

}  // namespace

int make_dir(const char* path, int mode) {
  if (!path) return -1;
  return mkdir(path, static_cast<mode_t>(mode)) == 0 ? 0 : -1;
}

int make_dirs(const std::string& path, bool* madeLast) {
  if (madeLast) *madeLast = false;
  if (path.size() >= kMaxPathBytes) return -1;
  // The levels, each with its trailing "/"; the deepest one that exists is looked
  // for from the bottom up, so that a folder that is there already costs one stat.
  std::vector<size_t> levels;
  // "/a/b/file" gives 1, 3 and 5, the lengths of "/", "/a/" and "/a/b/"; a path without "/" has no
  // levels and succeeds at once.
  for (size_t i = 0; i < path.size(); ++i)
    if (path[i] == '/') levels.push_back(i + 1);
  size_t present = levels.size();
  while (present > 0) {
    struct stat status {};
    if (stat(path.substr(0, levels[present - 1]).c_str(), &status) == 0) {
      if (S_ISDIR(status.st_mode)) break;
      errno = ENOTDIR;
      return -1;
    }
    // Only a missing level sends the search upwards; after another error, such as denied access,
    // nothing is created.
    if (errno != ENOENT) return -1;
    --present;
  }
  for (size_t level = present; level < levels.size(); ++level) {
    std::string prefix = path.substr(0, levels[level]);
    if (make_dir(prefix.c_str(), 0777) == 0) {
      // Set only when this mkdir succeeded: a folder that someone else made in the meantime may
      // already hold files.
      if (madeLast && level + 1 == levels.size()) *madeLast = true;
      continue;
    }
    // Made by someone else meanwhile: only a folder will do.
    struct stat status {};
    if (errno != EEXIST) return -1;
    if (stat(prefix.c_str(), &status) != 0) return -1;
    if (!S_ISDIR(status.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
  }
  return 0;
}

int make_dirs_for_path(const char* utf8Path, bool* madeLast) {
  if (madeLast) *madeLast = false;
  if (!utf8Path) return -1;
  size_t length = strlen(utf8Path);
  if (length >= kMaxPathBytes) return -1;  // the conversion would cut it
  char local[kMaxPathBytes];
  if (utf8_to_gb2312(utf8Path, length, local, sizeof local) != 0) return -1;
  std::string path = local;
  // make_dirs takes text after the last "/" for a file name, so without this the last folder would
  // not be made. The added byte counts towards the length limit there.
  if (!ends_with(path, "/")) path += '/';
  return make_dirs(path, madeLast);
}

bool pread_fully(int fd, uint8_t* buffer, size_t length, uint64_t offset) {
  size_t done = 0;
  while (done < length) {
    // pread takes its own offset and leaves the descriptor's position alone, so readers sharing fd
    // do not disturb each other.
    ssize_t got = ::pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

int64_t file_seek64(FILE* file, int64_t offset, int origin) {
  if (!file) return -1;
  int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
  int result = fseeko(file, static_cast<off_t>(offset), whence);
  // For origins 1 and 2 this is the distance asked for, not the new position in the file.
  return result == 0 ? offset : result;
}

bool file_system_can_hold(const std::string& path, uint64_t size, std::string* why, bool* tooLarge) {
  // The reason in the system's words (what a write would have failed with), then ours.
  auto refuse = [why, tooLarge](const char* text, bool overALimit = true) {
    if (why) *why = std::string(strerror(overALimit ? EFBIG : ENOSPC)) + " (" + text + ")";
    if (tooLarge) *tooLarge = overALimit;
    return false;
  };
  rlimit limit {};
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur)
    return refuse("larger than this process may write");
  // The nearest folder that exists.
  std::string folder = path;
  // The body runs before the test, so path itself is never taken for the folder. With only "/a"
  // present, "/a/b/c.bin" is tried as "/a/b" and then "/a"; a bare name ends at ".".
  do {
    size_t slash = folder.find_last_of('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
  } while (folder != "/" && folder != "." && !exists(folder));
  long bits = pathconf(folder.c_str(), _PC_FILESIZEBITS);
  // The bit count includes a sign bit: 33 bits refuse sizes from 4294967296 up. A result of -1
  // means no known limit, and 64 bits or more need no test.
  if (bits > 0 && bits < 64 && size >= (uint64_t{1} << (bits - 1)))
    return refuse("larger than the file system takes");
  struct statvfs space {};
  if (statvfs(folder.c_str(), &space) != 0) return true;  // unknown: the writes will tell
  uint64_t available = static_cast<uint64_t>(space.f_bavail) * static_cast<uint64_t>(space.f_frsize);
  struct stat existing {};
  // st_blocks counts 512-byte units really allocated, so a sparse file adds only what it occupies,
  // not its full length.
  if (stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
    available += static_cast<uint64_t>(existing.st_blocks) * 512;  // a download being resumed
  if (size > available) return refuse("not enough free space", false);
  return true;
}

int remove_path_recursive(const char* utf8Path) {
  if (!utf8Path) return -1;
  char local[kMaxPathBytes];
  if (strlen(utf8Path) >= kMaxPathBytes || utf8_to_gb2312(utf8Path, strlen(utf8Path), local, sizeof local) != 0)
    return -1;
  struct stat status {};
  // lstat judges a link itself, so a link to a folder is unlinked below and never descended into.
  if (lstat(local, &status) != 0) return errno == ENOENT ? 0 : -1;
  if (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)) {
    (void)unlink(local);
    return 0;
  }
  if (!S_ISDIR(status.st_mode)) return 0;
  if (DIR* folder = opendir(local)) {
    while (dirent* entry = readdir(folder)) {
      // Following these two would lead the recursion back into this folder and up into its parent.
      if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
      std::string child = std::string(local) + "/" + entry->d_name;
      (void)remove_path_recursive(child.c_str());
    }
    // The entries go before the folder because rmdir takes only an empty one.
    closedir(folder);
  }
  (void)rmdir(local);
  return 0;
}

}  // namespace nimbrel
