/*
 * Packs small folders with the 7z command line tool, unpacks them with extract7zArchive and
 * compares the result code and the files left on disk. A test usually fills source(), calls make7z
 * and extract, then checks listing() or the contents of single files, all below one temporary
 * folder that the fixture owns. Failing input matters as much as good input: for most refused
 * archives the tests also demand that the output folder stays empty. Where 7z is not installed the
 * tests are skipped.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "qt/ui/desktop_utilities.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// Parent folders come first because an ofstream does not create them. The stream is a temporary,
// so it is flushed and closed at the end of its statement, before a later command reads the file.
void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Runs a shell command in folder; true when it exits with 0.
bool run(const std::string& folder, const std::string& command) {
  // The redirection binds to the last command of a pipeline only, so "7z l ... | grep -q ..."
  // still feeds the listing to grep, and the exit status is grep's. The folder must not contain a
  // single quote, which would end the quoting.
  const std::string line = "cd '" + folder + "' && " + command + " >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

class ArchiveExtractorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so the folders below are
    // not needed then.
    if (std::system("command -v 7z >/dev/null 2>&1") != 0) GTEST_SKIP() << "7z is not installed";
    fs::create_directories(source());
    fs::create_directories(output());
  }
  std::string source() const { return dir.file("source"); }
  std::string output() const { return dir.file("output"); }
  std::string archive(const std::string& name) const { return dir.file(name); }
  // A 7z archive of the given members of source().
  std::string make7z(const std::string& name, const std::string& members) {
    // EXPECT rather than ASSERT, since ASSERT can only be used in a function returning void. The
    // members stay unquoted so that the shell splits them, which also lets a caller pass switches,
    // as in "-mx0 first.txt second.bin".
    EXPECT_TRUE(run(source(), "7z a -t7z '" + archive(name) + "' " + members));
    return archive(name);
  }
  int extract(const std::string& path) { return extract7zArchive(path.c_str(), output().c_str()); }
  // Names below the output folder, sorted, folders with a trailing "/".
  std::string listing() const {
    std::vector<std::string> names;
    for (auto& entry : fs::recursive_directory_iterator(output())) {
      std::string name = fs::relative(entry.path(), output()).string();
      if (entry.is_directory()) name += "/";
      names.push_back(name);
    }
    // Directory iteration has no fixed order, so sorting is what makes the text comparable. A
    // folder sorts before its contents: "dir/" is a prefix of "dir/sub/".
    std::sort(names.begin(), names.end());
    std::string text;
    // A space follows the last name too, hence the trailing space in the expected texts, while an
    // empty folder gives "".
    for (auto& name : names) text += name + " ";
    return text;
  }

  test::TempDir dir;
};

TEST_F(ArchiveExtractorTest, NestedFoldersAreCreated) {
  writeText(source() + "/dir/sub/file.dll", "player");
  writeText(source() + "/top.txt", "top");
  const std::string path = make7z("nested.7z", "dir top.txt");
  EXPECT_EQ(extract(path), kExtractOk);
  EXPECT_EQ(listing(), "dir/ dir/sub/ dir/sub/file.dll top.txt ");
  EXPECT_EQ(test::readFile(output() + "/dir/sub/file.dll"), "player");
}

TEST_F(ArchiveExtractorTest, WithoutFolderEntriesExtractsTheSame) {
  writeText(source() + "/dir/sub/file.dll", "player");
  // Only the file is listed: the archive holds no folder entries.
  const std::string path = make7z("files-only.7z", "dir/sub/file.dll");
  EXPECT_EQ(extract(path), kExtractOk);
  EXPECT_EQ(listing(), "dir/ dir/sub/ dir/sub/file.dll ");
}

TEST_F(ArchiveExtractorTest, ExtractingAgainReplacesEarlierFiles) {
  writeText(source() + "/a.txt", "new contents");
  const std::string path = make7z("over.7z", "a.txt");
  // The old text has 28 characters and the new one 12, so writing over the file without truncating
  // it would leave a visible tail.
  writeText(output() + "/a.txt", "old contents that are longer");
  writeText(output() + "/kept.txt", "kept");
  EXPECT_EQ(extract(path), kExtractOk);
  // The second run has to replace files that the extractor itself wrote.
  EXPECT_EQ(extract(path), kExtractOk);
  EXPECT_EQ(test::readFile(output() + "/a.txt"), "new contents");
  EXPECT_EQ(test::readFile(output() + "/kept.txt"), "kept");
  EXPECT_EQ(listing(), "a.txt kept.txt ");
}

TEST_F(ArchiveExtractorTest, UnicodeNamesComeThrough) {
  writeText(source() + "/播放器/说明.txt", "中文");
  const std::string path = make7z("unicode.7z", "播放器");
  EXPECT_EQ(extract(path), kExtractOk);
  EXPECT_EQ(test::readFile(output() + "/播放器/说明.txt"), "中文");
}

TEST_F(ArchiveExtractorTest, MissingAndForeignFiles) {
  // archive() only builds a path, so nothing exists under this name.
  EXPECT_EQ(extract(archive("missing.7z")), kExtractCannotOpen);
  EXPECT_EQ(extract(dir.path()), kExtractCannotOpen);  // a folder is no archive file
  writeText(archive("plain.txt"), "this is not an archive at all");
  EXPECT_EQ(extract(archive("plain.txt")), kExtractNotArchive);
  writeText(source() + "/a.txt", "zip");
  // A well-formed archive of another format gets the same answer as plain text: the format
  // decides, not damage.
  ASSERT_TRUE(run(source(), "7z a -tzip '" + archive("a.zip") + "' a.txt"));
  EXPECT_EQ(extract(archive("a.zip")), kExtractNotArchive);
  EXPECT_EQ(listing(), "");
}

TEST_F(ArchiveExtractorTest, DamagedArchiveChangesNothing) {
  writeText(source() + "/first.txt", "first");
  test::writeRandomFile(source() + "/second.bin", 200000, 7);
  const std::string path = make7z("damaged.7z", "-mx0 first.txt second.bin");  // stored, so the data is plain
  std::string bytes = test::readFile(path);
  // Guards the index below and shows that the data was stored uncompressed. The 7z header takes 32
  // bytes and first.txt 5, so offset 100000 falls inside the 200000 bytes of second.bin.
  ASSERT_GT(bytes.size(), 150000u);
  // XOR with a non-zero value is certain to change the byte while the archive keeps its length.
  bytes[100000] ^= 0x5A;  // inside second.bin's data
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  const int result = extract(path);
  EXPECT_EQ(result, kExtractCrcError);
  EXPECT_EQ(listing(), "");  // first.txt was unpacked, but never moved into place
}

TEST_F(ArchiveExtractorTest, EntriesLeavingTheFolderAreRefused) {
  // 7z keeps "../" in names given with -spf (full paths).
  fs::create_directories(source() + "/inner");
  writeText(source() + "/escape.txt", "escaped");
  writeText(source() + "/inner/fine.txt", "fine");
  // Run from inner, so "../escape.txt" names the file in source().
  ASSERT_TRUE(run(source() + "/inner", "7z a -t7z -spf '" + archive("dotdot.7z") + "' fine.txt ../escape.txt"));
  // Makes sure the stored name really begins with "../"; if 7z had stripped it, the refusal below
  // would prove nothing.
  ASSERT_TRUE(run(dir.path(), "7z l -slt dotdot.7z | grep -q 'Path = ../escape.txt'"));
  EXPECT_EQ(extract(archive("dotdot.7z")), kExtractDataError);
  // fine.txt is harmless but missing as well: one bad entry refuses the whole archive.
  EXPECT_EQ(listing(), "");
  // This is where "../escape.txt" would land when resolved from the output folder.
  EXPECT_FALSE(fs::exists(dir.file("escape.txt")));

  ASSERT_TRUE(run(source(), "7z a -t7z -spf '" + archive("absolute.7z") + "' '" + source() + "/escape.txt'"));
  EXPECT_EQ(extract(archive("absolute.7z")), kExtractDataError);
  EXPECT_EQ(listing(), "");
}

TEST_F(ArchiveExtractorTest, LinksAreRefused) {
  writeText(source() + "/target.txt", "t");
  // Together with -snl the link itself is packed, not the contents of the file it points to.
  fs::create_symlink("/etc/passwd", source() + "/link");
  const std::string path = make7z("link.7z", "-snl target.txt link");
  // The alternatives cover different ways in which 7z lists a link; without a match the archive
  // holds no link and the test stops.
  ASSERT_TRUE(run(dir.path(), "7z l -slt link.7z | grep -q 'Symbolic Link\\|Attributes = .* -l\\|lrwx'"));
  EXPECT_EQ(extract(path), kExtractDataError);
  EXPECT_EQ(listing(), "");
}

TEST_F(ArchiveExtractorTest, ALinkInTheOutputFolderIsNotFollowed) {
  writeText(source() + "/dir/file.txt", "x");
  const std::string path = make7z("through-link.7z", "dir");
  fs::create_directories(dir.file("elsewhere"));
  // The archive's "dir" now meets a link of the same name, and following it would put file.txt
  // into elsewhere. The archive itself is fine, so the result is a write failure rather than a
  // data error.
  fs::create_directory_symlink(dir.file("elsewhere"), output() + "/dir");
  EXPECT_EQ(extract(path), kExtractWriteFailed);
  EXPECT_FALSE(fs::exists(dir.file("elsewhere/file.txt")));
}

TEST_F(ArchiveExtractorTest, MissingOutputFolderFails) {
  writeText(source() + "/a.txt", "a");
  const std::string path = make7z("a.7z", "a.txt");
  // Folders inside the output folder are created on demand, but the output folder itself has to
  // exist.
  EXPECT_EQ(extract7zArchive(path.c_str(), dir.file("no-such-folder").c_str()), kExtractWriteFailed);
  EXPECT_EQ(extract7zArchive(nullptr, output().c_str()), kExtractCannotOpen);
}

}  // namespace
}  // namespace nimbrel
