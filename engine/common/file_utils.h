#pragma once
// Directory creation, 64-bit seeks and recursive removal. Paths are in the local
// code page, which on this platform is UTF-8 (utf8_to_gb2312 copies them).
#include <cstdint>
#include <cstdio>
#include <string>

namespace nimbrel {

// Longest path accepted, terminating NUL included.
constexpr size_t kMaxPathBytes = 4096;

// Creates one directory level with the permission mask mode (before umask);
// errno tells why on failure.
// Returns 0; -1 when it was not created (it exists, a parent is missing, access
// is denied).
[[nodiscard]] int make_dir(const char* path, int mode = 0777);
// Creates every missing level of path up to and including its last "/"; text
// after the last "/" is taken to be a file name and not created. Levels that
// exist are not looked at again: a folder that is all there costs one stat.
// Returns 0 when every level is a folder (a link to one counts); -1 when path is
// 4096 bytes or longer, a level cannot be created or is something other than a
// folder (errno ENOTDIR); levels made before stay. *madeLast (when given): true
// when this call made the deepest level, which is therefore empty.
[[nodiscard]] int make_dirs(const std::string& path, bool* madeLast = nullptr);
// Creates every level of the directory path (UTF-8), the last one included.
// Returns 0 (also when it all exists already) or -1, as make_dirs.
[[nodiscard]] int make_dirs_for_path(const char* utf8Path, bool* madeLast = nullptr);

// Reads length bytes at offset of the open file fd (reads cut short or
// interrupted are continued). False when fewer could be read (an error, or the
// end of the file first).
bool pread_fully(int fd, uint8_t* buffer, size_t length, uint64_t offset);

// Seeks file to offset (origin 0 start, 1 current, 2 end) with 64-bit offsets.
// Returns offset on success, else the negative result of the seek.
int64_t file_seek64(FILE* file, int64_t offset, int origin);

// True when a file of size bytes can be stored at path: the file system takes
// files that large, the process may write them (RLIMIT_FSIZE), and the free space
// (plus what a file already at path occupies) holds them. A folder that does not
// exist yet is judged by its nearest existing parent. When the answer is false,
// *why (when given) says what is missing.
// *tooLarge (when given) is true when the size is over a limit on any file, false
// when it is the free space that is short.
bool file_system_can_hold(const std::string& path, uint64_t size, std::string* why = nullptr,
                          bool* tooLarge = nullptr);

// Deletes a file, or a directory with everything below it. A symbolic link is
// removed itself; what it points to is never touched. Returns 0 (also when the
// path does not exist); -1 when its status cannot be read.
int remove_path_recursive(const char* utf8Path);

}  // namespace nimbrel
