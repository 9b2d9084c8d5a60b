#include "platform/path.h"

namespace nimbrel {

std::string join_path(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  // Made at its full length at once: paths are joined for every file of a download.
  std::string joined;
  joined.reserve(folder.size() + 1 + name.size());
  joined.append(folder);
  append_path(&joined, name);
  return joined;
}

void append_path(std::string* path, const std::string& name) {
  if (path->empty()) {
    *path = name;
    return;
  }
  size_t start = 0;
  while (start < name.size() && name[start] == kPathSeparator) ++start;
  if (path->back() != kPathSeparator) *path += kPathSeparator;
  path->append(name, start, std::string::npos);
}

std::string to_local_path(const std::string& utf8Path) { return utf8Path; }

}  // namespace nimbrel
