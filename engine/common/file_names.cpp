#include "engine/common/file_names.h"

namespace nimbrel {
namespace {

std::string replaceUnsafe(const std::string& name) {
  std::string safe = name;
  for (char& c : safe) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F) c = '_';
  }
  return safe;
}

bool usable(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

}  // namespace

std::string safe_file_name(const std::string& name, const std::string& fallback) {
  std::string safe = replaceUnsafe(name);
  if (usable(safe)) return safe;
  safe = replaceUnsafe(fallback);
  return usable(safe) ? safe : "download";
}

}  // namespace nimbrel
