#include <gtest/gtest.h>

#include "engine/common/file_names.h"

namespace nimbrel {
namespace {

TEST(SafeFileName, KeepsNamesInsideTheFolder) {
  struct Case {
    std::string name, expected;
  } cases[] = {
      {"a.bin", "a.bin"},
      {"../etc/passwd", ".._etc_passwd"},
      {"/abs/path", "_abs_path"},
      {"a\\b", "a_b"},
      {std::string("a\nb\x01", 4), "a_b_"},
      {"..", "download"},
      {".", "download"},
      {"", "download"},
      {"\xE4\xB8\xAD\xE6\x96\x87.txt", "\xE4\xB8\xAD\xE6\x96\x87.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.name), c.expected) << c.name;
  EXPECT_EQ(safe_file_name("..", "fallback.bin"), "fallback.bin");
  EXPECT_EQ(safe_file_name("", ".."), "download");
}

}  // namespace
}  // namespace nimbrel
