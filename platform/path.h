#pragma once
// Paths are UTF-8 with '/' separators everywhere; join through this one helper.
#include <string>

namespace nimbrel {

constexpr char kPathSeparator = '/';

// folder + '/' + name; no doubled separator when folder already ends in one;
// an empty folder gives name unchanged.
std::string join_path(const std::string& folder, const std::string& name);

// join_path(*path, name), made in place.
void append_path(std::string* path, const std::string& name);

// The platform's local code page is UTF-8 here, so the conversion the engine
// makes before every file call is a copy.
std::string to_local_path(const std::string& utf8Path);

}  // namespace nimbrel
