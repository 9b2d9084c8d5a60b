/*
 * Checks how a link is turned into a file name and how names are sorted and numbered. Most tests
 * run a table of inputs through one function and print the input when a row fails. The functions
 * build on each other: a name may need a thunder link decoded first, and then a magnet hash or a
 * torrent's contents. Names come from untrusted text, so many rows check that no path separator,
 * dot-only name or overlong name comes through. The small helpers at the top build the encoded
 * inputs from readable text.
 */
#include "qt/link_naming.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "engine/common/utils.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

// The same 160-bit hash in both spellings: 40 hex digits of 4 bits, or 32 base32 characters of 5
// bits. Its first five bytes, 01 23 45 67 89, are AERUKZ4J.
const std::string kHashHex = "0123456789ABCDEF0123456789ABCDEF01234567";
const std::string kHashBase32 = "AERUKZ4JVPG66AJDIVTYTK6N54ASGRLH";

std::string lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 0x7F can be where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Encodes the text as given. The AA and ZZ around a proper link are left to the caller, so that
// malformed payloads can be built too.
std::string thunderOf(const std::string& decoded) {
  return "thunder://" + QByteArray::fromStdString(decoded).toBase64().toStdString();
}

// The result is read as a C string up to the first zero byte, which the zero-filled buffer
// supplies. EXPECT is used because ASSERT cannot stand in a function that returns a value.
std::string gb2312Of(const std::string& utf8) {
  std::vector<char> out(4096, 0);
  EXPECT_EQ(convert_charset("utf-8", "gb2312", utf8.data(), utf8.size(), out.data(), out.size()), 0);
  return out.data();
}

struct Case {
  std::string input;
  std::string expected;
};

TEST(LinkNamingTest, DecodeThunderLink) {
  const std::string gbLink = gb2312Of("AAhttp://h/\xE4\xB8\xAD\xE6\x96\x87.zipZZ");  // "中文"
  // If the conversion had left UTF-8, the GB2312 row below would prove nothing.
  ASSERT_EQ(is_utf8(gbLink.c_str()), 0);
  const std::vector<Case> cases = {
      {thunderOf("AAhttp://h/a.zipZZ"), "http://h/a.zip"},
      {thunderOf(gbLink), "http://h/\xE4\xB8\xAD\xE6\x96\x87.zip"},
      {thunderOf("AAZZ"), QByteArray("AAZZ").toBase64().toStdString()},  // 4 bytes: the payload itself
      {thunderOf("AAx"), QByteArray("AAx").toBase64().toStdString()},
      {"thunder://", ""},
      {"thunder://!!!not base64", "!!!not base64"},
      {"thunder://QQ", "QQ"},  // one byte, no padding
      {"THUNDER://QUFodHRwOi8vaC9hWlo=", "THUNDER://QUFodHRwOi8vaC9hWlo="},
      {"http://h/a.zip", "http://h/a.zip"},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeThunderLink(c.input), c.expected) << c.input;
  // Text after a NUL byte of the decoded payload is not read.
  const std::string withNul("AAhttp://h/b.zipZZ\0AAAAAAAA", 28);
  // The length 28 keeps what follows the NUL: 18 bytes of wrapped link, the NUL, eight letters and
  // the literal's own terminator. Cutting two bytes from the end of the whole payload would leave
  // the ZZ in place.
  EXPECT_EQ(decodeThunderLink("thunder://" + QByteArray::fromStdString(withNul).toBase64().toStdString()),
            "http://h/b.zip");
}

// The result is upper-case hex whichever spelling the link uses, or empty when no hash is found.
TEST(LinkNamingTest, GetMagnetHash) {
  // Sixty characters are longer than either spelling of a hash, so a search for a long enough run
  // of characters alone would stop inside the name.
  const std::string longName(60, 'n');
  const std::vector<Case> cases = {
      {"magnet:?xt=urn:btih:" + lower(kHashHex), kHashHex},
      {"magnet:?xt=urn:btih:" + kHashBase32, kHashHex},
      {"magnet:?xt=urn:btih:" + lower(kHashBase32), kHashHex},  // either case in the xt field
      {"magnet:?XT=URN:BTIH:" + kHashHex + "&dn=x", kHashHex},
      // A long display name before the hash does not hide it.
      {"magnet:?dn=" + longName + "&xt=urn:btih:" + lower(kHashHex), kHashHex},
      {"magnet:?dn=" + longName + "&xt=urn:btih:" + kHashBase32, kHashHex},
      // Without a usable xt field the first run of word characters counts.
      {"magnet:?dn=" + lower(kHashHex) + "x", kHashHex},
      {"magnet:?dn=" + kHashBase32, kHashHex},
      {"magnet:?dn=" + lower(kHashBase32), ""},  // lower-case base32 outside xt is rejected
      {"magnet:?xt=urn:btih:short&dn=a", ""},
      {"magnet:?", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(getMagnetHash(c.input), c.expected) << c.input;
}

std::string writeTorrent(const test::TempDir& dir, const std::string& name, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are on file before
  // the path is returned.
  std::ofstream(dir.file(name), std::ios::binary) << bytes;
  return dir.file(name);
}

// The number in a fallback name tells the cause: 1 for a torrent file that is missing, 2 for one
// without a usable name, 3 for a link without one.
TEST(LinkNamingTest, GetFileNameFromLink) {
  test::TempDir dir;
  // In bencoding the number before a colon is a byte count, so a changed name needs its count
  // changed too: 5:a.bin, 7:../../x, 2:.. below.
  const std::string good = writeTorrent(
      dir, "good.torrent", "d4:infod6:lengthi3e4:name5:a.bin12:piece lengthi16384e6:pieces20:aaaaaaaaaaaaaaaaaaaaee");
  const std::string hostile = writeTorrent(
      dir, "hostile.torrent", "d4:infod6:lengthi3e4:name7:../../x12:piece lengthi16384e6:pieces20:aaaaaaaaaaaaaaaaaaaaee");
  const std::string dots = writeTorrent(
      dir, "dots.torrent", "d4:infod6:lengthi3e4:name2:..12:piece lengthi16384e6:pieces20:aaaaaaaaaaaaaaaaaaaaee");
  const std::string corrupt = writeTorrent(dir, "corrupt.torrent", "d4:infod6:lengthi3");
  const std::string noInfo = writeTorrent(dir, "noinfo.torrent", "d3:fooi1ee");
  // Percent codes are decoded after the last path segment is taken, so ..%2F..%2F.bashrc first
  // becomes ../../.bashrc and then, with slashes replaced, .._.._.bashrc. A plus sign stays a
  // plus.
  const std::vector<Case> cases = {
      {good, "a.bin"},
      {hostile, ".._.._x"},
      {dots, "UNKNOWN_FILE_NAME2"},
      {dir.file("missing.torrent"), "UNKNOWN_FILE_NAME1"},
      {corrupt, "UNKNOWN_FILE_NAME2"},
      {noInfo, "UNKNOWN_FILE_NAME2"},
      {"http://h/dir/", "UNKNOWN_FILE_NAME3"},
      {"http://h", "UNKNOWN_FILE_NAME3"},
      {"https://h/a/b%20c.zip?x=1#frag", "b c.zip"},
      {"http://h/a+b.zip", "a+b.zip"},
      {"http://h/%E4%B8%AD.mp4", "\xE4\xB8\xAD.mp4"},
      {"http://h/x/..%2F..%2F.bashrc", ".._.._.bashrc"},
      {"http://h/x/%2E%2E", "UNKNOWN_FILE_NAME3"},
      {"http://h/x/.", "UNKNOWN_FILE_NAME3"},
      {"http://h/a%0Ab%5Cc", "a_b_c"},
      {"http://h/%00", "UNKNOWN_FILE_NAME3"},
      {"ftp://h/pub/file.iso", "file.iso"},
      {"ed2k://|file|a%20b.avi|100|" + kHashHex.substr(0, 32) + "|/", "a b.avi"},
      {"ed2k://|file|..%2F.profile|100|" + kHashHex.substr(0, 32) + "|/", ".._.profile"},
      {"ed2k://|file|..|100|" + kHashHex.substr(0, 32) + "|/", "UNKNOWN_FILE_NAME3"},
      {"ed2k://|file|a.avi|100", ""},
      {"magnet:?xt=urn:btih:" + lower(kHashHex), kHashHex + ".torrent"},
      {"magnet:?dn=none", ".torrent"},
      {thunderOf("AAhttp://h/t.zipZZ"), "t.zip"},
      {thunderOf(gb2312Of("AAhttp://h/\xE4\xB8\xAD.zipZZ")), "\xE4\xB8\xAD.zip"},
      {thunderOf("AAmagnet:?xt=urn:btih:" + kHashHex + "ZZ"), kHashHex + ".torrent"},
      {"thunder://", "UNKNOWN_FILE_NAME3"},
      // 300 bytes: cut to the file system's 255, the extension kept.
      {"http://h/" + std::string(296, 'a') + ".bin", std::string(251, 'a') + ".bin"},
      {"ed2k://|file|" + std::string(297, 'b') + ".7z|100|" + kHashHex.substr(0, 32) + "|/", std::string(252, 'b') + ".7z"},
  };
  for (const Case& c : cases) EXPECT_EQ(getFileNameFromLink(c.input), c.expected) << c.input;
}

// An extension may match by its beginning (.7zip, .jpeg2000) or need to match whole (.mp4x is
// 100). A leading dot alone, as in .torrent, does not make an extension.
TEST(LinkNamingTest, GetFileCategory) {
  struct CategoryCase {
    std::string name;
    int category;
    std::string lowered;
  };
  const std::vector<CategoryCase> cases = {
      {"Movie.MKV", 1, "movie.mkv"},
      {"a.ts", 1, "a.ts"},
      {"a.mp4x", 100, "a.mp4x"},
      {"a.jpeg2000", 2, "a.jpeg2000"},
      {"a.PNG", 2, "a.png"},
      {"song.flac", 3, "song.flac"},
      {"doc.DOCX", 4, "doc.docx"},
      {"a.tar.gz", 5, "a.tar.gz"},
      {"a.7zip", 5, "a.7zip"},
      {"Magnet:?xt=1", 6, "magnet:?xt=1"},
      {"file.torrent", 7, "file.torrent"},
      {".torrent", 100, ".torrent"},
      {"noextension", 100, "noextension"},
      {"trailing.", 100, "trailing."},
      {"", 100, ""},
      {"dir.mp4/readme", 100, "dir.mp4/readme"},
  };
  for (const CategoryCase& c : cases) {
    // A copy is passed because getFileCategory lower-cases its argument in place, which the second
    // check relies on.
    std::string name = c.name;
    EXPECT_EQ(getFileCategory(name), c.category) << c.name;
    EXPECT_EQ(name, c.lowered);
  }
  // isVideoFile must give its answer without changing the caller's string.
  const std::string constant = "Film.AVI";
  EXPECT_TRUE(isVideoFile(constant));
  EXPECT_EQ(constant, "Film.AVI");
  EXPECT_FALSE(isVideoFile("photo.jpg"));
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

// The number goes before the extension, and .tar.gz counts as one extension, while a.b.c.iso keeps
// its other dots in the stem. A name that starts with its only dot has no extension.
TEST(LinkNamingTest, NumberedFileName) {
  const struct {
    const char* name;
    int n;
    const char* expected;
  } cases[] = {
      {"file.bin", 1, "file (1).bin"},
      {"file.bin", 12, "file (12).bin"},
      {"README", 3, "README (3)"},
      {".hidden", 1, ".hidden (1)"},
      {"archive.tar.gz", 1, "archive (1).tar.gz"},
      {"a.b.c.iso", 2, "a.b.c (2).iso"},
      {"UNKNOWN_FILE_NAME3", 1, "UNKNOWN_FILE_NAME3 (1)"},
      {"0123456789ABCDEF0123456789ABCDEF01234567.torrent", 1, "0123456789ABCDEF0123456789ABCDEF01234567 (1).torrent"},
      {"\xE4\xB8\xAD\xE6\x96\x87.mp4", 1, "\xE4\xB8\xAD\xE6\x96\x87 (1).mp4"},  // "中文.mp4"
  };
  for (const auto& c : cases) EXPECT_EQ(numberedFileName(c.name, c.n), c.expected) << c.name;

  // Within the file system's 255 bytes a name, cut between characters.
  std::string longName;
  for (int i = 0; i < 100; ++i) longName += "\xE4\xB8\xAD";  // 300 bytes of "中"
  longName += ".mkv";
  // The suffix " (7).mkv" takes 8 bytes, leaving 247 for the stem. With three bytes a character,
  // 82 whole characters fit, which is 246.
  const std::string numbered = numberedFileName(longName, 7);
  EXPECT_LE(numbered.size(), 255u);
  EXPECT_TRUE(ends_with(numbered, " (7).mkv")) << numbered;
  const std::string stem = numbered.substr(0, numbered.size() - 8);
  // A remainder would mean that a character was cut in the middle.
  EXPECT_EQ(stem.size() % 3, 0u);
  EXPECT_EQ(stem, longName.substr(0, stem.size()));

  // A folder keeps its dots: the number goes at the end.
  EXPECT_EQ(numberedFolderName("Album", 1), "Album (1)");
  EXPECT_EQ(numberedFolderName("Show.S01.1080p", 2), "Show.S01.1080p (2)");
  // Here " (3)" takes 4 bytes, and the cut falls before .mkv, so what is left is again whole
  // three-byte characters.
  const std::string folder = numberedFolderName(longName, 3);
  EXPECT_LE(folder.size(), 255u);
  EXPECT_TRUE(ends_with(folder, " (3)")) << folder;
  EXPECT_EQ((folder.size() - 4) % 3, 0u);
}

}  // namespace
}  // namespace nimbrel
