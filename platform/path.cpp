#include "platform/path.h"

namespace nimbrel {

std::string join_path(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  std::string joined = folder;
  if (joined.back() != kPathSeparator) joined += kPathSeparator;
  size_t start = 0;
  while (start < name.size() && name[start] == kPathSeparator) ++start;
  joined.append(name, start, std::string::npos);
  return joined;
}

std::string to_local_path(const std::string& utf8Path) { return utf8Path; }

}  // namespace nimbrel
