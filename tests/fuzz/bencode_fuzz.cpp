// Feeds arbitrary bytes to the bencode reader and, when they read as a value, to
// the metainfo parser and the path sanitiser. Aborts when a property breaks:
// re-reading an encoding gives the same encoding, the parser throws nothing but
// std::out_of_range, and sanitised paths never leave their folder.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

#include "engine/common/bencode.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  nimbrel::BValue root;
  try {
    in >> root;
  } catch (const std::runtime_error&) {
    return 0;
  }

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
