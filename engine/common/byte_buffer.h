#pragma once
// A fixed-size binary reader and writer for the engine's own wire formats.
//
// A writer creates a buffer of the largest size its message can have, appends
// fields and sends the bytes from 0 to getPosition(). A reader creates a buffer of
// the received length, copies the bytes in, sets the position back to 0 and takes
// the fields off in order. Puts report a field that does not fit by returning
// false (nothing written, position unchanged); gets throw ByteBufferException
// (position unchanged), so a whole message can be parsed inside one try block.
//
// Every index argument is -1 for the current position or an absolute byte offset;
// afterwards the position is offset + width. With hostOrder set, multi-byte values
// are stored in host order (little-endian here); with hostOrder 0, most significant
// byte first.
#include <cstdint>
#include <exception>

namespace nimbrel {

class ByteBufferException : public std::exception {
 public:
  // message must be a text with static storage; it is neither owned nor copied.
  explicit ByteBufferException(const char* message) : message(message) {}
  ~ByteBufferException() override = default;
  const char* what() const noexcept override { return message; }

 private:
  const char* message;
};

class ByteBuffer {
 public:
  // capacity bytes, zero-filled; no storage when capacity is 0.
  ByteBuffer(uint32_t capacity, int hostOrder);
  ByteBuffer(const ByteBuffer& other);
  // Replaces the storage with a copy of other's, with its position and order.
  ByteBuffer& operator=(const ByteBuffer& other);
  ~ByteBuffer();

  uint32_t getCapacity() const { return capacity; }
  uint32_t getPosition() const { return position; }
  const uint8_t* getData() const { return data; }
  uint8_t* getData() { return data; }
  // Bytes between the position and the end.
  uint32_t remaining() const { return capacity - position; }

  // Sets the position to min(p, capacity); returns the previous position.
  uint32_t setPosition(uint32_t p);
  void clear() { position = 0; }

  // Each returns true when the value fits (offset + width <= capacity).
  bool putUInt8(uint8_t v, int32_t index = -1);
  bool putUInt16(uint16_t v, int32_t index = -1);
  bool putInt16(int16_t v, int32_t index = -1);
  // Stores the two bytes as they lie in memory, whatever the byte order.
  bool putUInt16Raw(uint16_t v, int32_t index = -1);
  bool putUInt32(uint32_t v, int32_t index = -1);
  bool putInt32(int32_t v, int32_t index = -1);
  // Host order: low 32-bit half first, each half in host order; network order:
  // the eight bytes most significant first.
  bool putUInt64(uint64_t v, int32_t index = -1);
  bool putInt64(int64_t v, int32_t index = -1);
  bool putBytes(const void* src, uint32_t len, int32_t index = -1);
  bool putFloat(float v, int32_t index = -1);
  bool putDouble(double v, int32_t index = -1);

  // Each throws ByteBufferException when offset + width > capacity.
  uint8_t getUInt8(int32_t index = -1);
  uint16_t getUInt16(int32_t index = -1);
  int16_t getInt16(int32_t index = -1);
  uint32_t getUInt32(int32_t index = -1);
  int32_t getInt32(int32_t index = -1);
  uint64_t getUInt64(int32_t index = -1);
  int64_t getInt64(int32_t index = -1);
  void getBytes(void* dst, uint32_t len, int32_t index = -1);
  float getFloat(int32_t index = -1);
  double getDouble(int32_t index = -1);

  // Moves the position forward by n; throws "Overflow error" past capacity.
  void skip(uint32_t n);
  // Moves the position back by n; throws "Underflow error" when n > position.
  void rewind(uint32_t n);

 private:
  // The offset an index argument names.
  uint32_t offsetOf(int32_t index) const;
  // True when width bytes fit at offset.
  bool fits(uint32_t offset, uint32_t width) const;
  // Writes width bytes of value (as they lie in memory), reversed in network order.
  bool putOrdered(const void* value, uint32_t width, int32_t index);
  // Reads width bytes into value, reversed in network order; throws message.
  void getOrdered(void* value, uint32_t width, int32_t index, const char* message);

  uint32_t capacity;
  uint32_t position = 0;
  uint8_t* data = nullptr;
  int hostOrder;
};

}  // namespace nimbrel
