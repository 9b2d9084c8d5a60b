#include "engine/common/utils.h"

namespace nimbrel {

std::vector<std::string> split(const std::string& s, const std::string& delim) {
  std::vector<std::string> pieces;
  if (s.empty() || delim.empty()) return pieces;
  size_t pos = 0;
  for (;;) {
    size_t found = s.find(delim, pos);
    if (found == std::string::npos) {
      pieces.push_back(s.substr(pos));
      return pieces;
    }
    pieces.push_back(s.substr(pos, found - pos));
    pos = found + delim.size();
    if (pos >= s.size()) return pieces;
  }
}

}  // namespace nimbrel
