#include "engine/common/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/path.h"

namespace nimbrel {
namespace {

int writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

int write_file_atomically(const std::string& path, const void* data, size_t size) {
  std::string local = to_local_path(path);
  std::vector<char> temporary(local.begin(), local.end());
  const std::string suffix = ".tmp-XXXXXX";
  temporary.insert(temporary.end(), suffix.begin(), suffix.end());
  temporary.push_back('\0');
  int fd = mkstemp(temporary.data());
  if (fd < 0) return -1;
  // mkstemp creates the file readable by its owner only; a fetched file is an
  // ordinary one. (Reading the umask would change it for every thread a moment.)
  int result = fchmod(fd, 0644);
  if (result == 0) result = writeAll(fd, static_cast<const char*>(data), size);
  if (result == 0) result = fsync(fd);
  int saved = errno;
  if (::close(fd) != 0 && result == 0) {
    result = -1;
    saved = errno;
  }
  if (result == 0 && ::rename(temporary.data(), local.c_str()) != 0) {
    result = -1;
    saved = errno;
  }
  if (result != 0) {
    ::unlink(temporary.data());
    errno = saved;
    return -1;
  }
  return 0;
}

}  // namespace nimbrel
