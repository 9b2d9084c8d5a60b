/*
 * Tests ByteBuffer, a fixed-capacity buffer with one position shared by reads and writes and a
 * byte order chosen at construction. Writers report a lack of room by returning false, readers and
 * moves by throwing ByteBufferException, and in both cases the position must stay where it was.
 * Round trips run in both byte orders, while separate tests pin the actual bytes, since a round
 * trip alone would not notice a wrong order used on both sides. The remaining tests cover the
 * capacity limits, absolute indexes and copying.
 */
#include "engine/common/byte_buffer.h"

#include <gtest/gtest.h>

#include <functional>
#include <cstring>
#include <string>
#include <vector>

namespace nimbrel {
namespace {

// Takes the bytes before the position, so it must be called after writing and before the position
// is moved back.
std::vector<uint8_t> bytesOf(const ByteBuffer& buffer) {
  return std::vector<uint8_t>(buffer.getData(), buffer.getData() + buffer.getPosition());
}

// Only ByteBufferException is caught; anything else escapes and fails the test.
std::string messageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const ByteBufferException& error) {
    return error.what();
  }
  return "(no exception)";
}

// The parameter is the hostOrder argument of the constructor: 1 for host order, 0 for network
// order.
class ByteBufferOrder : public ::testing::TestWithParam<int> {};

TEST_P(ByteBufferOrder, EveryWriterRoundTripsThroughItsReader) {
  ByteBuffer buffer(256, GetParam());
  const uint8_t raw[5] = {9, 8, 7, 6, 5};
  // Most of the values have their top bit set or are negative, so a reader that extends the sign
  // wrongly or drops high bytes returns something else.
  ASSERT_TRUE(buffer.putUInt8(0xAB));
  ASSERT_TRUE(buffer.putUInt16(0xBEEF));
  ASSERT_TRUE(buffer.putInt16(-2));
  ASSERT_TRUE(buffer.putUInt32(0xDEADBEEFu));
  ASSERT_TRUE(buffer.putInt32(-123456789));
  ASSERT_TRUE(buffer.putUInt64(0x0123456789ABCDEFull));
  ASSERT_TRUE(buffer.putInt64(-9876543210123ll));
  ASSERT_TRUE(buffer.putBytes(raw, sizeof raw));
  ASSERT_TRUE(buffer.putFloat(3.25f));
  ASSERT_TRUE(buffer.putDouble(-1.0e300));
  const uint32_t written = buffer.getPosition();
  EXPECT_EQ(written, 1u + 2 + 2 + 4 + 4 + 8 + 8 + 5 + 4 + 8);

  // Reading starts again from 0 and must follow the order of the writes exactly, since the buffer
  // stores no types or lengths.
  buffer.setPosition(0);
  EXPECT_EQ(buffer.getUInt8(), 0xAB);
  EXPECT_EQ(buffer.getUInt16(), 0xBEEF);
  EXPECT_EQ(buffer.getInt16(), -2);
  EXPECT_EQ(buffer.getUInt32(), 0xDEADBEEFu);
  EXPECT_EQ(buffer.getInt32(), -123456789);
  EXPECT_EQ(buffer.getUInt64(), 0x0123456789ABCDEFull);
  EXPECT_EQ(buffer.getInt64(), -9876543210123ll);
  uint8_t back[5] = {};
  buffer.getBytes(back, sizeof back);
  EXPECT_EQ(memcmp(back, raw, sizeof raw), 0);
  // Exact comparison is right here, because the bits are stored and fetched without any
  // arithmetic.
  EXPECT_EQ(buffer.getFloat(), 3.25f);
  EXPECT_EQ(buffer.getDouble(), -1.0e300);
  EXPECT_EQ(buffer.getPosition(), written);
}

TEST_P(ByteBufferOrder, AbsoluteIndexReadsAndWritesThereAndMovesThePosition) {
  ByteBuffer buffer(16, GetParam());
  // The index replaces the current position: 4 bytes written at 8 leave it at 12. Reading at index
  // 0 afterwards brings it back to 1, so an absolute access is not a side trip that restores the
  // old position.
  ASSERT_TRUE(buffer.putUInt32(0x11223344u, 8));
  EXPECT_EQ(buffer.getPosition(), 12u);
  EXPECT_EQ(buffer.getUInt32(8), 0x11223344u);
  // Byte 0 was not written, so this also shows that new storage starts out as zeros.
  EXPECT_EQ(buffer.getUInt8(0), 0);
  EXPECT_EQ(buffer.getPosition(), 1u);
}

INSTANTIATE_TEST_SUITE_P(HostAndNetwork, ByteBufferOrder, ::testing::Values(1, 0));

TEST(ByteBuffer, MultiByteValuesAreLittleEndianInHostOrderAndBigEndianInNetworkOrder) {
  struct Case {
    int hostOrder;
    std::vector<uint8_t> expected32;
    std::vector<uint8_t> expected64;
  } cases[] = {
      {1, {4, 3, 2, 1}, {8, 7, 6, 5, 4, 3, 2, 1}},
      {0, {1, 2, 3, 4}, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    ByteBuffer four(4, c.hostOrder), eight(8, c.hostOrder);
    ASSERT_TRUE(four.putUInt32(0x01020304u));
    ASSERT_TRUE(eight.putUInt64(0x0102030405060708ull));
    EXPECT_EQ(bytesOf(four), c.expected32) << "hostOrder " << c.hostOrder;
    EXPECT_EQ(bytesOf(eight), c.expected64) << "hostOrder " << c.hostOrder;
  }
}

TEST(ByteBuffer, NegativeSixteenBitValueStoresItsBits) {
  ByteBuffer buffer(2, 1);
  ASSERT_TRUE(buffer.putInt16(-2));
  // -2 is 0xFFFE in 16 bits, and host order puts the low byte first. Read back unsigned, the same
  // bits are 65534.
  EXPECT_EQ(bytesOf(buffer), (std::vector<uint8_t>{0xFE, 0xFF}));
  buffer.setPosition(0);
  EXPECT_EQ(buffer.getUInt16(), 65534);
}

TEST(ByteBuffer, RawSixteenBitPutKeepsMemoryOrderInEitherMode) {
  ByteBuffer network(2, 0);
  // The buffer is in network order, where an ordinary put would store 01 02. The raw put copies
  // the value as it lies in memory, so the expected 02 01 holds on a little-endian machine.
  ASSERT_TRUE(network.putUInt16Raw(0x0102));
  EXPECT_EQ(bytesOf(network), (std::vector<uint8_t>{0x02, 0x01}));
}

TEST(ByteBuffer, PutEndingAtCapacitySucceedsAndTheNextOfAnyWidthFails) {
  const uint8_t byte = 1;
  for (int width : {1, 2, 4, 8}) {
    ByteBuffer buffer(8, 1);
    // Fills the buffer to its last byte, which must still succeed; from here even one more byte is
    // too much.
    ASSERT_TRUE(buffer.putUInt64(7));
    EXPECT_EQ(buffer.getPosition(), 8u);
    bool put = false;
    switch (width) {
      case 1: put = buffer.putUInt8(1); break;
      case 2: put = buffer.putUInt16(1); break;
      case 4: put = buffer.putUInt32(1); break;
      default: put = buffer.putUInt64(1); break;
    }
    EXPECT_FALSE(put) << width;
    EXPECT_FALSE(buffer.putBytes(&byte, 1));
    EXPECT_FALSE(buffer.putFloat(1));
    EXPECT_FALSE(buffer.putDouble(1));
    EXPECT_EQ(buffer.getPosition(), 8u);
  }
}

TEST(ByteBuffer, FailedPutWritesNothing) {
  ByteBuffer buffer(6, 1);
  // Leaves 3 bytes for a 4-byte value. A put that checked the room only as it went along would
  // leave some 0xFF bytes behind.
  buffer.setPosition(3);
  EXPECT_FALSE(buffer.putUInt32(0xFFFFFFFFu));
  EXPECT_EQ(buffer.getPosition(), 3u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(buffer.getData()[i], 0) << i;
}

TEST(ByteBuffer, ReadsPastTheEndThrowTheirMessagesAndKeepThePosition) {
  const char* kShort = "Not enough data to read";
  struct Case {
    const char* name;
    // Each position leaves too little for its read: at 4 one byte is left for two, at 2 three are
    // left for four, and at 0 five are left for eight. For rewind the limit is the start, with 3
    // steps back asked from 2.
    uint32_t position;  // in a buffer of 5 bytes
    std::function<void(ByteBuffer&)> read;
    const char* message;
  } cases[] = {
      {"getUInt8", 5, [](ByteBuffer& b) { b.getUInt8(); }, kShort},
      {"getUInt16", 4, [](ByteBuffer& b) { b.getUInt16(); }, kShort},
      {"getInt16", 4, [](ByteBuffer& b) { b.getInt16(); }, kShort},
      {"getUInt32", 2, [](ByteBuffer& b) { b.getUInt32(); }, kShort},
      {"getInt32", 2, [](ByteBuffer& b) { b.getInt32(); }, kShort},
      {"getUInt64", 0, [](ByteBuffer& b) { b.getUInt64(); }, kShort},
      {"getInt64", 0, [](ByteBuffer& b) { b.getInt64(); }, kShort},
      {"getBytes", 2, [](ByteBuffer& b) { uint8_t d[4]; b.getBytes(d, 4); }, kShort},
      {"getFloat", 2, [](ByteBuffer& b) { b.getFloat(); }, "Cannot get a float from current position"},
      {"getDouble", 0, [](ByteBuffer& b) { b.getDouble(); }, "Cannot get a double from current position"},
      {"skip", 2, [](ByteBuffer& b) { b.skip(4); }, "Overflow error"},
      {"rewind", 2, [](ByteBuffer& b) { b.rewind(3); }, "Underflow error"},
  };
  for (const auto& c : cases) {
    ByteBuffer buffer(5, 1);
    buffer.setPosition(c.position);
    EXPECT_EQ(messageOf([&] { c.read(buffer); }), c.message) << c.name;
    // The position must be unchanged after the throw, so a caller can catch the error and go on
    // from the same place.
    EXPECT_EQ(buffer.getPosition(), c.position) << c.name;
  }
}

TEST(ByteBuffer, GetUInt32WithThreeBytesLeftThrows) {
  ByteBuffer buffer(7, 1);
  buffer.setPosition(4);
  EXPECT_EQ(messageOf([&] { buffer.getUInt32(); }), "Not enough data to read");
  EXPECT_EQ(buffer.getPosition(), 4u);
}

TEST(ByteBuffer, ZeroCapacityHasNoStorageAndRefusesEverything) {
  ByteBuffer buffer(0, 1);
  EXPECT_EQ(buffer.getData(), nullptr);
  EXPECT_FALSE(buffer.putUInt8(1));
  // The length is 1, and the terminating NUL of the empty literal supplies that byte. A length of
  // 0 would not test the refusal.
  EXPECT_FALSE(buffer.putBytes("", 0 + 1));
  EXPECT_EQ(messageOf([&] { buffer.getUInt8(); }), "Not enough data to read");
  EXPECT_EQ(messageOf([&] { buffer.getDouble(); }), "Cannot get a double from current position");
}

TEST(ByteBuffer, SetPositionClampsToCapacityAndReturnsTheOldPosition) {
  ByteBuffer buffer(32, 1);
  buffer.setPosition(7);
  // The request for 42 is cut to the capacity of 32 without an error, unlike skip, which throws.
  // The return value is the position before the move, not the clamped one.
  EXPECT_EQ(buffer.setPosition(32 + 10), 7u);
  EXPECT_EQ(buffer.getPosition(), 32u);
  buffer.clear();
  EXPECT_EQ(buffer.getPosition(), 0u);
}

TEST(ByteBuffer, SkipAndRewindMoveWithinBounds) {
  ByteBuffer buffer(10, 1);
  // Standing exactly at the capacity is allowed; only going beyond it is an overflow.
  buffer.skip(10);
  EXPECT_EQ(buffer.getPosition(), 10u);
  buffer.rewind(10);
  EXPECT_EQ(buffer.getPosition(), 0u);
}

TEST(ByteBuffer, AssignedBufferIsAnIndependentCopy) {
  ByteBuffer b(8, 0);
  ASSERT_TRUE(b.putUInt32(0x01020304u));
  ByteBuffer a(2, 1);
  // The target starts smaller, with capacity 2 and the other byte order, so the assignment has to
  // replace its storage and settings and not just copy bytes into it.
  a = b;
  EXPECT_EQ(a.getCapacity(), 8u);
  EXPECT_EQ(a.getPosition(), 4u);
  // Overwrites the copy from index 0; b must still hold its own value, which shows that the two
  // share no storage.
  ASSERT_TRUE(a.putUInt32(0xFFFFFFFFu, 0));
  EXPECT_EQ(a.getUInt32(0), 0xFFFFFFFFu);
  EXPECT_EQ(b.getUInt32(0), 0x01020304u);  // network order kept by the copy and the original
  ByteBuffer& same = a;
  // Assigning a buffer to itself must keep its content. Releasing the old storage before copying
  // would destroy the very bytes to be copied.
  a = same;
  EXPECT_EQ(a.getUInt32(0), 0xFFFFFFFFu);
  ByteBuffer c(b);
  // Reads back 0x01020304 only if the copy takes over the network order along with the bytes.
  EXPECT_EQ(c.getUInt32(0), 0x01020304u);
}

}  // namespace
}  // namespace nimbrel
