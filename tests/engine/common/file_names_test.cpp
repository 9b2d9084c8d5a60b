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

// Names longer than a file system holds are shortened at the end of their stem,
// on a character boundary, the extension kept.
TEST(FitFileName, ShortensLongNamesKeepingTheExtension) {
  const std::string han = "\xE4\xB8\xAD";  // three bytes
  struct Case {
    std::string name;
    size_t maxBytes;
    std::string expected;
  } cases[] = {
      {"short.mp4", 255, "short.mp4"},
      {std::string(300, 'a') + ".mp4", 255, std::string(251, 'a') + ".mp4"},
      {std::string(300, 'a') + ".tar.gz", 255, std::string(248, 'a') + ".tar.gz"},
      {std::string(300, 'a'), 255, std::string(255, 'a')},
      // Cut inside the third byte of a character: the whole character goes.
      {"x" + han + han + ".bin", 9, "x" + han + ".bin"},
      // An extension with no room for a stem goes with the rest.
      {"a." + std::string(300, 'e'), 255, "a." + std::string(253, 'e')},
      {"." + std::string(300, 'h'), 255, "." + std::string(254, 'h')},
  };
  for (const auto& c : cases) {
    const std::string fitted = fit_file_name(c.name, c.maxBytes);
    EXPECT_EQ(fitted, c.expected) << c.name;
    EXPECT_LE(fitted.size(), c.maxBytes);
  }
  // Every cut of a long Chinese name stays valid UTF-8 and within the limit.
  std::string longName;
  for (int i = 0; i < 120; ++i) longName += han;
  const std::string fitted = safe_file_name(longName + ".mkv");
  EXPECT_LE(fitted.size(), kMaxFileNameBytes);
  EXPECT_EQ(fitted.substr(fitted.size() - 4), ".mkv");
  EXPECT_EQ((fitted.size() - 4) % 3, 0u);
}

TEST(NumberedFileName, NumberBeforeTheExtensionWithinTheLimit) {
  EXPECT_EQ(numbered_file_name("file.bin", 2), "file (2).bin");
  EXPECT_EQ(numbered_file_name("archive.tar.gz", 1), "archive (1).tar.gz");
  EXPECT_EQ(numbered_file_name(".hidden", 1), ".hidden (1)");
  const std::string numbered = numbered_file_name(std::string(255, 'n') + ".iso", 12);
  EXPECT_EQ(numbered.size(), 255u);
  EXPECT_EQ(numbered.substr(numbered.size() - 9), " (12).iso");
  EXPECT_EQ(numbered_folder_name("Album", 3), "Album (3)");
}

}  // namespace
}  // namespace nimbrel
