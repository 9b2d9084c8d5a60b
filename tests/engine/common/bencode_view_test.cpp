/*
 * Reads the same bytes through BValue and through BencodeView and requires equal outcomes, using
 * the tree reader as the reference. Each reading is turned into text: the value, where it ended,
 * and the TorrentInfo built from it or the error thrown. expectSameReading compares those texts
 * and also checks read_torrent_info over a stream. Inputs come from a handmade list, the fuzz
 * corpus and seeded random damage to that list. The two describe functions for values must print
 * alike, or the comparison would report differences that the readers do not have.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/common/bencode_view.h"
#include "engine/common/torrent_info.h"
#include "tests/support/test_support.h"

// The flat view must read every input as the BValue reader does: the same
// values, the same end of the value, the same errors, and a TorrentInfo equal
// field by field. Each input below is read both ways and the outcomes compared.

namespace nimbrel {
namespace {

// The prefix counts bytes, so bstr("name") gives 4:name and binary content is measured correctly.
std::string bstr(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// A printable form of bytes, so that outcomes compare as text.
std::string printable(std::string_view bytes) {
  std::string out = "\"";
  // The bytes are taken as unsigned, so that c >> 4 stays within 0 to 15 as an index; a negative
  // char would reach outside the digits. A newline comes out as \x0a.
  for (unsigned char c : bytes) {
    // Quotes and backslashes are escaped as well, so a literal \x0a in the input cannot look like
    // an escaped newline and two different strings cannot print alike.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      static const char kDigits[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xF]);
    }
  }
  return out + "\"";
}

// Both forms print dictionaries in key order with the first of duplicate keys.
std::string describe(const BValue& v) {
  switch (v.type) {
    case BValue::String:
      return printable(v.getString());
    case BValue::Integer:
      return std::to_string(v.getInteger());
    case BValue::List: {
      std::string out = "[";
      for (const BValue& element : v.getList()) out += describe(element) + ",";
      return out + "]";
    }
    default: {
      std::string out = "{";
      for (const auto& [key, value] : v.getDict()) out += printable(key) + ":" + describe(value) + ",";
      return out + "}";
    }
  }
}

// Must give the same text as the BValue form above, down to the comma after each element, because
// the results are compared as strings.
std::string describe(const BencodeView::Value& v) {
  switch (v.type()) {
    case BValue::String:
      return printable(v.getString());
    case BValue::Integer:
      return std::to_string(v.getInteger());
    case BValue::List: {
      std::string out = "[";
      size_t count = 0;
      for (BencodeView::Value element : v) {
        out += describe(element) + ",";
        ++count;
      }
      // Walking the list and asking for its size are separate ways to count the elements, and they
      // have to agree.
      EXPECT_EQ(count, v.size());
      return out + "]";
    }
    default: {
      // The view gives entries in the order of the input, duplicates included. The set sorts the
      // keys and drops repeats, which matches how the tree form prints its dictionary.
      std::set<std::string> keys;
      // Iterating a dictionary gives key, value, key, value, so the body steps over the value and
      // the loop header moves on to the next key.
      for (auto it = v.begin(); it != v.end(); ++it) {
        keys.insert(std::string((*it).getString()));
        ++it;
      }
      std::string out = "{";
      // The value is looked up again by key rather than taken from the walk, so that find is
      // tested and has to return the first of duplicate keys.
      for (const std::string& key : keys) out += printable(key) + ":" + describe(v.find(key)) + ",";
      return out + "}";
    }
  }
}

// Byte strings go through printable, so a NUL, a bad encoding or an empty part remains visible. A
// field left out here would not be compared by any test in this group.
std::string describe(const TorrentInfo& info) {
  std::ostringstream out;
  out << "announce " << printable(info.announce) << "\ntiers";
  for (const std::string& url : info.announceList) out << ' ' << printable(url);
  out << "\ncreation " << info.creationDate << "\ncomment " << printable(info.comment) << "\ncreated by "
      << printable(info.createdBy) << "\nencoding " << printable(info.encoding) << "\nname " << printable(info.name)
      << "\nhash " << info.infoHash << "\npiece length " << info.pieceLength << "\npieces";
  for (const std::string& piece : info.pieces) out << ' ' << printable(piece);
  out << "\nprivate " << info.isPrivate << "\nsource " << printable(info.source) << "\ntotal " << info.totalLength;
  for (const TorrentInfoFile& file : info.files) {
    out << "\nfile " << file.index << ' ' << file.length;
    for (const std::string& part : file.path) out << ' ' << printable(part);
  }
  return out.str();
}

// What reading bytes gives, as text: the value and where it ended, then the
// TorrentInfo built from it or the exception it threw.
struct Outcome {
  std::string value;
  // Stays empty when the value itself could not be read. expectSameReading relies on this to tell
  // a failed read from a failed TorrentInfo.
  std::string info;
};

Outcome readWithTree(const std::string& bytes) {
  Outcome outcome;
  std::istringstream in(bytes);
  BValue root;
  try {
    in >> root;
  } catch (const std::runtime_error& error) {
    outcome.value = std::string("error: ") + error.what();
    return outcome;
  }
  // The end position is part of the outcome, so bytes after the value must be left alone. tellg
  // gives -1 once a stream has failed or hit its end, so the reader must stop at the last byte of
  // the value without trying to read beyond it.
  outcome.value = describe(root) + " ending at " + std::to_string(static_cast<long long>(in.tellg()));
  // A missing key surfaces as std::out_of_range, which is a logic_error and not a runtime_error.
  // It gets its own handler and prefix, and the value already described is kept.
  try {
    outcome.info = describe(TorrentInfo(root));
  } catch (const std::out_of_range& error) {
    outcome.info = std::string("out_of_range: ") + error.what();
  }
  return outcome;
}

Outcome readWithView(const std::string& bytes) {
  Outcome outcome;
  try {
    BencodeView view(bytes);
    // view.size() is set against the stream position of the tree reader, so it has to be the
    // length of the value read and not of the whole input. The input with "trailing bytes" tells
    // the two apart.
    outcome.value = describe(view.root()) + " ending at " + std::to_string(view.size());
    // The inner try keeps the described value when only the TorrentInfo fails. The outer one
    // catches malformed input, which the constructor of the view reports.
    try {
      outcome.info = describe(TorrentInfo(view));
    } catch (const std::out_of_range& error) {
      outcome.info = std::string("out_of_range: ") + error.what();
    }
  } catch (const std::runtime_error& error) {
    outcome.value = std::string("error: ") + error.what();
  }
  return outcome;
}

// read_torrent_info over a stream of bytes: the TorrentInfo or the exception.
std::string readFromStream(const std::string& bytes) {
  std::istringstream in(bytes);
  try {
    return describe(*read_torrent_info(in));
  } catch (const std::out_of_range& error) {
    return std::string("out_of_range: ") + error.what();
  } catch (const std::runtime_error& error) {
    return std::string("error: ") + error.what();
  }
}

void expectSameReading(const std::string& bytes) {
  const Outcome tree = readWithTree(bytes);
  const Outcome view = readWithView(bytes);
  EXPECT_EQ(view.value, tree.value) << "input: " << printable(bytes);
  EXPECT_EQ(view.info, tree.info) << "input: " << printable(bytes);
  // A described TorrentInfo is never empty, as its text starts with "announce", and a caught
  // out_of_range has a prefix too. An empty tree.info therefore means the read failed, and the
  // stream reader must then report the text held in tree.value.
  EXPECT_EQ(readFromStream(bytes), tree.info.empty() ? tree.value : tree.info) << "input: " << printable(bytes);
}

// Gives a key and its dictionary but no enclosing one, so it has to be placed between "d" and "e".
// Several can be joined to make duplicate "info" keys.
std::string info(const std::string& entries) { return "4:info" + std::string("d") + entries + "e"; }

// 20 bytes is the size of one SHA-1 digest, so this stands for a single piece.
const std::string kPieces = bstr(std::string(20, 'h'));
const std::string kSingle = info(bstr("name") + bstr("a.bin") + bstr("piece length") + "i16384e" + bstr("pieces") +
                                 kPieces + bstr("length") + "i100e");
// The second file entry gives its path before its length, so a reader that expects a fixed key
// order would fail on it.
const std::string kMulti =
    info(bstr("files") + "l" + "d" + bstr("length") + "i3e" + bstr("path") + "l" + bstr("x") + bstr("y.bin") + "e" +
         "e" + "d" + bstr("path") + "l" + bstr("z") + "e" + bstr("length") + "i5e" + "e" + "e" + bstr("name") +
         bstr("top") + bstr("piece length") + "i16384e" + bstr("pieces") + kPieces);

// Inputs where the two readers could part: leniency, duplicates, wrong types,
// missing keys, limits and malformed bytes.
std::vector<std::string> trickyInputs() {
  const std::string gb2312Name = "\xC4\xE3\xBA\xC3";  // not UTF-8
  // The first four entries must remain readable metainfo, because the damage test picks them by
  // index for about two thirds of its rounds. Some numbers are chosen to expose a cut to 32 bits:
  // 4294967297 is 2 to the 32nd plus 1, and 4294983680 is 2 to the 32nd plus 16384, which would
  // pass for an ordinary piece length. The 45 bytes of pieces make two whole digests and 5 bytes
  // over.
  std::vector<std::string> inputs = {
      "d" + kSingle + "e",
      "d" + kMulti + "e",
      "d" + kSingle + "e" + "trailing bytes",
      // Keys out of order, and tiers of every shape.
      "d" + kMulti + bstr("announce") + bstr("http://a/") + bstr("announce-list") + "l" + "l" + bstr("u1") +
          bstr("u2") + "e" + "le" + bstr("plain") + "i7e" + "l" + "i5e" + "e" + "d" + bstr("k") + bstr("v") + "e" +
          "e" + bstr("comment") + bstr("c") + bstr("created by") + bstr("me") + bstr("encoding") + bstr("UTF-8") +
          bstr("creation date") + "i4294967297e" + "e",
      "d" + bstr("announce-list") + bstr("not a list") + kSingle + "e",
      "d" + bstr("announce-list") + "d" + bstr("a") + bstr("b") + "e" + kSingle + "e",
      // The first of duplicate keys wins, and the first "info" is the one hashed.
      "d" + kSingle + kMulti + "e",
      "d" + kMulti + kSingle + bstr("announce") + bstr("one") + bstr("announce") + bstr("two") + "e",
      "d" + info(bstr("name") + bstr("first") + bstr("name") + bstr("second") + bstr("piece length") + "i1e" +
                 bstr("pieces") + "0:" + bstr("length") + "i1e" + bstr("length") + "i2e") +
          "e",
      "d" + info(bstr("files") + "l" + "d" + bstr("length") + "i1e" + bstr("length") + "i9e" + bstr("path") + "l" +
                 bstr("p") + "e" + bstr("path") + "l" + bstr("q") + "e" + "e" + "e" + bstr("name") + bstr("n") +
                 bstr("piece length") + "i1e" + bstr("pieces") + "0:") +
          "e",
      // Lenient numbers: leading zeros, '+', whitespace, negative values.
      "d" + info("0004:name" + bstr("n") + bstr("piece length") + "i+0016384e" + bstr("pieces") + kPieces +
                 bstr("length") + "i \t\n\v\f\r-12e" + bstr("private") + "i0001e") +
          "e",
      "d" + info(bstr("name") + bstr("n") + bstr("piece length") + "i-0e" + bstr("pieces") + bstr("0123456789") +
                 bstr("length") + "i9223372036854775807e" + bstr("private") + bstr("1")) +
          "e",
      "d" + info(bstr("name") + bstr("n") + bstr("piece length") + "i4294983680e" + bstr("pieces") +
                 bstr(std::string(45, 'p')) + bstr("length") + "i-9223372036854775808e" + bstr("private") + "i2e" +
                 bstr("source") + bstr("src")) +
          "e",
      // The total wraps as unsigned 64-bit arithmetic does.
      "d" + info(bstr("files") + "l" + "d" + bstr("length") + "i9223372036854775807e" + bstr("path") + "l" +
                 bstr("a") + "e" + "e" + "d" + bstr("length") + "i9223372036854775807e" + bstr("path") + "l" +
                 bstr("b") + "e" + "e" + "e" + bstr("name") + bstr("n") + bstr("piece length") + "i1e" +
                 bstr("pieces") + "0:") +
          "e",
      // Names: GB2312 converted, a NUL inside, empty parts, paths that leave.
      "d" + info(bstr("name") + bstr(gb2312Name) + bstr("piece length") + "i1e" + bstr("pieces") + "0:" +
                 bstr("files") + "l" + "d" + bstr("length") + "i1e" + bstr("path") + "l" + bstr(gb2312Name) +
                 bstr(std::string("a\0b", 3)) + "0:" + bstr("..") + "e" + "e" + "e") +
          "e",
      // Values of the wrong type read as empty or 0.
      "d" + bstr("announce") + "i1e" + bstr("comment") + "le" + bstr("creation date") + bstr("x") +
          info(bstr("name") + "i5e" + bstr("piece length") + bstr("big") + bstr("pieces") + "le" + bstr("length") +
               "de" + bstr("source") + "i1e") +
          "e",
      "d" + info(bstr("files") + bstr("not a list") + bstr("name") + bstr("n") + bstr("piece length") + "i1e" +
                 bstr("pieces") + "0:") +
          "e",
      "d" + info(bstr("files") + "d" + bstr("length") + "i1e" + "e" + bstr("name") + bstr("n") +
                 bstr("piece length") + "i1e" + bstr("pieces") + "0:") +
          "e",
      "d" + info(bstr("files") + "l" + "d" + bstr("length") + "i1e" + bstr("path") + bstr("flat") + "e" + "e" +
                 bstr("name") + bstr("n") + bstr("piece length") + "i1e" + bstr("pieces") + "0:") +
          "e",
      "d" + info(bstr("files") + "le" + bstr("name") + bstr("n") + bstr("piece length") + "i1e" + bstr("pieces") +
                 "0:") +
          "e",
      // Missing keys and values that are not dictionaries.
      "d" + info(bstr("files") + "l" + bstr("entry") + "e" + bstr("name") + bstr("n") + bstr("piece length") +
                 "i1e" + bstr("pieces") + "0:") +
          "e",
      "d" + info(bstr("files") + "l" + "d" + bstr("path") + "le" + "e" + "e" + bstr("name") + bstr("n") +
                 bstr("piece length") + "i1e" + bstr("pieces") + "0:") +
          "e",
      "d" + info(bstr("name") + bstr("n") + bstr("piece length") + "i1e" + bstr("pieces") + "0:") + "e",
      "d" + info(bstr("name") + bstr("n") + bstr("pieces") + "0:" + bstr("length") + "i1e") + "e",
      "d" + info(bstr("name") + bstr("n") + bstr("piece length") + "i1e" + bstr("length") + "i1e") + "e",
      "d" + info(bstr("piece length") + "i1e" + bstr("pieces") + "0:" + bstr("length") + "i1e") + "e",
      "d" + bstr("info") + bstr("a string") + "e",
      "d" + bstr("info") + "i3e" + "e",
      "d" + bstr("info") + "l" + kSingle + "e" + "e",
      "d" + bstr("nested") + "d" + kSingle + "e" + "e",
      "de",
      "l" + kSingle + "e",
      bstr("info"),
      "i42e",
      "le",
      // Malformed input, and input that ends inside a value.
      "",
      "x",
      "d" + kSingle,
      "d" + kSingle + "i1ee",
      "d" + info(bstr("name") + bstr("n") + bstr("piece length") + "i1x") + "e",
      "d" + info(bstr("name") + bstr("n") + bstr("piece length") + "i99999999999999999999e") + "e",
      "d" + info(bstr("name") + "4-spam") + "e",
      "d" + info(bstr("name") + "100000:short") + "e",
      "d" + info(bstr("name") + "4294967296:x") + "e",
      "d" + info(bstr("name") + "i+e") + "e",
      "d" + info(bstr("name") + "i e") + "e",
      "d" + info(bstr("name") + "i-e") + "e",
      "d" + info(bstr("name") + "ie") + "e",
      "d" + info(bstr("name") + "i1") + "e",
      "d" + info(bstr("name") + " 1:a") + "e",
      "d" + info(bstr("name") + "+1:a") + "e",
      "l1:ai1e",
      "ld1:ai1eli1ei2eei3eee",
      "di1ei2ee",
      "3",
      "12",
      "1:",
      "i",
  };
  // Nesting at and beyond the limit, inside an info dictionary.
  const std::string deepest = std::string(BValue::kMaxDepth - 2, 'l') + std::string(BValue::kMaxDepth - 2, 'e');
  // The outer dictionary and "info" already use two levels. With a limit of 256, deepest adds 254
  // lists and just fits, while deeper adds 255 and makes 257.
  const std::string deeper = std::string(BValue::kMaxDepth - 1, 'l') + std::string(BValue::kMaxDepth - 1, 'e');
  inputs.push_back("d" + info(bstr("deep") + deepest + bstr("name") + bstr("n") + bstr("piece length") + "i1e" +
                              bstr("pieces") + "0:" + bstr("length") + "i1e") +
                   "e");
  // This one needs no name or pieces, since it is refused for its depth before a TorrentInfo is
  // built.
  inputs.push_back("d" + info(bstr("deep") + deeper) + "e");
  std::string dictionaries;
  // Each dictionary is the value of key "a" in the one before. Nothing is closed, but the depth
  // limit is passed at the 257th opening, before the end of the input is reached.
  for (int i = 0; i <= BValue::kMaxDepth; ++i) dictionaries += "d1:a";
  inputs.push_back(dictionaries);
  return inputs;
}

TEST(BencodeView, ReadsTrickyInputsAsTheTreeReaderDoes) {
  for (const std::string& input : trickyInputs()) expectSameReading(input);
}

TEST(BencodeView, ReadsTheFuzzCorpusAsTheTreeReaderDoes) {
  const std::string folder = test::sourceDir() + "/tests/fuzz/corpus/bencode_fuzz";
  const std::set<std::string> names = test::folderEntries(folder);
  // Without this check a missing or empty folder would let the test pass with nothing compared.
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    const std::string bytes = test::readFile(folder + "/" + name);
    ASSERT_FALSE(bytes.empty()) << name;
    // The comparison fails inside expectSameReading, where the file is not known, so the trace
    // adds its name to the report.
    SCOPED_TRACE(name);
    expectSameReading(bytes);
  }
}

// Random damage to valid metainfo (a byte changed, dropped, doubled, or a
// stretch copied elsewhere) from a fixed seed: every result must still agree.
TEST(BencodeView, ReadsDamagedMetainfoAsTheTreeReaderDoes) {
  const std::vector<std::string> seeds = trickyInputs();
  // These are the bytes that carry meaning in bencode. Damage drawn from them tends to change
  // lengths, types and endings, where arbitrary bytes would mostly alter string content.
  const std::string alphabet = "0123456789:dilex-+ \n";
  // The generator is used directly with %, because its sequence is fixed by the standard, while
  // the library's distributions may differ between implementations. A failing round can thus be
  // repeated. Adding or removing a random() call changes all the inputs that follow.
  std::mt19937 random(20260516);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    // One round in three, on average, starts from any seed. The others take turns on the first
    // four, which are valid, so that enough results remain readable after the damage.
    std::string bytes = seeds[random() % 3 == 0 ? random() % seeds.size() : round % 4];
    const int changes = 1 + static_cast<int>(random() % 3);
    // Erasing can use up a short input, and the seeds include an empty one. The check also keeps
    // random() % bytes.size() from dividing by zero.
    for (int change = 0; change < changes && !bytes.empty(); ++change) {
      const size_t at = random() % bytes.size();
      switch (random() % 4) {
        case 0:
          bytes[at] = random() % 2 ? alphabet[random() % alphabet.size()] : static_cast<char>(random());
          break;
        case 1:
          bytes.erase(at, 1);
          break;
        case 2:
          bytes.insert(at, 1, bytes[at]);
          break;
        default: {
          const size_t from = random() % bytes.size();
          // Copies 0 to 11 bytes, fewer near the end of the input. substr makes a separate string
          // first, so inserting into the same string does not disturb the source.
          bytes.insert(at, bytes.substr(from, random() % 12));
          break;
        }
      }
    }
    const Outcome tree = readWithTree(bytes);
    const Outcome view = readWithView(bytes);
    // A fatal assertion ends the test at the first mismatch instead of reporting thousands of
    // rounds.
    ASSERT_EQ(view.value, tree.value) << "input: " << printable(bytes);
    ASSERT_EQ(view.info, tree.info) << "input: " << printable(bytes);
    // rfind with position 0 tests for a prefix only. An input counts as accepted when its value
    // was read, even if building the TorrentInfo then threw out_of_range.
    if (tree.value.rfind("error: ", 0) != 0) ++accepted;
  }
  // The damage leaves enough inputs readable for the values to be compared too.
  EXPECT_GT(accepted, 2000);
}

TEST(BencodeView, GivesTheBytesOfContainersAsTheyStood) {
  // The +01 and the 0003 are legal but not what an encoder would write, so bytes() can match only
  // by pointing at the input itself and not by encoding again.
  const std::string bytes = "d4:infod4:name2:ab1:xi+01ee1:ll0003:abcee";
  BencodeView view(bytes);
  EXPECT_EQ(view.root().find("info").bytes(), "d4:name2:ab1:xi+01ee");
  EXPECT_EQ(view.root().find("l").bytes(), "l0003:abce");
  // Only containers give their bytes; a string gives an empty view. A missing key yields a value
  // of type -1 on which find and the typed reads still work, so lookups can be chained without
  // checking each step.
  EXPECT_EQ(view.root().find("info").find("name").bytes(), "");
  EXPECT_EQ(view.root().find("missing").type(), -1);
  EXPECT_EQ(view.root().find("missing").find("x").getInteger(), 0);
}

TEST(BencodeView, RejectsWithTheTreeReadersMessage) {
  const std::string cases[] = {"l1:ai1e", "di1ei2ee", "i 12x", "100000:short"};
  for (const std::string& input : cases) {
    std::istringstream in(input);
    BValue tree;
    std::string expected;
    try {
      in >> tree;
    } catch (const std::runtime_error& error) {
      expected = error.what();
    }
    // Makes sure the tree reader did refuse the input. Otherwise an accepted case would leave an
    // empty text as the expected message.
    ASSERT_FALSE(expected.empty()) << input;
    try {
      BencodeView view(input);
      // Reached only if the constructor did not throw. The failure is not fatal, so the remaining
      // inputs are still tried.
      ADD_FAILURE() << "accepted " << input;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), expected);
    }
  }
}

}  // namespace
}  // namespace nimbrel
