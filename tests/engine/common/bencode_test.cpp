/*
 * Checks the bencode reader and encoder behind BValue by feeding literal byte strings through
 * operator>> and comparing the values, the exact error texts or the bytes encoded again. Most
 * tests go through read or errorOf, which build a fresh stream for each input, so reported
 * positions count from 0. The tests on stream position and on failed reads hold their own stream,
 * because they look at what a read leaves behind. No state passes from one test to another.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "engine/common/bencode.h"

namespace nimbrel {
namespace {

BValue read(const std::string& bytes) {
  std::istringstream in(bytes);
  BValue v;
  in >> v;
  return v;
}

// Catches std::runtime_error alone, so an exception of another kind escapes and fails the test.
// The "(no error)" text matches none of the expected messages, so an input accepted by mistake
// shows up as a mismatch.
std::string errorOf(const std::string& bytes) {
  try {
    read(bytes);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

struct ErrorCase {
  std::string input;
  std::string message;
};

TEST(Bencode, ReaderErrorsNameTheirPosition) {
  const std::string end = "encountered unexpected end of input";
  // A position is the offset of the first byte of the value at fault, not of the byte that broke
  // it. In "l3:abci5x" the list opens at 0, the string fills 1 to 5 and the integer starts at 6,
  // so 6 is reported although the 'x' stands at 8.
  const ErrorCase cases[] = {
      {"i7x", "integer starting at position 0 has invalid ending delimiter 'x'"},
      {"ie", "integer starting at position 0 is invalid"},
      {"i-e", "integer starting at position 0 is invalid"},
      {"i9223372036854775808e", "integer starting at position 0 is invalid"},
      {"li1ei99999999999999999999ee", "integer starting at position 4 is invalid"},
      {"l3:abci5x", "integer starting at position 6 has invalid ending delimiter 'x'"},
      {"4-spam", "string starting at position 0 has invalid delimiter '-'"},
      {"l1:a2xab", "string starting at position 4 has invalid delimiter 'x'"},
      {"l99999999999999999999:a", "string starting at position 1 has invalid length"},
      {"li1ex", "unknown beginning delimiter 'x' at position 4"},
      {"d1:a-e", "unknown beginning delimiter '-' at position 4"},
      {"di1ei2ee", "dictionary starting at position 0 contains a key that is not a string"},
      {"ld1:ai1eli1ei2eei3eee", "dictionary starting at position 1 contains a key that is not a string"},
      {"4:spa", end},
      {"l", end},
      {"", end},
      {"i12", end},
      {"d1:a", end},
      {"3", end},
      {"100000:short", end},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(errorOf(c.input), c.message) << "input: " << c.input;
}

TEST(Bencode, LimitsRejectHostileInputAsMalformed) {
  // With the limit at 256 this opens 257 lists at offsets 0 to 256, and the last one, at 256, is
  // refused. The second string opens exactly 256 and must still be read.
  std::string deep(BValue::kMaxDepth + 1, 'l');
  deep += std::string(BValue::kMaxDepth + 1, 'e');
  EXPECT_EQ(errorOf(deep), "list starting at position 256 is nested deeper than 256 levels");

  std::string deepest(BValue::kMaxDepth, 'l');
  deepest += std::string(BValue::kMaxDepth, 'e');
  EXPECT_EQ(read(deepest).type, BValue::List);

  std::string dicts;
  // Each "d1:a" is 4 bytes and the loop runs 257 times, so the first dictionary too deep starts at
  // 256 * 4 = 1024.
  for (int i = 0; i <= BValue::kMaxDepth; ++i) dicts += "d1:a";
  EXPECT_EQ(errorOf(dicts), "dictionary starting at position 1024 is nested deeper than 256 levels");

  // 4294967296 is 2 to the 32nd, which would become 0 if the length were cut to 32 bits. The
  // length 134217728 further down equals the limit, so it passes the limit check and fails only
  // for want of bytes.
  EXPECT_EQ(errorOf("4294967296:x"),
            "string starting at position 0 has length 4294967296, more than the limit of 134217728 bytes");
  // A length far beyond the input ends at the input's end without reserving it.
  EXPECT_EQ(errorOf("134217728:abc"), "encountered unexpected end of input");
}

TEST(Bencode, FailedReadLeavesTheValueUnchanged) {
  BValue v = BValue::fromInteger(5);
  // The element i1e is complete before the input ends, so the reader has already built part of a
  // list when it throws. None of that may reach v.
  std::istringstream in("li1e");
  EXPECT_THROW(in >> v, std::runtime_error);
  EXPECT_EQ(v.type, BValue::Integer);
  EXPECT_EQ(v.integer, 5);
}

TEST(Bencode, PositionsCountFromTheStreamPosition) {
  // The first value takes 3 bytes, so the second read starts at offset 3 of the same stream and
  // must report that, not 0.
  std::istringstream in("i1ei7x");
  BValue first;
  in >> first;
  BValue second;
  try {
    in >> second;
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "integer starting at position 3 has invalid ending delimiter 'x'");
  }
}

TEST(Bencode, ReadsOneValueAndLeavesTheRest) {
  std::istringstream in("i1ei2e");
  BValue v;
  in >> v;
  EXPECT_EQ(v.getInteger(), 1);
  std::string rest;
  in >> rest;
  EXPECT_EQ(rest, "i2e");
}

struct IntegerCase {
  std::string input;
  int64_t value;
};

TEST(Bencode, IntegersAreReadLeniently) {
  // The last two rows are the ends of the int64_t range; one step above the upper end is among the
  // rejected inputs of the error test.
  const IntegerCase cases[] = {
      {"i-42e", -42},
      {"i 7e", 7},
      {"i\n\t 7e", 7},
      {"i+7e", 7},
      {"i007e", 7},
      {"i-0e", 0},
      {"i0e", 0},
      {"i9223372036854775807e", INT64_MAX},
      {"i-9223372036854775808e", INT64_MIN},
  };
  for (const IntegerCase& c : cases) {
    BValue v = read(c.input);
    EXPECT_EQ(v.type, BValue::Integer) << c.input;
    EXPECT_EQ(v.integer, c.value) << c.input;
  }
  // Leading zeros in a string length are accepted too.
  EXPECT_EQ(read("004:spam").getString(), "spam");
}

TEST(Bencode, EveryKindRoundTrips) {
  // The string with a NUL is given its length, 2 bytes of prefix and 5 of content, because a plain
  // literal would stop at the NUL. All inputs are already in the encoder's own form, with sorted
  // keys and no spare zeros or signs; otherwise the bytes could not come back equal.
  const std::string inputs[] = {
      "0:",
      "4:spam",
      std::string("5:a\0b\xff\n", 7),
      "i0e",
      "i-42e",
      "i9223372036854775807e",
      "le",
      "li1e4:spamlee",
      "de",
      "d3:cow3:moo4:spam4:eggse",
      "d4:listli1ed1:xleee1:zi-1ee",
      // Lists inside lists, first met at each depth after elements of the outer one.
      "l1:al1:bl1:ci2eel1:dee1:ee",
      "ld1:xl1:yl1:zeeel1:ae4:lastllleeee",
  };
  for (const std::string& input : inputs) {
    std::string bytes = input;
    EXPECT_EQ(read(bytes).encode(), bytes);
  }
}

TEST(Bencode, DecodedDictionaryHoldsItsEntries) {
  BValue v = read("d3:cow3:moo4:spam4:eggse");
  ASSERT_EQ(v.type, BValue::Dictionary);
  ASSERT_EQ(v.getDict().size(), 2u);
  EXPECT_EQ(v.getDict().at("cow").getString(), "moo");
  EXPECT_EQ(v.getDict().at("spam").getString(), "eggs");
  EXPECT_FALSE(v.raw);
}

TEST(Bencode, EncoderWritesKeysInByteOrder) {
  // Keys compare as unsigned bytes: "A" (0x41), "a", "aa", "b", then 0xff. With signed characters
  // the 0xff key would sort first.
  BValue v = read("d1:b1:x1:a1:y2:\xff\x01i1e1:Ai2e2:aai3ee");
  EXPECT_EQ(v.encode(), "d1:Ai2e1:a1:y2:aai3e1:b1:x2:\xff\x01i1ee");

  BDict built;
  built["zeta"] = BValue::fromInteger(1);
  built["alpha"] = BValue::fromList({BValue::fromString("x"), BValue::fromInteger(-3)});
  EXPECT_EQ(BValue::fromDict(built).encode(), "d5:alphal1:xi-3ee4:zetai1ee");
}

TEST(Bencode, FirstOfDuplicateKeysWins) {
  BValue v = read("d1:ai1e1:ai2ee");
  ASSERT_EQ(v.getDict().size(), 1u);
  EXPECT_EQ(v.getDict().at("a").getInteger(), 1);
  EXPECT_EQ(v.encode(), "d1:ai1ee");
}

TEST(Bencode, TypedReadsOfAnotherTypeAreEmpty) {
  BValue integer = BValue::fromInteger(3);
  BValue string = BValue::fromString("abc");
  BValue list = BValue::fromList({integer});
  EXPECT_EQ(integer.getString(), "");
  EXPECT_EQ(string.getInteger(), 0);
  EXPECT_TRUE(list.getDict().empty());
  EXPECT_TRUE(string.getList().empty());
  EXPECT_EQ(BValue().getString(), "");
}

TEST(Bencode, CopiesShareTheirParts) {
  BValue a = read("l1:xe");
  BValue b = a;
  // The push goes through b's list pointer, yet a sees two elements, since copying a BValue copies
  // the pointer and not the list.
  b.list->push_back(BValue::fromInteger(1));
  EXPECT_EQ(a.getList().size(), 2u);
}

TEST(Bencode, ParseReadsText) {
  EXPECT_EQ(BValue::parse("li1ee").getList().size(), 1u);
  EXPECT_THROW(BValue::parse("x"), std::runtime_error);
}

TEST(Bencode, KeepsTheRawBytesOfTheTopLevelInfoValue) {
  // The keys are out of order and the integer is written +01, so encoding the parsed value gives
  // other bytes. Only a kept copy of the input can equal this string. The later "info" with i5e is
  // a duplicate and must not replace it.
  const std::string info = "d4:name1:b1:ai+01ee";
  BValue root = read("d1:xd4:infoi1ee4:info" + info + "4:infoi5ee");
  const BValue& kept = root.getDict().at("info");
  ASSERT_TRUE(kept.raw);
  EXPECT_EQ(*kept.raw, info);
  EXPECT_NE(kept.encode(), info);
  // Only the outermost dictionary's "info" keeps its bytes.
  EXPECT_FALSE(root.getDict().at("x").getDict().at("info").raw);
}

}  // namespace
}  // namespace nimbrel
