/*
 * Makes outside names fit for one path component. safe_file_name replaces unsafe bytes, shortens
 * the result and only then tests whether it is usable. The numbering functions reserve room for
 * the number first and cut the stem to what is left.
 */
#include "engine/common/file_names.h"

#include <string_view>

namespace nimbrel {
namespace {

std::string replaceUnsafe(const std::string& name) {
  std::string safe = name;
  for (char& c : safe) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
    // characters without this cast.
    auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F) c = '_';
  }
  return safe;
}

bool usable(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

bool endsWith(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string safe_file_name(const std::string& name, const std::string& fallback) {
  std::string safe = fit_file_name(replaceUnsafe(name));
  if (usable(safe)) return safe;
  safe = fit_file_name(replaceUnsafe(fallback));
  return usable(safe) ? safe : "download";
}

size_t file_extension_start(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name.size();
  // "a.tar.gz" splits at 1 rather than 5. A name that is nothing but ".tar.gz" keeps ".tar" as its
  // stem.
  for (std::string_view compound : {".tar.gz", ".tar.bz2", ".tar.xz", ".tar.zst"})
    if (name.size() > compound.size() && endsWith(name, compound)) return name.size() - compound.size();
  return dot;
}

std::string cut_at_character(const std::string& text, size_t bytes) {
  // Past this test text[bytes] exists: it is the first byte dropped, and while it is a
  // continuation byte (10xxxxxx) the cut moves back.
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

std::string fit_file_name(const std::string& name, size_t maxBytes) {
  if (name.size() <= maxBytes) return name;
  const size_t split = file_extension_start(name);
  const std::string extension = name.substr(split);
  // An extension needs a stem of at least one character before it.
  if (extension.size() + 4 > maxBytes) return cut_at_character(name, maxBytes);
  std::string stem = cut_at_character(name.substr(0, split), maxBytes - extension.size());
  // At least 4 bytes were left for the stem, enough for the longest UTF-8 character, so only
  // malformed text can come out empty.
  if (stem.empty()) return cut_at_character(name, maxBytes);
  return stem + extension;
}

std::string numbered_file_name(const std::string& name, int n, size_t maxBytes) {
  const size_t split = file_extension_start(name);
  std::string stem = name.substr(0, split);
  std::string extension = name.substr(split);
  const std::string number = " (" + std::to_string(n) + ")";
  if (extension.size() + number.size() >= maxBytes) extension.clear();
  // For a 255-byte name ending in ".bin" and n = 2, the stem shrinks from 251 to 247 bytes.
  if (stem.size() + number.size() + extension.size() > maxBytes)
    stem = cut_at_character(stem, maxBytes - number.size() - extension.size());
  return stem + number + extension;
}

std::string numbered_folder_name(const std::string& name, int n, size_t maxBytes) {
  const std::string number = " (" + std::to_string(n) + ")";
  std::string stem = name;
  if (stem.size() + number.size() > maxBytes) stem = cut_at_character(stem, maxBytes - number.size());
  return stem + number;
}

}  // namespace nimbrel
