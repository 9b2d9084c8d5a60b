#pragma once
// Default file names of links and the file category of a name. Pure functions:
// they touch no service record or lock and may run on any thread. None throws.
#include <string>

namespace nimbrel {

// Result of getFileCategory.
enum FileCategory : int {
  kCategoryVideo = 1,
  kCategoryPicture = 2,
  kCategoryMusic = 3,
  kCategoryDocument = 4,
  kCategoryArchive = 5,
  kCategoryMagnet = 6,
  kCategoryTorrent = 7,
  kCategoryOther = 100,
};

// Names returned when a link yields no usable file name.
inline constexpr const char* kUnknownNameUnreadableTorrent = "UNKNOWN_FILE_NAME1";  // .torrent cannot be opened
inline constexpr const char* kUnknownNameInvalidTorrent = "UNKNOWN_FILE_NAME2";     // not a valid torrent
inline constexpr const char* kUnknownNameWebLink = "UNKNOWN_FILE_NAME3";            // no usable name in the link

// The inner link of a "thunder://" link (Base64 of two marker bytes, the link and
// two marker bytes; GB2312 inner text comes back as UTF-8). A link without the
// "thunder://" prefix is returned unchanged; a payload that decodes to 4 bytes or
// fewer (empty or not Base64 included) gives the payload text itself.
std::string decodeThunderLink(const std::string& link);

// The info hash of a magnet link as 40 upper-case hex digits, or "" when none is
// found. The "xt=urn:btih:" field (40 hex or 32 base32 characters, either case)
// is read first; otherwise the first run of 40 word characters anywhere in the
// link, then the first run of 32 (taken as upper-case base32).
std::string getMagnetHash(const std::string& link);

// The default file name of a link: a local .torrent path (beginning with "/"),
// thunder, magnet (hash + ".torrent"), ed2k (the name field) or any URL (the last
// path segment, percent-decoded). The result is always a single path component:
// separators and control characters become '_', and "", "." and ".." become one
// of the UNKNOWN_FILE_NAME fallbacks. An ed2k link of fewer than five fields gives "".
std::string getFileNameFromLink(std::string link);

// name with " (n)" put before its extension: "file (2).bin", "archive (1).tar.gz",
// ".hidden (1)", "README (3)". A name that would then exceed maxBytes loses bytes at the
// end of its stem, never inside a UTF-8 character. n >= 1.
std::string numberedFileName(const std::string& name, int n, size_t maxBytes = 255);
// A folder's name with " (n)" at its end, dots and all: "Album (1)", "Show.S01 (2)";
// cut like numberedFileName. n >= 1.
std::string numberedFolderName(const std::string& name, int n, size_t maxBytes = 255);

// Lower-cases name in place (ASCII letters) and classifies it: "magnet..." 6,
// "*.torrent" longer than 8 bytes 7, otherwise by the exact last extension; 100
// when nothing matches.
int getFileCategory(std::string& name);

// getFileCategory of a copy of name is kCategoryVideo.
bool isVideoFile(const std::string& name);

}  // namespace nimbrel
