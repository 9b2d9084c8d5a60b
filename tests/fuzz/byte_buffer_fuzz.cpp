// Feeds arbitrary bytes to every ByteBuffer reader: the first bytes choose the byte
// order and a sequence of reads, the rest is the buffer's content. Every read either
// returns a value or throws ByteBufferException; nothing else may happen.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/common/byte_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int hostOrder = data[0] & 1;
  const size_t programLength = data[1] % 32;
  if (size < 2 + programLength) return 0;
  const uint8_t* program = data + 2;
  const uint8_t* content = program + programLength;
  const size_t contentLength = size - 2 - programLength;

  nimbrel::ByteBuffer buffer(static_cast<uint32_t>(contentLength), hostOrder);
  if (contentLength) memcpy(buffer.getData(), content, contentLength);
  buffer.setPosition(0);
  std::vector<uint8_t> scratch(64);
  volatile uint64_t sink = 0;
  for (size_t i = 0; i < programLength; ++i) {
    const uint8_t op = program[i];
    try {
      switch (op % 14) {
        case 0: sink = sink + buffer.getUInt8(); break;
        case 1: sink = sink + buffer.getUInt16(); break;
        case 2: sink = sink + static_cast<uint16_t>(buffer.getInt16()); break;
        case 3: sink = sink + buffer.getUInt32(); break;
        case 4: sink = sink + static_cast<uint32_t>(buffer.getInt32()); break;
        case 5: sink = sink + buffer.getUInt64(); break;
        case 6: sink = sink + static_cast<uint64_t>(buffer.getInt64()); break;
        case 7: buffer.getBytes(scratch.data(), op % 64); break;
        case 8: sink = sink + static_cast<uint64_t>(buffer.getFloat() != 0.0f); break;
        case 9: sink = sink + static_cast<uint64_t>(buffer.getDouble() != 0.0); break;
        case 10: buffer.skip(op / 14); break;
        case 11: buffer.rewind(op / 14); break;
        case 12: buffer.setPosition(op / 14); break;
        default: sink = sink + buffer.getUInt32(static_cast<int32_t>(op / 14)); break;
      }
    } catch (const nimbrel::ByteBufferException&) {
    }
    if (buffer.getPosition() > buffer.getCapacity()) __builtin_trap();
  }
  // Writers never pass the end either.
  nimbrel::ByteBuffer copy(buffer);
  copy.setPosition(copy.getCapacity() > 3 ? copy.getCapacity() - 3 : 0);
  (void)copy.putUInt32(1);
  (void)copy.putUInt64(2);
  (void)copy.putBytes(scratch.data(), 4);
  if (copy.getPosition() > copy.getCapacity()) __builtin_trap();
  return 0;
}
