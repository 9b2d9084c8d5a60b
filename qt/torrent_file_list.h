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
  // Last part of the file's sanitised path (UTF-8; see torrent_file_paths): the
  // name the file gets on disk.
  std::string name;
  // The earlier sanitised path parts joined by single backslashes; "" for a file
  // at the top.
  std::string dir;
  // Bytes.
  int64_t length = 0;
  // Set by the torrent dialog while the file's row is ticked.
  bool selected = false;
};

// Why a file list is empty.
enum class TorrentFileListError {
  none,       // the file was read and describes a downloadable torrent
  unreadable, // the file cannot be opened
  malformed,  // no bencoded metainfo, or a required key is missing
  invalid,    // metainfo that cannot be downloaded (piece hashes, lengths)
};

struct TorrentFileList {
  // Files in the metainfo file list, padding files included.
  int32_t fileCount = 0;
  // Bytes, from the metainfo record.
  int64_t totalLength = 0;
  // 40 upper-case hex digits.
  std::string infoHash;
  // The torrent's name when fileCount >= 2, else "": one sanitised path part, the
  // name of the folder the files go into.
  std::string name;
  bool isMulti = false;
  // Listed files in metainfo order, padding files ("___" names) left out.
  std::vector<std::unique_ptr<TorrentFileEntry>> files;
  // none, or why every other field is empty.
  TorrentFileListError error = TorrentFileListError::none;
  // What was expected and what was found (English, from the parser or the check;
  // the system's message for an unreadable file); "" without error.
  std::string errorDetail;
};

// Reads the .torrent file at path (UTF-8). Never null: a file that cannot be
// opened, is no valid torrent or cannot be downloaded (check_torrent_info) gives
// an empty list with error set. Names and folders are the sanitised paths the
// engine writes to. Never throws.
std::unique_ptr<TorrentFileList> parseTorrentFiles(const std::string& path);

}  // namespace nimbrel
