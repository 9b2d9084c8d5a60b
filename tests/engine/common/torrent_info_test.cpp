/*
 * Checks how bencoded torrent data turns into a TorrentInfo, and how its file paths become names
 * fit for the disk. Bytes from mktorrent, hand-written bencode or stored fixtures go through the
 * stream reader into a BValue, which the TorrentInfo constructor then interprets. Three stages can
 * refuse input, in this order: the reader with std::runtime_error, the constructor with
 * std::out_of_range, and check_torrent_info with -1 and a reason. Path cleaning is a separate
 * step, so a torrent with ".." in its paths still passes the check. The mktorrent tests need
 * mktorrent and aria2c on the PATH.
 */
#include <gtest/gtest.h>

#include <mbedtls/sha1.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

#include "engine/common/torrent_info.h"
#include "engine/common/file_names.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

using test::TempDir;

BValue readValue(std::istream& in) {
  BValue v;
  in >> v;
  return v;
}

BValue readBytes(const std::string& bytes) {
  std::istringstream in(bytes);
  return readValue(in);
}

BValue readTorrentFile(const std::string& path) {
  // Piece hashes are raw bytes, so the file is opened in binary mode to rule out newline
  // translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return readValue(in);
}

// Gives the 20 digest bytes themselves, the form in which TorrentInfo keeps the entries of pieces;
// sha1Hex gives the printable form used for infoHash.
std::string sha1Raw(const std::string& bytes) {
  unsigned char digest[20];
  mbedtls_sha1_ret(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), 20);
}

std::string sha1Hex(const std::string& bytes) {
  unsigned char digest[20];
  mbedtls_sha1_ret(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  char hex[41];
  // Each call writes two digits and a NUL, and the next call overwrites that NUL. The last one
  // lands in hex[40], which is why the buffer has 41 bytes for 40 digits.
  for (int i = 0; i < 20; ++i) snprintf(hex + 2 * i, 3, "%02X", digest[i]);
  return std::string(hex, 40);
}

// Inside single quotes the shell treats each character literally except the quote itself, so a
// quote closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs a shell command; returns its standard output, or "(failed)".
std::string run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "(failed)";
  std::string output;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
  // A nonzero exit status discards whatever was printed. Callers that send the output to /dev/null
  // get an empty string on success, so they must compare with "(failed)" and not test for
  // emptiness.
  return pclose(pipe) == 0 ? output : "(failed)";
}

// The info-hash as aria2c prints it for a .torrent file, upper case.
std::string aria2InfoHash(const std::string& torrentPath) {
  std::string output = run("aria2c --no-conf -S " + shellQuote(torrentPath) + " 2>/dev/null");
  const std::string label = "Info Hash: ";
  size_t at = output.find(label);
  // Returning the output instead of an empty string makes the failed comparison in the test show
  // what aria2c printed.
  if (at == std::string::npos) return "(no info hash in: " + output + ")";
  std::string hash = output.substr(at + label.size(), 40);
  // The lambda takes unsigned char because std::toupper is undefined for negative values other
  // than EOF.
  std::transform(hash.begin(), hash.end(), hash.begin(), [](unsigned char c) { return std::toupper(c); });
  return hash;
}

TEST(TorrentInfo, SingleFileTorrentFromMktorrent) {
  TempDir dir;
  const std::string data = test::writeRandomFile(dir.file("movie.bin"), 100000, 7);
  const std::string torrentPath = dir.file("movie.torrent");
  // The option -l 15 sets pieces of 2^15 = 32768 bytes, so 100000 bytes need three full pieces and
  // one of 1696 bytes, four hashes in all. The options -p and -s set the private flag and the
  // source that are checked below.
  ASSERT_NE(run("mktorrent -l 15 -p -s origin -c 'a comment' -a http://127.0.0.1:1/announce -o " +
                shellQuote(torrentPath) + " " + shellQuote(data) + " >/dev/null"),
            "(failed)");

  TorrentInfo info(readTorrentFile(torrentPath));
  EXPECT_EQ(info.announce, "http://127.0.0.1:1/announce");
  EXPECT_TRUE(info.announceList.empty());
  EXPECT_GT(info.creationDate, 0);
  EXPECT_EQ(info.comment, "a comment");
  // With a start position of 0, rfind can match only at the beginning, so this is a prefix test
  // that leaves the version after the name open.
  EXPECT_EQ(info.createdBy.rfind("mktorrent", 0), 0u);
  EXPECT_EQ(info.name, "movie.bin");
  EXPECT_EQ(info.infoHash, aria2InfoHash(torrentPath));
  EXPECT_EQ(info.pieceLength, 32768);
  ASSERT_EQ(info.pieces.size(), 4u);
  const std::string content = test::readFile(data);
  EXPECT_EQ(info.pieces[0], sha1Raw(content.substr(0, 32768)));
  EXPECT_TRUE(info.isPrivate);
  EXPECT_EQ(info.source, "origin");
  ASSERT_EQ(info.files.size(), 1u);
  // A single-file torrent has no path list of its own; the constructor makes one file whose path
  // is the torrent name.
  EXPECT_EQ(info.files[0].path, std::vector<std::string>{"movie.bin"});
  EXPECT_EQ(info.files[0].length, 100000);
  EXPECT_EQ(info.files[0].index, 0);
  EXPECT_EQ(info.totalLength, 100000);
  EXPECT_EQ(check_torrent_info(info), 0);
}

TEST(TorrentInfo, MultiFileTorrentFromMktorrent) {
  TempDir dir;
  const std::string root = dir.file("album");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/disc 2").c_str(), 0755), 0);
  test::writeRandomFile(root + "/one.bin", 70000, 1);
  test::writeRandomFile(root + "/disc 2/two.bin", 12345, 2);
  test::writeRandomFile(root + "/disc 2/three.bin", 1, 3);
  const std::string torrentPath = dir.file("album.torrent");
  // A comma joins trackers of one tier and each further -a starts a new tier. The parsed list
  // keeps the first tracker of each tier, so port 2 doesn't appear in it.
  ASSERT_NE(run("mktorrent -l 15 -a http://127.0.0.1:1/a,http://127.0.0.1:2/a -a udp://127.0.0.1:3 -o " +
                shellQuote(torrentPath) + " " + shellQuote(root) + " >/dev/null"),
            "(failed)");

  TorrentInfo info(readTorrentFile(torrentPath));
  EXPECT_EQ(info.announce, "http://127.0.0.1:1/a");
  EXPECT_EQ(info.announceList, (std::vector<std::string>{"http://127.0.0.1:1/a", "udp://127.0.0.1:3"}));
  EXPECT_EQ(info.name, "album");
  EXPECT_EQ(info.infoHash, aria2InfoHash(torrentPath));
  EXPECT_EQ(info.pieceLength, 32768);
  EXPECT_EQ(info.totalLength, 70000 + 12345 + 1);
  // The files are hashed as one run of 82346 bytes, which takes three pieces of 32768, not a
  // separate set of pieces for each file.
  EXPECT_EQ(info.pieces.size(), 3u);
  EXPECT_FALSE(info.isPrivate);
  ASSERT_EQ(info.files.size(), 3u);
  // The order in which mktorrent lists the files isn't fixed here, so paths and lengths are
  // compared as a set, while index must still equal the position in files.
  std::set<std::pair<std::string, int64_t>> found;
  for (size_t i = 0; i < info.files.size(); ++i) {
    EXPECT_EQ(info.files[i].index, static_cast<int32_t>(i));
    std::string joined;
    for (const std::string& part : info.files[i].path) joined += (joined.empty() ? "" : "/") + part;
    found.emplace(joined, info.files[i].length);
  }
  EXPECT_EQ(found, (std::set<std::pair<std::string, int64_t>>{
                       {"one.bin", 70000}, {"disc 2/two.bin", 12345}, {"disc 2/three.bin", 1}}));
  EXPECT_EQ(check_torrent_info(info), 0);
}

TEST(TorrentInfo, MissingRequiredKeyThrowsMapAt) {
  const std::string pieces = "6:pieces20:aaaaaaaaaaaaaaaaaaaa";
  // The first five cases have no usable info dictionary, because it is absent or because the root
  // or info isn't a dictionary. The next three lack name, piece length and pieces in turn, the
  // ninth has neither length nor files, and the last two have a file entry without length or
  // without path.
  const std::string cases[] = {
      "de",
      "d8:announce1:xe",
      "le",
      "i1e",
      "d4:infoli1eee",
      "d4:infod12:piece lengthi1e" + pieces + "6:lengthi1eee",
      "d4:infod4:name1:n" + pieces + "6:lengthi1eee",
      "d4:infod4:name1:n12:piece lengthi1e6:lengthi1eee",
      "d4:infod4:name1:n12:piece lengthi1e" + pieces + "ee",
      "d4:infod5:filesld4:pathl1:aeee4:name1:n12:piece lengthi1e" + pieces + "ee",
      "d4:infod5:filesld6:lengthi1eee4:name1:n12:piece lengthi1e" + pieces + "ee",
  };
  for (const std::string& bytes : cases) {
    // Reading stays outside the try block: these bytes are well-formed bencode, and only the
    // constructor may object to them.
    BValue root = readBytes(bytes);
    try {
      TorrentInfo info(root);
      ADD_FAILURE() << "no exception for " << bytes;
    } catch (const std::out_of_range& e) {
      // The text is the one libstdc++ gives for std::map::at, so another standard library may word
      // it differently.
      EXPECT_STREQ(e.what(), "map::at") << bytes;
    }
  }
}

TEST(TorrentInfo, NonCanonicalInfoIsHashedOverItsBytes) {
  // Keys out of order, a duplicate key, an integer with a "+" and leading zeros.
  const std::string info = "d6:lengthi+0010e4:name1:n12:piece lengthi16384e6:pieces20:bbbbbbbbbbbbbbbbbbbb"
                           "4:name1:ze";
  const std::string file = "d8:announce1:x4:info" + info + "e";
  TorrentInfo parsed(readBytes(file));
  EXPECT_EQ(parsed.infoHash, sha1Hex(info));
  // The first of two equal keys wins, so name is "n" and the later "z" is dropped.
  EXPECT_EQ(parsed.name, "n");
  EXPECT_EQ(parsed.totalLength, 10);
  // Encoding the parsed value again gives other bytes, hence another hash. This shows that the
  // input really tells the two ways of hashing apart.
  EXPECT_NE(parsed.infoHash, sha1Hex(readBytes(info).encode()));

  // A value built in code has no bytes of its own: its bencoded form is hashed.
  BValue root = readBytes(file);
  BValue copy = root.getDict().at("info");
  // Without raw the constructor has to fall back on encode(). The reset is done on a copy, which
  // then replaces info in a rebuilt dictionary.
  copy.raw.reset();
  BDict rebuilt = root.getDict();
  rebuilt["info"] = copy;
  EXPECT_EQ(TorrentInfo(BValue::fromDict(rebuilt)).infoHash, sha1Hex(copy.encode()));
}

TEST(TorrentInfo, Gb2312NamesAndPathsBecomeUtf8) {
  const std::string gbName = "\xD6\xD0\xCE\xC4";        // 中文
  const std::string gbPart = "\xCE\xC4\xBC\xFE.txt";    // 文件.txt
  const std::string utf8Name = "\xE4\xB8\xAD\xE6\x96\x87";
  const std::string utf8Part = "\xE6\x96\x87\xE4\xBB\xB6.txt";
  BDict entry{{"length", BValue::fromInteger(3)},
              {"path", BValue::fromList({BValue::fromString(gbName), BValue::fromString(gbPart)})}};
  BDict info{{"name", BValue::fromString(gbName)},
             {"piece length", BValue::fromInteger(16384)},
             {"pieces", BValue::fromString(std::string(20, 'c'))},
             {"files", BValue::fromList({BValue::fromDict(entry)})}};
  // Encoding and reading back sends the names through the reader, as with a real file. The name
  // and each path part are converted to UTF-8 one by one.
  TorrentInfo parsed(readBytes(BValue::fromDict({{"info", BValue::fromDict(info)}}).encode()));
  EXPECT_EQ(parsed.name, utf8Name);
  ASSERT_EQ(parsed.files.size(), 1u);
  EXPECT_EQ(parsed.files[0].path, (std::vector<std::string>{utf8Name, utf8Part}));

  // UTF-8, ASCII and empty names stay as they are.
  for (const std::string& name : {utf8Name, std::string("plain.txt"), std::string()}) {
    BDict single{{"name", BValue::fromString(name)},
                 {"length", BValue::fromInteger(1)},
                 {"piece length", BValue::fromInteger(16384)},
                 {"pieces", BValue::fromString(std::string(20, 'c'))}};
    TorrentInfo plain(BValue::fromDict({{"info", BValue::fromDict(single)}}));
    EXPECT_EQ(plain.name, name);
    EXPECT_EQ(plain.files[0].path, std::vector<std::string>{name});
  }
}

TEST(TorrentInfo, FieldsReadByType) {
  const std::string file =
      "d8:announcei5e13:announce-listll1:A1:Bel1:Ce1:Di9elel1:Eee13:creation datei4294967297e"
      "7:comment1:c10:created by1:b8:encoding5:UTF-8"
      "4:infod6:lengthi1e4:name1:n12:piece lengthi4294983680e6:pieces41:" +
      std::string(41, 'p') + "7:privatei2e6:source3:srcee";
  // Integers are cut to 32 bits: the date 4294967297 is 2^32 + 1 and reads as 1, and the piece
  // length 4294983680 is 2^32 + 16384 and reads as 16384. Only a private value of 1 sets the flag,
  // so 2 leaves it off.
  TorrentInfo info(readBytes(file));
  EXPECT_EQ(info.announce, "");
  // Six elements give five entries. A list gives its first string and a bare string gives itself;
  // of the integer 9 and the empty list, one gives an empty string and the other nothing.
  EXPECT_EQ(info.announceList, (std::vector<std::string>{"A", "C", "D", "", "E"}));
  EXPECT_EQ(info.creationDate, 1);
  EXPECT_EQ(info.comment, "c");
  EXPECT_EQ(info.createdBy, "b");
  EXPECT_EQ(info.encoding, "UTF-8");
  EXPECT_EQ(info.pieceLength, 16384);
  // The 41 bytes are cut every 20, and the remaining byte stays as a short third entry instead of
  // being dropped.
  ASSERT_EQ(info.pieces.size(), 3u);
  EXPECT_EQ(info.pieces[0].size(), 20u);
  EXPECT_EQ(info.pieces[1].size(), 20u);
  EXPECT_EQ(info.pieces[2].size(), 1u);
  EXPECT_FALSE(info.isPrivate);
  EXPECT_EQ(info.source, "src");

  // Wrong types read as empty values, never as errors.
  TorrentInfo odd(readBytes("d4:infod4:namei1e6:lengthle12:piece length1:x6:piecesi3e7:private1:1ee"));
  EXPECT_EQ(odd.name, "");
  EXPECT_EQ(odd.totalLength, 0);
  EXPECT_EQ(odd.pieceLength, 0);
  EXPECT_TRUE(odd.pieces.empty());
  EXPECT_FALSE(odd.isPrivate);
  TorrentInfo noFiles(readBytes("d4:infod5:files3:abc4:name1:n12:piece lengthi1e6:pieces0:ee"));
  EXPECT_TRUE(noFiles.files.empty());
  EXPECT_EQ(noFiles.totalLength, 0);
}

struct PathCase {
  std::vector<std::string> parts;
  std::string safe;
};

TEST(TorrentInfo, SafeRelativePathStaysInsideItsFolder) {
  // Parts that are empty, "." or ".." are dropped, not resolved against the part before them.
  // Inside a part, slash, backslash and NUL become "_", so one part can't turn into several
  // folders. If nothing is left the result is "_".
  const PathCase cases[] = {
      {{"a", "b.txt"}, "a/b.txt"},
      {{"..", "..", "etc", "passwd"}, "etc/passwd"},
      {{".", "", "x"}, "x"},
      {{".."}, "_"},
      {{}, "_"},
      {{"/etc/passwd"}, "_etc_passwd"},
      {{"..\\..\\windows", "system32"}, ".._.._windows/system32"},
      {{"a/../../b"}, "a_.._.._b"},
      {{std::string("nul\0byte", 8)}, "nul_byte"},
      {{"...", "..."}, ".../..."},
  };
  for (const PathCase& c : cases) EXPECT_EQ(safe_relative_path(c.parts), c.safe);
  EXPECT_EQ(safe_path_parts({"..", "a", "/b"}), (std::vector<std::string>{"a", "_b"}));
}

TEST(TorrentInfo, FilePathsAreDistinctAndTheSameEveryTime) {
  using Paths = std::vector<std::vector<std::string>>;
  const std::string longName = std::string(300, 'n') + ".mkv";
  const Paths paths = {{"a.bin"},      {"a.bin"},           {"a.bin"},  {"x"},          {"x", "y.bin"},
                       {"x", "z.bin"}, {"x (1)", "w.bin"},  {"d", "f"}, {"d"},          {"..", "a.bin"},
                       {longName},     {"q", longName},     {"q", longName}};
  // A name can't be both file and folder: the file "x" comes first, so the folder "x" becomes "x
  // (1)", and the listed folder "x (1)" shares it. In the other order the folder "d" keeps its
  // name and the file becomes "d (1)". Cleaning comes before numbering, so "../a.bin" is the
  // fourth "a.bin" and gets (3).
  const Paths expected = {{"a.bin"},           {"a (1).bin"},          {"a (2).bin"},
                          {"x"},               {"x (1)", "y.bin"},     {"x (1)", "z.bin"},
                          {"x (1)", "w.bin"},  {"d", "f"},            {"d (1)"},
                          {"a (3).bin"},       {fit_file_name(longName)}, {"q", fit_file_name(longName)},
                          {"q", numbered_file_name(fit_file_name(longName), 1)}};
  EXPECT_EQ(torrent_file_paths(paths), expected);
  EXPECT_EQ(torrent_file_paths(paths), torrent_file_paths(paths));
  for (const auto& parts : torrent_file_paths(paths))
    for (const std::string& part : parts) EXPECT_LE(part.size(), kMaxFileNameBytes);
  // A torrent's files give the same paths as their path lists.
  std::vector<TorrentInfoFile> files(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) files[i].path = paths[i];
  EXPECT_EQ(torrent_file_paths(files), expected);
}

// Names the stage at which a fixture must stop; Sanitised means that it passes all three and its
// paths are then cleaned.
enum class Outcome { ReaderRejects, ParserRejects, CheckRejects, Sanitised };

struct Fixture {
  const char* file;
  Outcome outcome;
};

TEST(TorrentInfo, HostileFixturesAreRejectedOrSanitised) {
  const Fixture fixtures[] = {
      {"negative_piece_length.torrent", Outcome::CheckRejects},
      {"zero_piece_length.torrent", Outcome::CheckRejects},
      {"wrong_pieces_length.torrent", Outcome::CheckRejects},
      {"too_few_pieces.torrent", Outcome::CheckRejects},
      {"negative_file_length.torrent", Outcome::CheckRejects},
      {"missing_name.torrent", Outcome::ParserRejects},
      {"dotdot_paths.torrent", Outcome::Sanitised},
      {"absolute_paths.torrent", Outcome::Sanitised},
      {"huge_nesting.torrent", Outcome::ReaderRejects},
      {"huge_string_length.torrent", Outcome::ReaderRejects},
      {"truncated.torrent", Outcome::ReaderRejects},
  };
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.file);
    const std::string path = test::sourceDir() + "/tests/data/torrents/" + f.file;
    BValue root;
    try {
      root = readTorrentFile(path);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(f.outcome, Outcome::ReaderRejects) << e.what();
      continue;
    }
    // The file was read without an exception, so a fixture meant to fail in the reader is an error
    // here.
    ASSERT_NE(f.outcome, Outcome::ReaderRejects);
    try {
      TorrentInfo info(root);
      std::string reason;
      const int checked = check_torrent_info(info, &reason);
      if (f.outcome == Outcome::CheckRejects) {
        EXPECT_EQ(checked, -1);
        EXPECT_FALSE(reason.empty());
        continue;
      }
      // A fixture that should have made the constructor throw also ends here, and fails, if no
      // exception came.
      ASSERT_EQ(f.outcome, Outcome::Sanitised);
      EXPECT_EQ(checked, 0) << reason;
      for (const TorrentInfoFile& file : info.files) {
        // The torrent name goes in front because it can hold the same bad parts as the file paths.
        std::vector<std::string> parts{info.name};
        parts.insert(parts.end(), file.path.begin(), file.path.end());
        for (const std::string& part : safe_path_parts(parts)) {
          EXPECT_FALSE(part.empty());
          EXPECT_NE(part, "..");
          EXPECT_NE(part, ".");
          EXPECT_EQ(part.find('/'), std::string::npos) << part;
        }
      }
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(f.outcome, Outcome::ParserRejects) << e.what();
    }
  }
}

TEST(TorrentInfo, CheckNamesWhatIsWrong) {
  const std::string file = "d4:infod6:lengthi40000e4:name1:n12:piece lengthi32768e6:pieces20:" +
                           std::string(20, 'p') + "ee";
  TorrentInfo info(readBytes(file));
  std::string reason;
  // 40000 bytes fill one piece of 32768 and part of a second, but 20 bytes of pieces hold only one
  // hash.
  EXPECT_EQ(check_torrent_info(info, &reason), -1);
  EXPECT_EQ(reason, "torrent of 40000 bytes in pieces of 32768 bytes needs 2 piece hashes, found 1");
}

}  // namespace
}  // namespace nimbrel
