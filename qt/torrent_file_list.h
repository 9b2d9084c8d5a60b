#pragma once
// The file list of a local .torrent file, as the torrent dialog shows and selects it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nimbrel {

struct TorrentFileEntry {
  // Position in the metainfo file list, from 0, padding files counted.
  int32_t index = 0;
  // Last part of the file's path (UTF-8).
  std::string name;
  // The earlier path parts joined by single backslashes; "" for a file at the top.
  std::string dir;
  // Bytes.
  int64_t length = 0;
  // Set by the torrent dialog while the file's row is ticked.
  bool selected = false;
};

struct TorrentFileList {
  // Files in the metainfo file list, padding files included.
  int32_t fileCount = 0;
  // Bytes, from the metainfo record.
  int64_t totalLength = 0;
  // 40 upper-case hex digits.
  std::string infoHash;
  // The torrent's name when fileCount >= 2, else "".
  std::string name;
  bool isMulti = false;
  // Listed files in metainfo order, padding files ("___" names) left out.
  std::vector<std::unique_ptr<TorrentFileEntry>> files;
};

// Reads the .torrent file at path (UTF-8). Never null: a file that cannot be
// opened or is no valid torrent gives an empty list. Never throws.
std::unique_ptr<TorrentFileList> parseTorrentFiles(const std::string& path);

}  // namespace nimbrel
