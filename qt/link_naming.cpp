/*
 * Derives a file name, a magnet hash or a category from the text of a link or name.
 * getFileNameFromLink picks the branch by prefix, after unwrapping a thunder link so that its
 * inner link takes the same tests. Names taken from torrents, ed2k links and URLs pass through
 * safe_file_name last, after any percent-decoding, so decoded separators are handled too. The
 * functions share only constants; the one outside input is the torrent file that a local path
 * names.
 */
#include "qt/link_naming.h"

#include <event2/http.h>

#include <QByteArray>
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <vector>

#include "engine/common/file_names.h"
#include "engine/common/torrent_info.h"
#include "engine/common/utils.h"

namespace nimbrel {
namespace {

const std::string kThunderPrefix = "thunder://";
const std::string kBtihField = "xt=urn:btih:";
constexpr size_t kConvertedCapacity = 4096;

std::string upper(std::string text) {
  // toupper is undefined for negative values, which a plain char can hold for non-ASCII bytes,
  // hence the cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool allOf(const std::string& text, int (*test)(int)) {
  return std::all_of(text.begin(), text.end(), [test](char c) { return test(static_cast<unsigned char>(c)) != 0; });
}

int isBase32Character(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

// 40 upper-case hex digits from 32 base32 characters, "" when they are not base32.
std::string base32Hash(const std::string& text) {
  // 32 base32 characters carry 32 x 5 = 160 bits, which is 40 hex digits; the 41st element is the
  // terminating zero. Callers must therefore pass exactly 32 characters.
  std::array<char, 41> hex{};
  if (base32_to_hex(text.c_str(), hex.data()) != 0) return std::string();
  return upper(hex.data());
}

// The hash in the value of an "xt=urn:btih:" field, "" when the value is not one.
std::string hashFromBtihValue(const std::string& value) {
  if (value.size() == 40 && allOf(value, isxdigit)) return upper(value);
  if (value.size() == 32 && allOf(value, isBase32Character)) return base32Hash(upper(value));
  return std::string();
}

std::string hashFromBtihField(const std::string& link) {
  size_t query = link.find('?');
  if (query == std::string::npos) return std::string();
  for (const std::string& field : split(link.substr(query + 1), "&")) {
    if (field.size() < kBtihField.size()) continue;
    // The field name is compared without regard to case, so "XT=URN:BTIH:" matches as well.
    if (upper(field.substr(0, kBtihField.size())) != upper(kBtihField)) continue;
    std::string hash = hashFromBtihValue(field.substr(kBtihField.size()));
    // A malformed value does not end the search: a later btih field may still supply the hash.
    if (!hash.empty()) return hash;
  }
  return std::string();
}

// evhttp_decode_uri of text ("+" stays "+"); "" when it cannot decode.
std::string percentDecoded(const std::string& text) {
  char* decoded = evhttp_decode_uri(text.c_str());
  if (decoded == nullptr) return std::string();
  std::string result(decoded);
  std::free(decoded);
  return result;
}

std::string nameOfTorrentFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kUnknownNameUnreadableTorrent;
  try {
    // A parsing failure arrives as an exception and is turned into the fallback name here, which
    // keeps the callers free of exceptions.
    return safe_file_name(read_torrent_info(in)->name, kUnknownNameInvalidTorrent);
  } catch (...) {
    return kUnknownNameInvalidTorrent;
  }
}

std::string nameOfEd2kLink(const std::string& link) {
  std::vector<std::string> fields = split(link, "|");
  if (fields.size() < 5) return std::string();
  return safe_file_name(percentDecoded(fields[2]), kUnknownNameWebLink);
}

std::string nameOfWebLink(const std::string& link) {
  // The nonconformant flag makes libevent accept links with characters that its strict parser
  // refuses.
  evhttp_uri* uri = evhttp_uri_parse_with_flags(link.c_str(), EVHTTP_URI_NONCONFORMANT);
  if (uri == nullptr) return kUnknownNameWebLink;
  const char* pathText = evhttp_uri_get_path(uri);
  // The path pointer belongs to uri, so the text is copied before uri is freed.
  std::string path = pathText != nullptr ? pathText : "";
  evhttp_uri_free(uri);
  size_t slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.empty()) return kUnknownNameWebLink;
  // Decoding comes after the cut at the last slash: "/d/a%2Fb.txt" keeps the whole segment
  // "a%2Fb.txt", and safe_file_name then deals with the decoded slash.
  return safe_file_name(percentDecoded(last), kUnknownNameWebLink);
}

bool listed(const std::vector<const char*>& list, const std::string& extension) {
  return std::any_of(list.begin(), list.end(), [&](const char* entry) { return extension == entry; });
}

}  // namespace

std::string numberedFileName(const std::string& name, int n, size_t maxBytes) {
  return numbered_file_name(name, n, maxBytes);
}

std::string numberedFolderName(const std::string& name, int n, size_t maxBytes) {
  return numbered_folder_name(name, n, maxBytes);
}

std::string decodeThunderLink(const std::string& link) {
  if (!starts_with(link, kThunderPrefix)) return link;
  const std::string payload = link.substr(kThunderPrefix.size());
  QByteArray::FromBase64Result decoded =
      QByteArray::fromBase64Encoding(QByteArray::fromStdString(payload), QByteArray::AbortOnBase64DecodingErrors);
  std::string text;
  if (decoded) {
    const QByteArray& bytes = decoded.decoded;
    // The text ends at the first zero byte, or at the end of the decoded bytes when there is none.
    text.assign(bytes.constData(), qstrnlen(bytes.constData(), static_cast<uint>(bytes.size())));
  }
  if (!text.empty() && !is_utf8(text.c_str())) {
    // Zero-filled, so a conversion that writes nothing leaves an empty string, and the payload is
    // returned below.
    std::vector<char> converted(kConvertedCapacity, 0);
    (void)convert_charset("gb2312", "utf-8", text.data(), text.size(), converted.data(), converted.size());
    text = converted.data();
  }
  // Two marker bytes go from each end: "AAlinkZZ" has 8 bytes, so substr(2, 4) gives "link".
  // Exactly 4 bytes would leave nothing, hence the strict comparison.
  if (text.size() > 4) return text.substr(2, text.size() - 4);
  return payload;
}

std::string getMagnetHash(const std::string& link) {
  std::string hash = hashFromBtihField(link);
  if (!hash.empty()) return hash;
  std::smatch match;
  // The 40-character search must come first, because any such run also contains a run of 32 and a
  // hex hash would be cut short and read as base32.
  if (std::regex_search(link, match, std::regex("(\\w{40})"))) return upper(match[1].str());
  if (std::regex_search(link, match, std::regex("(\\w{32})"))) return base32Hash(match[1].str());
  return std::string();
}

std::string getFileNameFromLink(std::string link) {
  if (starts_with(link, "/")) return nameOfTorrentFile(link);
  // Unwrapping happens once and after the local path test, so an inner link that begins with "/"
  // is never opened as a file.
  if (starts_with(link, kThunderPrefix)) link = decodeThunderLink(link);
  if (starts_with(link, "magnet")) return getMagnetHash(link) + ".torrent";
  if (starts_with(link, "ed2k://")) return nameOfEd2kLink(link);
  return nameOfWebLink(link);
}

int getFileCategory(std::string& name) {
  for (char& c : name) {
    // Only ASCII letters change, so the bytes of UTF-8 characters stay intact; the caller sees the
    // lower-cased name.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (starts_with(name, "magnet")) return kCategoryMagnet;
  // ".torrent" itself has 8 bytes and so does not count as a torrent; it ends up as
  // kCategoryOther.
  if (name.size() > 8 && ends_with(name, ".torrent")) return kCategoryTorrent;
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return kCategoryOther;
  // Only the part after the last dot counts: "a.tar.gz" gives "gz" and is an archive.
  const std::string extension = name.substr(dot + 1);
  if (extension.empty()) return kCategoryOther;
  const std::vector<std::pair<int, std::vector<const char*>>> lists = {
      {kCategoryPicture, {"png", "jpeg", "bmp", "jpg", "icon", "jpe", "gif", "jpeg2000"}},
      {kCategoryVideo, {"wmv", "asf", "asx", "rm", "rmvb", "mpg", "mpeg", "mpe", "3gp", "mov", "mp4", "m4v", "avi",
                        "mkv", "flv", "f4v", "vob", "ts", "xv"}},
      {kCategoryMusic, {"wav", "midi", "cda", "mp3", "mp3pro", "wma", "sacd", "vqf", "ra", "rmx", "voc", "au", "aif",
                        "snd", "aac", "flac", "ape"}},
      {kCategoryDocument, {"txt", "pdf", "doc", "docx", "xls", "xlsx", "ppt", "html", "htm"}},
      {kCategoryArchive, {"zip", "rar", "7z", "7zip", "gz"}},
  };
  for (const auto& [category, extensions] : lists) {
    if (listed(extensions, extension)) return category;
  }
  return kCategoryOther;
}

bool isVideoFile(const std::string& name) {
  // getFileCategory lower-cases its argument, so it works on a copy here.
  std::string copy = name;
  return getFileCategory(copy) == kCategoryVideo;
}

}  // namespace nimbrel
