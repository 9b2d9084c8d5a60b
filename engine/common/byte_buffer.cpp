/*
 * Reads and writes numbers and raw bytes at a position in one heap block of fixed size. Puts and
 * gets turn their index into an offset with offsetOf, ask fits whether the field lies inside, and
 * only then copy the bytes and move the position. The copies use memcpy, so fields need no
 * alignment. In network order on a little-endian host, reverse turns the bytes of a number round.
 */
#include "engine/common/byte_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace nimbrel {
namespace {

// String literals, because ByteBufferException keeps just the pointer.
constexpr const char* kNotEnoughData = "Not enough data to read";
constexpr const char* kNoFloat = "Cannot get a float from current position";
constexpr const char* kNoDouble = "Cannot get a double from current position";
constexpr const char* kOverflow = "Overflow error";
constexpr const char* kUnderflow = "Underflow error";

constexpr bool kHostIsLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

uint8_t* allocateZeroed(uint32_t capacity) {
  // The copying code skips memcpy for a length of 0, so this null is never passed to it.
  if (capacity == 0) return nullptr;
  auto* storage = static_cast<uint8_t*>(calloc(capacity, 1));
  if (!storage) throw std::bad_alloc();
  return storage;
}

void reverse(uint8_t* bytes, uint32_t width) {
  for (uint32_t i = 0; i < width / 2; ++i) {
    uint8_t t = bytes[i];
    bytes[i] = bytes[width - 1 - i];
    bytes[width - 1 - i] = t;
  }
}

}  // namespace

ByteBuffer::ByteBuffer(uint32_t capacity, int hostOrder)
    : capacity(capacity), data(allocateZeroed(capacity)), hostOrder(hostOrder) {}

ByteBuffer::ByteBuffer(const ByteBuffer& other)
    : capacity(other.capacity), position(other.position), data(allocateZeroed(other.capacity)),
      hostOrder(other.hostOrder) {
  if (capacity) memcpy(data, other.data, capacity);
}

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other) {
  if (this == &other) return *this;
  // The new storage is made before the old is freed, so the buffer keeps its contents when
  // allocateZeroed throws.
  uint8_t* copy = allocateZeroed(other.capacity);
  if (other.capacity) memcpy(copy, other.data, other.capacity);
  free(data);
  data = copy;
  capacity = other.capacity;
  position = other.position;
  hostOrder = other.hostOrder;
  return *this;
}

ByteBuffer::~ByteBuffer() { free(data); }

uint32_t ByteBuffer::setPosition(uint32_t p) {
  uint32_t previous = position;
  position = p < capacity ? p : capacity;
  return previous;
}

uint32_t ByteBuffer::offsetOf(int32_t index) const {
  // Other negative indexes turn into huge offsets, -2 into 4294967294, which fits refuses for a
  // buffer of smaller capacity.
  return index == -1 ? position : static_cast<uint32_t>(index);
}

bool ByteBuffer::fits(uint32_t offset, uint32_t width) const {
  // A subtraction, since offset + width could wrap: with capacity 8, offset 4 and width 4294967294
  // the sum would be 2 and pass. The first test keeps capacity - offset from wrapping in turn.
  return offset <= capacity && width <= capacity - offset;
}

bool ByteBuffer::putOrdered(const void* value, uint32_t width, int32_t index) {
  uint32_t offset = offsetOf(index);
  if (!fits(offset, width)) return false;
  memcpy(data + offset, value, width);
  // 0x01020304 lies in a little-endian host's memory as 04 03 02 01 and is stored as 01 02 03 04.
  // A big-endian host has that order already.
  if (!hostOrder && kHostIsLittleEndian) reverse(data + offset, width);
  position = offset + width;
  return true;
}

void ByteBuffer::getOrdered(void* value, uint32_t width, int32_t index, const char* message) {
  uint32_t offset = offsetOf(index);
  if (!fits(offset, width)) throw ByteBufferException(message);
  memcpy(value, data + offset, width);
  if (!hostOrder && kHostIsLittleEndian) reverse(static_cast<uint8_t*>(value), width);
  position = offset + width;
}

bool ByteBuffer::putUInt8(uint8_t v, int32_t index) { return putBytes(&v, 1, index); }
bool ByteBuffer::putUInt16(uint16_t v, int32_t index) { return putOrdered(&v, 2, index); }
bool ByteBuffer::putInt16(int16_t v, int32_t index) { return putOrdered(&v, 2, index); }
bool ByteBuffer::putUInt16Raw(uint16_t v, int32_t index) { return putBytes(&v, 2, index); }
bool ByteBuffer::putUInt32(uint32_t v, int32_t index) { return putOrdered(&v, 4, index); }
bool ByteBuffer::putInt32(int32_t v, int32_t index) { return putOrdered(&v, 4, index); }

bool ByteBuffer::putUInt64(uint64_t v, int32_t index) {
  if (!hostOrder) return putOrdered(&v, 8, index);
  uint32_t offset = offsetOf(index);
  if (!fits(offset, 8)) return false;
  // The low half goes first on either kind of host, which a plain copy of 8 bytes would give only
  // on a little-endian one. 0x0000000100000002 is stored as the half 2, then the half 1.
  uint32_t low = static_cast<uint32_t>(v), high = static_cast<uint32_t>(v >> 32);
  memcpy(data + offset, &low, 4);
  memcpy(data + offset + 4, &high, 4);
  position = offset + 8;
  return true;
}

bool ByteBuffer::putInt64(int64_t v, int32_t index) { return putUInt64(static_cast<uint64_t>(v), index); }

bool ByteBuffer::putBytes(const void* src, uint32_t len, int32_t index) {
  uint32_t offset = offsetOf(index);
  if (!fits(offset, len)) return false;
  if (len) memcpy(data + offset, src, len);
  position = offset + len;
  return true;
}

bool ByteBuffer::putFloat(float v, int32_t index) { return putOrdered(&v, 4, index); }
bool ByteBuffer::putDouble(double v, int32_t index) { return putOrdered(&v, 8, index); }

void ByteBuffer::getBytes(void* dst, uint32_t len, int32_t index) {
  uint32_t offset = offsetOf(index);
  if (!fits(offset, len)) throw ByteBufferException(kNotEnoughData);
  if (len) memcpy(dst, data + offset, len);
  position = offset + len;
}

uint8_t ByteBuffer::getUInt8(int32_t index) {
  uint8_t v = 0;
  getBytes(&v, 1, index);
  return v;
}

uint16_t ByteBuffer::getUInt16(int32_t index) {
  uint16_t v = 0;
  getBytes(&v, 2, index);
  // getBytes has already checked the range and moved the position, so only the byte order is left
  // to put right.
  if (!hostOrder && kHostIsLittleEndian) reverse(reinterpret_cast<uint8_t*>(&v), 2);
  return v;
}

// The bytes are put in order unsigned and then converted, so 0xFFFE gives -2.
int16_t ByteBuffer::getInt16(int32_t index) { return static_cast<int16_t>(getUInt16(index)); }

uint32_t ByteBuffer::getUInt32(int32_t index) {
  uint32_t v = 0;
  getBytes(&v, 4, index);
  if (!hostOrder && kHostIsLittleEndian) reverse(reinterpret_cast<uint8_t*>(&v), 4);
  return v;
}

int32_t ByteBuffer::getInt32(int32_t index) { return static_cast<int32_t>(getUInt32(index)); }

uint64_t ByteBuffer::getUInt64(int32_t index) {
  uint8_t bytes[8];
  getBytes(bytes, 8, index);
  if (!hostOrder) {
    if (kHostIsLittleEndian) reverse(bytes, 8);
    uint64_t v;
    memcpy(&v, bytes, 8);
    return v;
  }
  // Joins the halves as putUInt64 splits them: low 2 and high 1 give 4294967298.
  uint32_t low, high;
  memcpy(&low, bytes, 4);
  memcpy(&high, bytes + 4, 4);
  return (static_cast<uint64_t>(high) << 32) | low;
}

int64_t ByteBuffer::getInt64(int32_t index) { return static_cast<int64_t>(getUInt64(index)); }

float ByteBuffer::getFloat(int32_t index) {
  float v = 0;
  getOrdered(&v, 4, index, kNoFloat);
  return v;
}

double ByteBuffer::getDouble(int32_t index) {
  double v = 0;
  getOrdered(&v, 8, index, kNoDouble);
  return v;
}

void ByteBuffer::skip(uint32_t n) {
  // The end itself may be reached: at position 6 of 8, skipping 2 passes and 3 throws.
  if (!fits(position, n)) throw ByteBufferException(kOverflow);
  position += n;
}

void ByteBuffer::rewind(uint32_t n) {
  // Tested before subtracting, because the unsigned position would wrap to a huge value.
  if (n > position) throw ByteBufferException(kUnderflow);
  position -= n;
}

}  // namespace nimbrel
