#pragma once
// Names that come from outside (a link, an ed2k field, a service reply, a torrent)
// become one path component that cannot leave the folder it is joined to.
#include <string>

namespace nimbrel {

// '/', '\\' and control characters (below 0x20, and 0x7F) become '_'; a result of
// "", "." or ".." is replaced by fallback (itself made safe, "download" when it is
// not usable either).
std::string safe_file_name(const std::string& name, const std::string& fallback = "download");

}  // namespace nimbrel
