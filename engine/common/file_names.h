#pragma once
// Names that come from outside (a link, an ed2k field, a service reply, a torrent)
// become one path component that cannot leave the folder it is joined to, and that
// the file system can hold.
#include <cstddef>
#include <string>

namespace nimbrel {

// The longest name one path component may have on the file systems downloads go to.
inline constexpr size_t kMaxFileNameBytes = 255;

// '/', '\\' and control characters (below 0x20, and 0x7F) become '_'; a result of
// "", "." or ".." is replaced by fallback (itself made safe, "download" when it is
// not usable either). A name longer than kMaxFileNameBytes is shortened as
// fit_file_name does.
std::string safe_file_name(const std::string& name, const std::string& fallback = "download");

// Where the extension of name begins (its '.'), or name.size() for none. A leading
// dot is part of the stem; a few two-part extensions of archives stay whole.
size_t file_extension_start(const std::string& name);

// text cut to at most bytes, moved back to the start of a UTF-8 character.
std::string cut_at_character(const std::string& text, size_t bytes);

// name itself when it has at most maxBytes bytes; otherwise its stem is cut at
// its end (never inside a UTF-8 character) so that stem and extension fit. An
// extension that leaves no room for a stem of its own is dropped with it: the
// name is then cut as a whole.
std::string fit_file_name(const std::string& name, size_t maxBytes = kMaxFileNameBytes);

// name with " (n)" put before its extension: "file (2).bin", "archive (1).tar.gz",
// ".hidden (1)", "README (3)". A name that would then exceed maxBytes loses bytes at the
// end of its stem, never inside a UTF-8 character. n >= 1.
std::string numbered_file_name(const std::string& name, int n, size_t maxBytes = kMaxFileNameBytes);
// A folder's name with " (n)" at its end, dots and all: "Album (1)", "Show.S01 (2)";
// cut like numbered_file_name. n >= 1.
std::string numbered_folder_name(const std::string& name, int n, size_t maxBytes = kMaxFileNameBytes);

}  // namespace nimbrel
