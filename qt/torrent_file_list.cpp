/*
 * Turns a .torrent file into the list the dialog shows. The path is converted and checked, the
 * metainfo parsed and then tested for being downloadable; each stage that fails returns at once
 * through failed, with its own error kind. Only a torrent that passes them all has its files
 * copied out, under the path parts they get on disk.
 */
#include "qt/torrent_file_list.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "engine/common/torrent_info.h"
#include "engine/common/utils.h"

namespace nimbrel {
namespace {

constexpr size_t kPathCapacity = 4096;

// Leaves out the last part, the file name: {"a", "b", "c.txt"} gives a\b and {"c.txt"} gives "".
// Writing i + 1 < size also keeps an empty list from underflowing.
std::string joinedDirectory(const std::vector<std::string>& parts) {
  std::string dir;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) dir += '\\';
    dir += parts[i];
  }
  return dir;
}

std::unique_ptr<TorrentFileList> failed(TorrentFileListError error, std::string detail) {
  auto list = std::make_unique<TorrentFileList>();
  list->error = error;
  list->errorDetail = std::move(detail);
  return list;
}

}  // namespace

std::unique_ptr<TorrentFileList> parseTorrentFiles(const std::string& path) {
  std::vector<char> localPath(kPathCapacity, 0);
  (void)utf8_to_gb2312(path.c_str(), path.size(), localPath.data(), localPath.size());
  struct stat file {};
  if (stat(localPath.data(), &file) != 0) return failed(TorrentFileListError::unreadable, std::strerror(errno));
  // Opening a directory as a stream can succeed and fail only on reading, which would be reported
  // as a malformed torrent.
  if (S_ISDIR(file.st_mode)) return failed(TorrentFileListError::unreadable, std::strerror(EISDIR));
  // Cleared so that a stale error number is not reported if the stream fails without setting one.
  errno = 0;
  std::ifstream in(localPath.data(), std::ios::binary);
  if (!in) return failed(TorrentFileListError::unreadable, errno != 0 ? std::strerror(errno) : "cannot be opened");
  std::unique_ptr<TorrentInfo> info;
  try {
    info = read_torrent_info(in);
  } catch (const std::out_of_range&) {
    return failed(TorrentFileListError::malformed,
                  "expected the keys of a metainfo file (info, name, piece length, pieces, length or files), "
                  "found one missing");
  } catch (const std::exception& error) {
    // A failing disk read can surface as a parse error; bad() tells it from wrong content.
    if (in.bad()) return failed(TorrentFileListError::unreadable, "read error");
    return failed(TorrentFileListError::malformed, error.what());
  } catch (...) {
    return failed(TorrentFileListError::malformed, "unreadable bencoded value");
  }
  std::string reason;
  if (check_torrent_info(*info, &reason) != 0) return failed(TorrentFileListError::invalid, reason);

  auto list = std::make_unique<TorrentFileList>();
  list->fileCount = static_cast<int32_t>(info->files.size());
  list->totalLength = info->totalLength;
  list->infoHash = info->infoHash;
  // Decided by the number of files alone: a torrent whose file list has one entry counts as single
  // and gets no folder name.
  list->isMulti = list->fileCount >= 2;
  if (list->isMulti) list->name = safe_path_parts({info->name}).front();
  list->files.reserve(info->files.size());
  // The same parts the engine joins below the save folder, duplicates renamed alike.
  const std::vector<std::vector<std::string>> diskPaths = torrent_file_paths(info->files);
  for (size_t i = 0; i < info->files.size(); ++i) {
    const TorrentInfoFile& file = info->files[i];
    const std::vector<std::string>& parts = diskPaths[i];
    // Padding files only pad the files of a multi-file torrent; a single file is
    // listed whatever its name.
    if (list->isMulti && starts_with(parts.back(), "___")) continue;
    auto entry = std::make_unique<TorrentFileEntry>();
    // The metainfo position, not the position in list->files: with a, ___pad, b the entries have
    // indexes 0 and 2, while fileCount is 3.
    entry->index = static_cast<int32_t>(i);
    entry->name = parts.back();
    entry->dir = joinedDirectory(parts);
    entry->length = file.length;
    list->files.push_back(std::move(entry));
  }
  return list;
}

}  // namespace nimbrel
