#include "engine/download/content_validator.h"

#include <cstring>

namespace nimbrel {
namespace {

constexpr size_t kMaxValidator = 256;

// The value without the spaces around it; "" when it holds a control character
// or is too long.
std::string cleaned(const char* value) {
  if (!value) return {};
  const char* start = value;
  const char* end = value + strlen(value);
  while (start < end && (*start == ' ' || *start == '\t')) ++start;
  while (end > start && (end[-1] == ' ' || end[-1] == '\t')) --end;
  if (static_cast<size_t>(end - start) > kMaxValidator) return {};
  for (const char* c = start; c < end; ++c)
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) return {};
  return std::string(start, end);
}

}  // namespace

std::string content_validator(const char* etag, const char* lastModified) {
  std::string tag = cleaned(etag);
  // A strong entity tag is a quoted string; "W/" marks a weak one.
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') return tag;
  return cleaned(lastModified);
}

bool content_changed(const std::string& known, const std::string& answered) {
  return !known.empty() && !answered.empty() && known != answered;
}

}  // namespace nimbrel
