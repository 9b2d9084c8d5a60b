#include "engine/common/file_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace nimbrel {
namespace {

// statfs f_type of the file systems that number their files anew at each mount.
constexpr long kMsdosMagic = 0x4d44;      // vfat and msdos
constexpr long kExfatMagic = 0x2011BAB0;  // the kernel's exfat
constexpr long kFuseMagic = 0x65735546;   // FUSE: exfat-fuse among others

std::atomic<bool> everyFileSystemRenumbered{false};

// A FUSE mount of exFAT or FAT, as far as /proc/self/mountinfo tells it: its type
// (the field after the " - " separator) names the file system the FUSE server serves.
bool fuseServesFat(dev_t device) {
  FILE* table = fopen("/proc/self/mountinfo", "re");
  if (!table) return false;
  char line[4096];
  bool fat = false;
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  while (!fat && fgets(line, sizeof line, table)) {
    // "id parent major:minor root mount options ... - type source super"
    char* saveptr = nullptr;
    strtok_r(line, " ", &saveptr);
    strtok_r(nullptr, " ", &saveptr);
    const char* numbers = strtok_r(nullptr, " ", &saveptr);
    if (!numbers || wanted != numbers) continue;
    const char* separator = strstr(saveptr, " - ");
    if (!separator) continue;
    std::string type(separator + 3);
    type = type.substr(0, type.find(' '));
    fat = type.find("exfat") != std::string::npos || type.find("vfat") != std::string::npos ||
          type.find("msdos") != std::string::npos;
  }
  fclose(table);
  return fat;
}

// Whether the file system of the device renumbers its files; known once per device
// while the process runs. ask fills in the statfs of a file on it.
template <typename Ask>
bool renumbers(dev_t device, Ask ask) {
  if (everyFileSystemRenumbered.load()) return true;
  static std::mutex mutex;
  static auto* known = new std::unordered_map<dev_t, bool>();
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = known->find(device);
    if (found != known->end()) return found->second;
  }
  struct statfs system {};
  if (!ask(&system)) return false;  // unknown: not remembered
  const long type = static_cast<long>(system.f_type);
  const bool answer = type == kMsdosMagic || type == kExfatMagic || (type == kFuseMagic && fuseServesFat(device));
  std::lock_guard<std::mutex> lock(mutex);
  (*known)[device] = answer;
  return answer;
}

int64_t nanoseconds(const statx_timestamp& time) { return int64_t{time.tv_sec} * 1000000000 + time.tv_nsec; }

void fill(const struct statx& status, FileFacts* facts) {
  *facts = FileFacts();
  facts->regular = S_ISREG(status.stx_mode);
  facts->symbolicLink = S_ISLNK(status.stx_mode);
  facts->links = status.stx_nlink;
  facts->size = static_cast<int64_t>(status.stx_size);
  facts->modified = nanoseconds(status.stx_mtime);
  facts->identity.device = static_cast<int64_t>(makedev(status.stx_dev_major, status.stx_dev_minor));
  facts->identity.inode = static_cast<int64_t>(status.stx_ino);
  if (status.stx_mask & STATX_BTIME) facts->identity.birth = nanoseconds(status.stx_btime);
}

constexpr unsigned kWanted = STATX_BASIC_STATS | STATX_BTIME;

}  // namespace

bool describe_path(const std::string& path, FileFacts* facts) {
  struct statx status {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, kWanted, &status) != 0) return false;
  fill(status, facts);
  // What a link leads to is not asked about: it is never a download's file.
  if (!facts->symbolicLink)
    facts->renumbered = renumbers(static_cast<dev_t>(facts->identity.device),
                                  [&](struct statfs* system) { return statfs(path.c_str(), system) == 0; });
  return true;
}

bool describe_descriptor(int fd, FileFacts* facts) {
  struct statx status {};
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, kWanted, &status) != 0) return false;
  fill(status, facts);
  facts->renumbered = renumbers(static_cast<dev_t>(facts->identity.device),
                                [fd](struct statfs* system) { return fstatfs(fd, system) == 0; });
  return true;
}

void set_every_file_system_renumbered(bool renumbered) { everyFileSystemRenumbered.store(renumbered); }

bool names_same_file(const FileKey& recorded, const FileFacts& now) {
  if (now.renumbered || !recorded.known() || recorded.birth < 0 || now.identity.birth < 0) return false;
  return recorded == now.identity;
}

bool alone_at_its_path(const FileFacts& facts) { return facts.regular && !facts.symbolicLink && facts.links == 1; }

}  // namespace nimbrel
