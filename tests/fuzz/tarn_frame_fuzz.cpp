// Feeds arbitrary bytes to the Tarn framing (cut into slices the first byte
// chooses, under both magic rules), to the range-list reader and to the conversion
// of ranges into pieces, and checks what each promises.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/common/piece_bitfield.h"
#include "engine/download/tarn_protocol.h"

namespace {

using namespace nimbrel;

// Tracks one data block at a time: a head sets inData and left, byte chunks count left down, and
// the end must find it at 0. Commands and further heads trap while a block is open.
class CheckingListener : public TarnFrameListener {
 public:
  bool onTarnCommand(uint32_t, const uint8_t* body, uint32_t length) override {
    if (!body || length == 0 || length > kTarnMaxBodyBytes || inData) __builtin_trap();
    return true;
  }
  bool onTarnDataHead(uint64_t, uint32_t length) override {
    if (inData || length == 0 || length > kTarnMaxDataBytes) __builtin_trap();
    inData = true;
    left = length;
    return true;
  }
  bool onTarnDataBytes(const uint8_t* data, size_t length) override {
    // Checking length against left first keeps the unsigned subtraction below from wrapping.
    if (!inData || !data || length == 0 || length > left) __builtin_trap();
    left -= static_cast<uint32_t>(length);
    return true;
  }
  bool onTarnDataEnd() override {
    if (!inData || left != 0) __builtin_trap();
    inData = false;
    return true;
  }
  bool inData = false;
  uint32_t left = 0;
};

// Reader and listener are new for each call, so no state passes between rules. Input that stops
// inside a block is accepted.
void frame(const uint8_t* data, size_t size, TarnFrameReader::MagicRule rule) {
  CheckingListener listener;
  TarnFrameReader reader(rule, &listener);
  // Slices are 1 to 17 bytes: a first byte of 35 gives 35 % 17 + 1 = 2. That byte is also fed as
  // part of the stream.
  size_t slice = size > 0 ? data[0] % 17 + 1 : 1;
  for (size_t at = 0; at < size; at += slice) {
    size_t length = size - at < slice ? size - at : slice;
    if (reader.feed(data + at, length) != TarnFrameReader::kOk) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  frame(data, size, TarnFrameReader::MagicRule::kClient);
  frame(data, size, TarnFrameReader::MagicRule::kRelay);

  std::vector<TarnRange> ranges;
  int count = tarn_parse_range_list(data, size, &ranges);
  // Input of 5 bytes or fewer must give -1.
  if (count != (size <= 5 ? -1 : static_cast<int>(ranges.size()))) __builtin_trap();
  for (const TarnRange& range : ranges)
    if (range.length == 0) __builtin_trap();

  // 40 pieces of 1000 bytes over a file of 39500 bytes whose piece 0 lacks 300.
  PieceBitfield* shape = bitfield_create(40, 1000, 39800);
  shape->firstOffset = 300;
  PieceBitfield* pieces = tarn_ranges_to_bitfield(ranges, shape);
  if (!pieces) __builtin_trap();
  uint64_t fileLength = tarn_file_length(shape);
  // A single range spanning the whole file exempts the pieces from the check below.
  bool whole = false;
  for (const TarnRange& range : ranges) whole = whole || (range.offset == 0 && range.length == fileLength);
  for (int32_t i = 0; i < pieces->bitCount && !whole; ++i) {
    if (bitfield_get(pieces, i) != 1) continue;
    TarnPieceSpan span = tarn_piece_span(shape, i);
    bool covered = false;
    // One range must hold the whole piece; adjacent ranges are not joined. Subtracting offsets
    // avoids a sum that could overflow: range 500+1500 against span 700+1000 leaves 1500 - 200 =
    // 1300, enough.
    for (const TarnRange& range : ranges)
      covered = covered || (range.offset <= span.offset && span.offset - range.offset <= range.length &&
                            range.length - (span.offset - range.offset) >= span.length);
    if (!covered) __builtin_trap();
  }
  bitfield_free(pieces);
  bitfield_free(shape);
  return 0;
}
