#pragma once
// The record of one .torrent file (metainfo), built from the bencoded value read
// from it (a BValue tree or a BencodeView of its bytes), and the one helper that
// turns its file paths into paths safe to put below a save folder.
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/bencode.h"
#include "engine/common/bencode_view.h"

namespace nimbrel {

// One file of a torrent.
struct TorrentInfoFile {
  // Path parts in order as the torrent gives them (UTF-8; GB2312 parts are
  // converted), without the torrent's name in front; a single-file torrent has
  // the one part `name`. NOT safe to join to a folder: use safe_path_parts or
  // safe_relative_path.
  std::vector<std::string> path;
  // Bytes.
  int64_t length = 0;
  // Position in the torrent's file list, from 0.
  int32_t index = 0;
};

struct TorrentInfo {
  std::string announce;
  // One URL per tier of "announce-list": the first URL of each tier.
  std::vector<std::string> announceList;
  // Seconds since 1970 (low 32 bits of the torrent's value); 0 when absent.
  int32_t creationDate = 0;
  std::string comment;
  std::string createdBy;
  // Stored only; it steers no conversion.
  std::string encoding;
  // UTF-8 (a GB2312 name is converted; at most 1023 bytes after conversion).
  // Taken as given: not safe to join to a folder (see safe_path_parts).
  std::string name;
  // SHA-1 of the "info" value as its bytes stand in the file (or of its
  // bencoded form when the value was built in code), 40 upper-case hex digits.
  std::string infoHash;
  // Bytes (low 32 bits of the torrent's value); 0 when not an integer. Not
  // checked: callers validate it against `pieces` and `totalLength`.
  int32_t pieceLength = 0;
  // 20-byte SHA-1 hashes in piece order; when the "pieces" string is not a
  // multiple of 20 bytes long, the last entry holds the 1 to 19 bytes left.
  std::vector<std::string> pieces;
  bool isPrivate = false;
  std::string source;
  // In metainfo order; entry i has index i.
  std::vector<TorrentInfoFile> files;
  // Sum of the file lengths, bytes.
  int64_t totalLength = 0;

  // Builds the record from the root value of a .torrent file. Throws
  // std::out_of_range ("map::at") when a required key is missing ("info" in the
  // root; "name", "piece length", "pieces" in the info dictionary; "length" and
  // "path" in every entry of "files", or "length" of a single-file torrent),
  // including when the root or the info value is not a dictionary. A value of
  // another type than expected reads as empty or 0, never as an error.
  explicit TorrentInfo(const BValue& root);
  // The same record, with the same exceptions, from the outermost value of an
  // indexed buffer: the way to read a .torrent file's bytes without building a
  // BValue tree.
  explicit TorrentInfo(const BencodeView& view);
  ~TorrentInfo();
};

// Reads the one bencoded value at the current position of in and builds the
// record from it: the same record and the same exceptions as `in >> root`
// followed by TorrentInfo(root). When in is a seekable stream at position 0
// holding at most kIndexedTorrentBytes bytes, it is read to its end and through
// a BencodeView, without building a BValue tree; otherwise through the tree.
std::unique_ptr<TorrentInfo> read_torrent_info(std::istream& in);
// Bytes; see read_torrent_info.
constexpr int64_t kIndexedTorrentBytes = 64ll * 1024 * 1024;

// Whether the record describes a torrent that can be downloaded: a positive
// piece length, at least one file, no negative file length, a total that does
// not overflow, every piece hash 20 bytes long and as many hashes as the total
// length needs. The constructor keeps the record faithful to the file and does
// not check this; a download checks it before it uses the record. Returns 0, or
// -1 with a description in *reason (when reason is not null).
[[nodiscard]] int check_torrent_info(const TorrentInfo& info, std::string* reason = nullptr);

// The one sanitiser for torrent file paths: every caller that turns a torrent's
// name or file path into a path on disk passes the parts through it first.
// Returns the parts that may be joined below a folder without leaving it:
// empty parts, "." and ".." are dropped; '/', '\\' and NUL inside a part become
// '_' (so no part is absolute or splits into further parts), and a part longer
// than a file system holds is shortened (fit_file_name). When no part is left the
// result is the single part "_".
std::vector<std::string> safe_path_parts(const std::vector<std::string>& parts);

// The path parts each file of a torrent is written to (in the order of paths, one
// entry per file): safe_path_parts of its path, made distinct in that order. A
// file whose path an earlier file or folder holds gets a numbered name
// (numbered_file_name: "b (1).bin"); a folder whose name an earlier file holds
// gets a numbered name (numbered_folder_name), shared by every later file in it.
// The same paths give the same result every time.
std::vector<std::vector<std::string>> torrent_file_paths(const std::vector<std::vector<std::string>>& paths);
// The same for the files of a torrent, in their order (their `path`s).
std::vector<std::vector<std::string>> torrent_file_paths(const std::vector<TorrentInfoFile>& files);

// safe_path_parts joined with '/', a relative path that stays below whatever
// folder it is joined to. For a multi-file torrent's file pass {name} followed
// by the file's path when the name's folder is wanted.
std::string safe_relative_path(const std::vector<std::string>& parts);

}  // namespace nimbrel
