#include "qt/torrent_file_list.h"

#include <fstream>
#include <vector>

#include "engine/common/bencode.h"
#include "engine/common/torrent_info.h"
#include "engine/common/utils.h"

namespace nimbrel {
namespace {

constexpr size_t kPathCapacity = 4096;

std::string joinedDirectory(const std::vector<std::string>& path) {
  std::string dir;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    if (i > 0) dir += '\\';
    dir += path[i];
  }
  return dir;
}

}  // namespace

std::unique_ptr<TorrentFileList> parseTorrentFiles(const std::string& path) {
  auto list = std::make_unique<TorrentFileList>();
  std::vector<char> localPath(kPathCapacity, 0);
  (void)utf8_to_gb2312(path.c_str(), path.size(), localPath.data(), localPath.size());
  std::ifstream in(localPath.data(), std::ios::binary);
  if (!in) return list;
  std::unique_ptr<TorrentInfo> info;
  try {
    BValue root;
    in >> root;
    info = std::make_unique<TorrentInfo>(root);
  } catch (...) {
    return list;
  }
  list->fileCount = static_cast<int32_t>(info->files.size());
  list->totalLength = info->totalLength;
  list->infoHash = info->infoHash;
  list->isMulti = list->fileCount >= 2;
  if (list->isMulti) list->name = info->name;
  for (size_t i = 0; i < info->files.size(); ++i) {
    const TorrentInfoFile& file = info->files[i];
    const std::string last = file.path.empty() ? std::string() : file.path.back();
    if (starts_with(last, "___")) continue;
    auto entry = std::make_unique<TorrentFileEntry>();
    entry->index = static_cast<int32_t>(i);
    entry->name = last;
    entry->dir = joinedDirectory(file.path);
    entry->length = file.length;
    list->files.push_back(std::move(entry));
  }
  return list;
}

}  // namespace nimbrel
