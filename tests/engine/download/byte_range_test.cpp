/*
 * Runs parseByteRange() over a table of Range header values and sizes, and checks the kind and the
 * first and last byte it returns. A missing header, or one it does not take as a single range,
 * yields the whole content, while a readable range with no byte inside the content is
 * unsatisfiable.
 */
#include "engine/download/byte_range.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

struct Case {
  const char* header;
  uint64_t total;
  ByteRange::Kind kind;
  uint64_t start;
  // Inclusive, so the whole of 1000 bytes ends at 999.
  uint64_t end;
};

// A suffix counts back from the end: -300 of 1000 starts at 1000 - 300 = 700, and -5000 is cut to
// start at 0. Numbers too large for 64 bits count as past the end instead of wrapping: as an end
// they are cut to 999, as a start they are unsatisfiable.
TEST(ByteRange, ReadsTheSingleRangeForms) {
  const Case cases[] = {
      {nullptr, 1000, ByteRange::WHOLE, 0, 999},
      {"", 1000, ByteRange::WHOLE, 0, 999},
      {"bytes=0-", 1000, ByteRange::PARTIAL, 0, 999},
      {"bytes=999-", 1000, ByteRange::PARTIAL, 999, 999},
      {"bytes=999-999", 1000, ByteRange::PARTIAL, 999, 999},
      {"bytes=0-0", 1000, ByteRange::PARTIAL, 0, 0},
      {"bytes=0-0", 1, ByteRange::PARTIAL, 0, 0},
      {"bytes=10-19", 1000, ByteRange::PARTIAL, 10, 19},
      {"bytes=10-5000", 1000, ByteRange::PARTIAL, 10, 999},
      {"bytes=10-99999999999999999999999", 1000, ByteRange::PARTIAL, 10, 999},
      {"bytes=-1", 1000, ByteRange::PARTIAL, 999, 999},
      {"bytes=-300", 1000, ByteRange::PARTIAL, 700, 999},
      {"bytes=-1000", 1000, ByteRange::PARTIAL, 0, 999},
      {"bytes=-5000", 1000, ByteRange::PARTIAL, 0, 999},
      {" bytes= 5-6 ", 1000, ByteRange::PARTIAL, 5, 6},
      {"bytes=1000-", 1000, ByteRange::UNSATISFIABLE, 0, 0},
      {"bytes=1000-2000", 1000, ByteRange::UNSATISFIABLE, 0, 0},
      {"bytes=99999999999999999999999-", 1000, ByteRange::UNSATISFIABLE, 0, 0},
      {"bytes=-0", 1000, ByteRange::UNSATISFIABLE, 0, 0},
      {"bytes=20-10", 1000, ByteRange::WHOLE, 0, 999},
      {"bytes=-", 1000, ByteRange::WHOLE, 0, 999},
      {"bytes=", 1000, ByteRange::WHOLE, 0, 999},
      {"bytes=5", 1000, ByteRange::WHOLE, 0, 999},
      {"bytes=0-1,5-6", 1000, ByteRange::WHOLE, 0, 999},
      {"bytes=a-b", 1000, ByteRange::WHOLE, 0, 999},
      {"bytes=+5-6", 1000, ByteRange::WHOLE, 0, 999},
      {"bytes=--5", 1000, ByteRange::WHOLE, 0, 999},
      {"items=0-1", 1000, ByteRange::WHOLE, 0, 999},
      {"Bytes=0-1", 1000, ByteRange::WHOLE, 0, 999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(none)");
    ByteRange range = parseByteRange(c.header, c.total);
    EXPECT_EQ(range.kind, c.kind);
    // An unsatisfiable range has no bytes to name, so the zeros in those rows are not compared.
    if (c.kind == ByteRange::UNSATISFIABLE) continue;
    EXPECT_EQ(range.start, c.start);
    EXPECT_EQ(range.end, c.end);
  }
}

}  // namespace
}  // namespace nimbrel
