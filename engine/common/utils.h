#pragma once
// Small free functions the engine calls from everywhere.
#include <string>
#include <vector>

namespace nimbrel {

// The pieces of s between occurrences of delim. Empty pieces between two
// delimiters count; a delimiter at the very end adds no empty piece; an empty s or
// delim gives an empty vector.
std::vector<std::string> split(const std::string& s, const std::string& delim);

}  // namespace nimbrel
