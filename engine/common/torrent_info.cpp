#include "engine/common/torrent_info.h"

#include <openssl/evp.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "engine/common/file_names.h"
#include "engine/common/utils.h"

namespace nimbrel {
namespace {

constexpr size_t kPieceHashSize = 20;
// Converted names and path parts hold at most this many bytes minus one.
constexpr size_t kConvertedNameBuffer = 1024;

// A text that is not UTF-8 is taken as GB2312 and converted; what converted
// before an invalid sequence or the end of the buffer is kept.
std::string toUtf8(std::string text) {
  if (is_utf8(text.c_str())) return text;
  char converted[kConvertedNameBuffer] = {};
  (void)convert_charset("gb2312", "utf-8", text.data(), text.size(), converted, sizeof converted);
  return std::string(converted);
}

std::string sha1Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &digestLength, EVP_sha1(), nullptr) != 1)
    throw std::bad_alloc();  // the digest fails only when it cannot allocate its context
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(2 * digestLength);
  for (unsigned int i = 0; i < digestLength; ++i) {
    const unsigned char byte = digest[i];
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  return hex;
}

// A BValue seen through the interface of BencodeView::Value, so that one
// builder reads both.
class TreeValue {
 public:
  class Iterator {
   public:
    explicit Iterator(BList::const_iterator position) : at(position) {}
    TreeValue operator*() const { return TreeValue(&*at); }
    Iterator& operator++() {
      ++at;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return at != other.at; }

   private:
    BList::const_iterator at;
  };

  explicit TreeValue(const BValue* tree = nullptr) : value(tree) {}

  explicit operator bool() const { return value != nullptr; }
  int type() const { return value ? value->type : -1; }
  const std::string& getString() const { return value ? value->getString() : empty(); }
  int64_t getInteger() const { return value ? value->getInteger() : 0; }
  // A list's elements; the builder iterates lists only.
  Iterator begin() const { return Iterator(list().begin()); }
  Iterator end() const { return Iterator(list().end()); }
  size_t size() const { return list().size(); }
  TreeValue find(std::string_view key) const {
    if (!value) return TreeValue();
    const BDict& dict = value->getDict();
    auto it = dict.find(std::string(key));
    return it == dict.end() ? TreeValue() : TreeValue(&it->second);
  }
  // SHA-1 of the bytes the value was read from, or of the bencoded form of a
  // value built in code.
  std::string hash() const { return value->raw ? sha1Hex(*value->raw) : sha1Hex(value->encode()); }

 private:
  const BList& list() const {
    static const BList none;
    return value ? value->getList() : none;
  }
  static const std::string& empty() {
    static const std::string none;
    return none;
  }

  const BValue* value;
};

// The info-hash of an info dictionary, in upper-case hex.
std::string infoHashOf(const BencodeView::Value& value) { return sha1Hex(value.bytes()); }
std::string infoHashOf(const TreeValue& value) { return value.hash(); }

// The value of a key a metainfo file must hold; throws as std::map::at does
// when it is missing (or when dict is not a dictionary).
template <class Value>
Value required(const Value& dict, std::string_view key) {
  Value found = dict.find(key);
  if (!found) throw std::out_of_range("map::at");
  return found;
}

// The one reading of a metainfo file, over a BValue tree or a BencodeView.
template <class Value>
void build(TorrentInfo& record, const Value& top) {
  if (Value v = top.find("announce")) record.announce = std::string(v.getString());
  if (Value tiers = top.find("announce-list"); tiers.type() == BValue::List) {
    record.announceList.reserve(tiers.size());
    for (Value tier : tiers) {
      if (tier.type() == BValue::List) {
        // Only the first URL of a tier is kept; an empty tier adds nothing.
        if (tier.begin() != tier.end()) record.announceList.emplace_back((*tier.begin()).getString());
      } else {
        record.announceList.emplace_back(tier.getString());
      }
    }
  }
  if (Value v = top.find("creation date")) record.creationDate = static_cast<int32_t>(v.getInteger());
  if (Value v = top.find("comment")) record.comment = std::string(v.getString());
  if (Value v = top.find("created by")) record.createdBy = std::string(v.getString());
  if (Value v = top.find("encoding")) record.encoding = std::string(v.getString());

  const Value info = required(top, "info");
  record.infoHash = infoHashOf(info);

  record.name = toUtf8(std::string(required(info, "name").getString()));
  record.pieceLength = static_cast<int32_t>(required(info, "piece length").getInteger());

  const std::string_view hashes = required(info, "pieces").getString();
  record.pieces.reserve(hashes.size() / kPieceHashSize + 1);
  for (size_t offset = 0; offset < hashes.size(); offset += kPieceHashSize)
    record.pieces.emplace_back(hashes.substr(offset, kPieceHashSize));

  if (Value v = info.find("private")) record.isPrivate = v.type() == BValue::Integer && v.getInteger() == 1;
  if (Value v = info.find("source")) record.source = std::string(v.getString());

  if (Value entries = info.find("files")) {
    if (entries.type() != BValue::List) return;  // no files
    record.files.reserve(entries.size());
    int32_t index = 0;
    for (Value entry : entries) {
      TorrentInfoFile file;
      file.length = required(entry, "length").getInteger();
      const Value parts = required(entry, "path");
      if (parts.type() == BValue::List) {
        file.path.reserve(parts.size());
        for (Value part : parts) file.path.push_back(toUtf8(std::string(part.getString())));
      }
      file.index = index++;
      // Wraps like the 64-bit sum of unsigned lengths rather than overflowing.
      record.totalLength =
          static_cast<int64_t>(static_cast<uint64_t>(record.totalLength) + static_cast<uint64_t>(file.length));
      record.files.push_back(std::move(file));
    }
  } else {
    record.totalLength = required(info, "length").getInteger();
    TorrentInfoFile file;
    file.path.push_back(record.name);
    file.length = record.totalLength;
    file.index = 0;
    record.files.push_back(std::move(file));
  }
}

}  // namespace

TorrentInfo::TorrentInfo(const BValue& root) { build(*this, TreeValue(&root)); }

TorrentInfo::TorrentInfo(const BencodeView& view) { build(*this, view.root()); }

TorrentInfo::~TorrentInfo() = default;

std::unique_ptr<TorrentInfo> read_torrent_info(std::istream& in) {
  int64_t size = -1;
  if (in.good() && in.tellg() == std::streampos(0)) {
    in.seekg(0, std::ios::end);
    size = static_cast<int64_t>(in.tellg());
    in.seekg(0);
    if (!in.good()) {
      // A stream that reports a position but cannot seek is read as it comes.
      in.clear();
      in.seekg(0);
      size = -1;
    }
  }
  if (size < 0 || size > kIndexedTorrentBytes) {
    BValue root;
    in >> root;
    return std::make_unique<TorrentInfo>(root);
  }
  std::string bytes(static_cast<size_t>(size), '\0');
  in.read(bytes.data(), size);
  bytes.resize(static_cast<size_t>(in.gcount()));
  const BencodeView view(bytes);
  return std::make_unique<TorrentInfo>(view);
}

int check_torrent_info(const TorrentInfo& info, std::string* reason) {
  auto fail = [reason](std::string why) {
    if (reason) *reason = std::move(why);
    return -1;
  };
  if (info.pieceLength <= 0) return fail("piece length " + std::to_string(info.pieceLength) + " is not positive");
  if (info.files.empty()) return fail("no files");
  uint64_t total = 0;
  for (const TorrentInfoFile& file : info.files) {
    if (file.length < 0)
      return fail("file " + std::to_string(file.index) + " has negative length " + std::to_string(file.length));
    total += static_cast<uint64_t>(file.length);
    if (total > static_cast<uint64_t>(INT64_MAX)) return fail("total length overflows");
  }
  if (static_cast<int64_t>(total) != info.totalLength) return fail("total length differs from the sum of the files");
  for (size_t i = 0; i < info.pieces.size(); ++i)
    if (info.pieces[i].size() != kPieceHashSize)
      return fail("piece hash " + std::to_string(i) + " has " + std::to_string(info.pieces[i].size()) +
                  " bytes, expected 20");
  const uint64_t pieceLength = static_cast<uint64_t>(info.pieceLength);
  const uint64_t needed = total / pieceLength + (total % pieceLength ? 1 : 0);
  if (needed != info.pieces.size())
    return fail("torrent of " + std::to_string(total) + " bytes in pieces of " + std::to_string(pieceLength) +
                " bytes needs " + std::to_string(needed) + " piece hashes, found " +
                std::to_string(info.pieces.size()));
  return 0;
}

std::vector<std::string> safe_path_parts(const std::vector<std::string>& parts) {
  std::vector<std::string> safe;
  safe.reserve(parts.size());
  for (const std::string& part : parts) {
    if (part.empty() || part == "." || part == "..") continue;
    safe.push_back(part);
    std::string& cleaned = safe.back();
    for (char& c : cleaned)
      if (c == '/' || c == '\\' || c == '\0') c = '_';
    // A part the file system cannot hold is shortened, its extension kept.
    if (cleaned.size() > kMaxFileNameBytes) cleaned = fit_file_name(cleaned);
  }
  if (safe.empty()) safe.emplace_back("_");
  return safe;
}

namespace {

// torrent_file_paths of count paths, path i being pathOf(i).
template <typename PathOf>
std::vector<std::vector<std::string>> distinctFilePaths(size_t count, PathOf pathOf) {
  std::vector<std::vector<std::string>> result;
  result.reserve(count);
  // Paths given out so far, joined with '/' (no part holds one).
  std::unordered_set<std::string> files, folders;
  files.reserve(count);
  // The name given to a folder: by the path of its (renamed) parent and its own part.
  std::unordered_map<std::string, std::string> folderNames;
  // Buffers reused from path to path: the joined parent, a folder's key and a
  // candidate path.
  std::string parent, key, candidate;
  auto join = [&candidate, &parent](const std::string& name) -> const std::string& {
    candidate.assign(parent);
    candidate += name;
    return candidate;
  };
  for (size_t index = 0; index < count; ++index) {
    std::vector<std::string> parts = safe_path_parts(pathOf(index));
    parent.clear();
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      key.assign(parent);
      key.push_back('\0');
      key += parts[i];
      auto known = folderNames.find(key);
      if (known == folderNames.end()) {
        std::string name = parts[i];
        for (int n = 1; files.count(join(name)); ++n) name = numbered_folder_name(parts[i], n);
        folders.insert(join(name));
        known = folderNames.emplace(key, std::move(name)).first;
      }
      parts[i] = known->second;
      parent += parts[i];
      parent.push_back('/');
    }
    if (files.count(join(parts.back())) || folders.count(candidate)) {
      const std::string wanted = parts.back();
      for (int n = 1; files.count(join(parts.back())) || folders.count(candidate); ++n)
        parts.back() = numbered_file_name(wanted, n);
    }
    files.insert(candidate);
    result.push_back(std::move(parts));
  }
  return result;
}

}  // namespace

std::vector<std::vector<std::string>> torrent_file_paths(const std::vector<std::vector<std::string>>& paths) {
  return distinctFilePaths(paths.size(), [&paths](size_t index) -> const std::vector<std::string>& {
    return paths[index];
  });
}

std::vector<std::vector<std::string>> torrent_file_paths(const std::vector<TorrentInfoFile>& files) {
  return distinctFilePaths(files.size(), [&files](size_t index) -> const std::vector<std::string>& {
    return files[index].path;
  });
}

std::string safe_relative_path(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : safe_path_parts(parts)) {
    if (!joined.empty()) joined.push_back('/');
    joined += part;
  }
  return joined;
}

}  // namespace nimbrel
