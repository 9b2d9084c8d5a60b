// Feeds arbitrary bytes to the bencode reader and the bencode view and, when they
// read as a value, to the metainfo parser over each and the path sanitiser.
// Aborts when a property breaks: the view accepts what the reader accepts, ends
// where it ends, rejects with its message and gives the same metainfo;
// re-reading an encoding gives the same encoding, the parser throws nothing but
// std::out_of_range, and sanitised paths never leave their folder.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

#include "engine/common/bencode.h"
#include "engine/common/bencode_view.h"
#include "engine/common/torrent_info.h"

namespace {

void require(bool holds) {
  if (!holds) abort();
}

void checkSafe(const std::vector<std::string>& parts) {
  const std::string joined = nimbrel::safe_relative_path(parts);
  require(!joined.empty() && joined.front() != '/');
  for (const std::string& part : nimbrel::safe_path_parts(parts)) {
    require(!part.empty() && part != "." && part != "..");
    require(part.find('/') == std::string::npos && part.find('\\') == std::string::npos &&
            part.find('\0') == std::string::npos);
  }
}

// The metainfo as text, or the message of the std::out_of_range it threw.
template <class Source>
std::string metainfoOf(const Source& source) {
  try {
    const nimbrel::TorrentInfo info(source);
    std::string text = info.announce + '\n' + info.comment + '\n' + info.createdBy + '\n' + info.encoding + '\n' +
                       info.name + '\n' + info.infoHash + '\n' + info.source + '\n' +
                       std::to_string(info.creationDate) + ' ' + std::to_string(info.pieceLength) + ' ' +
                       std::to_string(info.isPrivate) + ' ' + std::to_string(info.totalLength) + '\n';
    for (const std::string& url : info.announceList) text += url + '\n';
    for (const std::string& piece : info.pieces) text += piece + '\n';
    for (const nimbrel::TorrentInfoFile& file : info.files) {
      text += std::to_string(file.index) + ' ' + std::to_string(file.length);
      for (const std::string& part : file.path) text += '/' + part;
      text += '\n';
    }
    return text;
  } catch (const std::out_of_range& error) {
    return std::string("out_of_range ") + error.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::istringstream in(bytes);
  nimbrel::BValue root;
  try {
    in >> root;
  } catch (const std::runtime_error& error) {
    try {
      nimbrel::BencodeView rejected(bytes);
      abort();
    } catch (const std::runtime_error& same) {
      require(std::string(same.what()) == error.what());
    }
    return 0;
  }
  const nimbrel::BencodeView view(bytes);
  require(static_cast<std::streamoff>(view.size()) == in.tellg());
  require(metainfoOf(view) == metainfoOf(root));

  const std::string encoded = root.encode();
  std::istringstream again(encoded);
  nimbrel::BValue reread;
  again >> reread;  // an encoding always reads back
  require(reread.encode() == encoded);

  try {
    nimbrel::TorrentInfo info(root);
    require(info.infoHash.size() == 40);
    (void)nimbrel::check_torrent_info(info);
    for (const nimbrel::TorrentInfoFile& file : info.files) {
      std::vector<std::string> parts{info.name};
      parts.insert(parts.end(), file.path.begin(), file.path.end());
      checkSafe(parts);
    }
  } catch (const std::out_of_range&) {
  }
  return 0;
}
