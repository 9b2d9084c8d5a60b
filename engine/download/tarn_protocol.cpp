/*
 * Builds the frames sent to a peer, converts between file offsets and piece numbers, and cuts the
 * received byte stream back into frames. The builders write little-endian fields behind a header
 * of magic and body length. The shape functions take a PieceBitfield as the description of the
 * file and treat its firstOffset as the place in piece 0 where the file begins. TarnFrameReader
 * keeps its step and byte counts between calls to feed, so a frame may arrive in any number of
 * parts, and it reports to its listener, whose false return stops it.
 */
#include "engine/download/tarn_protocol.h"

#include <algorithm>
#include <cstring>

#include "engine/common/byte_buffer.h"
#include "engine/common/piece_bitfield.h"
#include "engine/common/utils.h"

namespace nimbrel {
namespace {

// The fixed frames and byte strings, as the peers expect them byte for byte.
constexpr char kAnswer66Hex[] = "440000000a000000660100000000ffffffff";
constexpr char kAnswer69Hex[] = "440000000100000069";
constexpr char kHelloStartHex[] = "640000000001";  // the command byte, four zero bytes, 1
constexpr char kParameterBlockHex[] =
    "302a0000010000800000000000000000000000000000000000000000000000000000"
    "0000000000000069000000ffffffff000000000000000000a0860100000000000000"
    "00000000000000000000000000000040000000200000000000000000000000000000";
constexpr char kHelloAddress[] = "192.168.0.103";
constexpr uint32_t kRequestBlockField = 16384;
constexpr uint8_t kRequestKindField = 5;

// Two hex digits make one byte, and the 1 taken off is the string's terminator.
static_assert(sizeof kParameterBlockHex - 1 == 2 * kTarnParameterBlockBytes, "parameter block size");

// The length counts hex digits, not bytes, and has to leave out the terminator.
std::vector<uint8_t> fromHex(const char* text, size_t length) {
  std::vector<uint8_t> bytes(length / 2);
  hex_decode(bytes.data(), text, static_cast<uint32_t>(length));
  return bytes;
}

// A frame: magic, body length, then the body bytes written into body.
std::vector<uint8_t> frameOf(uint32_t magic, const ByteBuffer& body) {
  // Sized for exactly the header and the written body, because the whole capacity is copied out
  // below.
  ByteBuffer frame(static_cast<uint32_t>(kTarnHeaderBytes) + body.getPosition(), 1);
  frame.putUInt32(magic);
  frame.putUInt32(body.getPosition());
  frame.putBytes(body.getData(), body.getPosition());
  return std::vector<uint8_t>(frame.getData(), frame.getData() + frame.getCapacity());
}

uint64_t readLittleEndian(const uint8_t* bytes, size_t count) {
  uint64_t value = 0;
  // The byte at index i lands 8 * i bits up, so 00 40 reads as 16384. The count must not exceed 8,
  // or the shift would pass the width of the value.
  for (size_t i = 0; i < count; ++i) value |= uint64_t{bytes[i]} << (8 * i);
  return value;
}

uint32_t readU32(const uint8_t* bytes) { return static_cast<uint32_t>(readLittleEndian(bytes, 4)); }

// Sets bits [first, end) of record; both within 0 .. bitCount.
void setBits(PieceBitfield* record, int32_t first, int32_t end) {
  while (first < end && (first & 7) != 0) bitfield_set(record, first++, 1);
  while (end > first && (end & 7) != 0) bitfield_set(record, --end, 1);
  // The loops above have brought both ends to byte borders. For [3, 21) they set bits 3 to 7 and
  // 16 to 20 one by one, which leaves [8, 16), a single byte, for this fill.
  if (first < end) memset(record->bits + first / 8, 0xFF, static_cast<size_t>((end - first) / 8));
}

}  // namespace

const uint8_t* tarn_parameter_block() {
  // Decoded on the first call and kept, so the returned pointer stays valid for later callers.
  static const std::vector<uint8_t> block = fromHex(kParameterBlockHex, sizeof kParameterBlockHex - 1);
  return block.data();
}

std::vector<uint8_t> tarn_hello_frame(const TarnHello& hello) {
  static const std::vector<uint8_t> start = fromHex(kHelloStartHex, sizeof kHelloStartHex - 1);
  const uint32_t addressLength = sizeof kHelloAddress - 1;
  // The terms follow the order of the writes below; a field added there has to be added here as
  // well.
  uint64_t size = start.size() + 4 + hello.blob.size() + 8 + 1 + 4 + hello.clientId.size() + 4 + addressLength +
                  kTarnParameterBlockBytes + 4 + 1;
  ByteBuffer body(static_cast<uint32_t>(size), 1);
  body.putBytes(start.data(), static_cast<uint32_t>(start.size()));
  body.putUInt32(static_cast<uint32_t>(hello.blob.size()));
  body.putBytes(hello.blob.data(), static_cast<uint32_t>(hello.blob.size()));
  body.putUInt64(hello.totalLength);
  body.putUInt8(1);
  body.putUInt32(static_cast<uint32_t>(hello.clientId.size()));
  body.putBytes(hello.clientId.data(), static_cast<uint32_t>(hello.clientId.size()));
  body.putUInt32(addressLength);
  body.putBytes(kHelloAddress, addressLength);
  body.putBytes(tarn_parameter_block(), kTarnParameterBlockBytes);
  body.putUInt32(hello.peerValue);
  body.putUInt8(0);
  return frameOf(kTarnClientMagic, body);
}

std::vector<uint8_t> tarn_answer_66_frame() { return fromHex(kAnswer66Hex, sizeof kAnswer66Hex - 1); }

std::vector<uint8_t> tarn_answer_69_frame() { return fromHex(kAnswer69Hex, sizeof kAnswer69Hex - 1); }

// The reply carries the magic of the command it answers, which is why it is built here and not
// taken from a fixed string.
std::vector<uint8_t> tarn_answer_73_frame(uint32_t magic) {
  ByteBuffer body(1, 1);
  body.putUInt8(TARN_ECHO_73);
  return frameOf(magic, body);
}

void tarn_data_request_frame(uint64_t offset, uint64_t count, uint8_t out[kTarnDataRequestBytes]) {
  ByteBuffer frame(kTarnDataRequestBytes, 1);
  frame.putUInt32(kTarnClientMagic);
  // The length field covers the body alone, without the header that holds it.
  frame.putUInt32(kTarnDataRequestBytes - kTarnHeaderBytes);
  frame.putUInt8(TARN_DATA_REQUEST);
  frame.putUInt8(1);
  frame.putUInt64(offset);
  frame.putUInt64(count);
  frame.putUInt32(kRequestBlockField);
  frame.putUInt8(kRequestKindField);
  // Six zero u32 and a zero byte: the buffer starts zero-filled.
  memcpy(out, frame.getData(), kTarnDataRequestBytes);
}

int tarn_parse_range_list(const uint8_t* body, size_t length, std::vector<TarnRange>* ranges) {
  ranges->clear();
  // Six bytes are needed before the first entry: two that are not looked at here and the four of
  // the count. A shorter body gives -1, which differs from 0 for a list without usable ranges.
  if (!body || length <= 5) return -1;
  uint32_t count = readU32(body + 2);
  size_t position = 6;
  for (uint32_t entry = 0; entry < count && position < length; ++entry) {
    // The low half of this byte is the width of the offset and the high half that of the length.
    // The bytes 21 05 00 01 give one offset byte and two length bytes, so offset 5 and length 256.
    uint8_t size = body[position];
    size_t offsetBytes = size & 0x0f;
    size_t lengthNibble = size >> 4;
    size_t lengthBytes = lengthNibble >= 8 ? 0 : lengthNibble;  // a negative 4-bit count: none
    // More than 8 offset bytes cannot be read; neither can an entry the body ends in.
    if (offsetBytes > 8 || length - position - 1 < offsetBytes + lengthBytes) break;
    // The announced count is not trusted for the reading: the loop also ends with the body, and
    // ranges read before a broken entry are kept.
    TarnRange range;
    range.offset = readLittleEndian(body + position + 1, offsetBytes);
    range.length = readLittleEndian(body + position + 1 + offsetBytes, lengthBytes);
    position += 1 + offsetBytes + lengthBytes;
    // An entry of length zero is skipped, yet its bytes have been passed over, so the next one is
    // read from the right place.
    if (range.length != 0) ranges->push_back(range);
  }
  return static_cast<int>(ranges->size());
}

uint64_t tarn_file_length(const PieceBitfield* shape) {
  // An empty or inverted shape gives 0, which also keeps the unsigned result from wrapping.
  if (!shape || shape->totalLength <= shape->firstOffset) return 0;
  return static_cast<uint64_t>(shape->totalLength - shape->firstOffset);
}

TarnPieceSpan tarn_piece_span(const PieceBitfield* shape, int32_t piece) {
  TarnPieceSpan span;
  if (!shape || piece < 0 || piece >= shape->bitCount) return span;
  // The last piece has its own length. In a file of one piece, piece 0 is also the last and takes
  // that length before firstOffset is removed.
  int64_t nominal = piece == shape->bitCount - 1 ? shape->lastPieceLength : shape->pieceLength;
  // Piece 0 loses firstOffset bytes and the later ones move forward by as much. With pieces of
  // 16384 and a firstOffset of 1000, piece 0 covers 0 to 15383 and piece 1 starts at 15384.
  int64_t start = piece == 0 ? 0 : int64_t{piece} * shape->pieceLength - shape->firstOffset;
  int64_t length = piece == 0 ? nominal - shape->firstOffset : nominal;
  if (start < 0 || length < 0) return span;
  span.offset = static_cast<uint64_t>(start);
  span.length = static_cast<uint64_t>(length);
  return span;
}

int32_t tarn_piece_at(const PieceBitfield* shape, uint64_t offset) {
  if (!shape || shape->pieceLength <= 0 || shape->bitCount <= 0 || offset >= tarn_file_length(shape)) return -1;
  // Adding firstOffset returns to the piece grid, the reverse of tarn_piece_span: with a
  // firstOffset of 1000, offset 15384 becomes 16384 and falls in piece 1. The limit below keeps
  // the result a valid index.
  uint64_t piece = (offset + static_cast<uint64_t>(shape->firstOffset)) / static_cast<uint64_t>(shape->pieceLength);
  return static_cast<int32_t>(std::min<uint64_t>(piece, static_cast<uint64_t>(shape->bitCount - 1)));
}

PieceBitfield* tarn_ranges_to_bitfield(const std::vector<TarnRange>& ranges, const PieceBitfield* shape) {
  if (!shape || shape->bitCount <= 0 || !shape->bits) return nullptr;
  PieceBitfield* pieces = bitfield_clone(shape);
  if (!pieces || !pieces->bits) {
    if (pieces) bitfield_free(pieces);
    return nullptr;
  }
  // The clone is wanted for its dimensions; the task's own bits must not show up as pieces of the
  // peer.
  memset(pieces->bits, 0, static_cast<size_t>(pieces->byteLength));
  uint64_t fileLength = tarn_file_length(shape);
  for (const TarnRange& range : ranges) {
    // The whole file in one range sets everything, and further ranges could add nothing.
    if (range.offset == 0 && range.length == fileLength) {
      bitfield_set_all(pieces);
      break;
    }
    if (range.offset >= fileLength) continue;
    // A sum that would overflow is held at the maximum, which lies past the file and so counts as
    // reaching its end.
    uint64_t end = range.length > UINT64_MAX - range.offset ? UINT64_MAX : range.offset + range.length;
    // First piece starting at or after the range start; end before the piece
    // holding the range's first byte past its end.
    int32_t first = tarn_piece_at(shape, range.offset);
    // A piece the range enters in the middle is left out, since the peer lacks its beginning. For
    // offset 100 and length 40000 with pieces of 16384, a firstOffset of 0 and a longer file,
    // first becomes 1 and past is 2, so piece 1 alone is set.
    if (tarn_piece_span(shape, first).offset < range.offset) ++first;
    int32_t past = tarn_piece_at(shape, end);
    // The lookup gives -1 when the range ends at or past the end of the file, so the last piece is
    // included.
    if (past < 0) past = shape->bitCount;
    TarnPieceSpan lastCovered = tarn_piece_span(shape, past);
    if (past < shape->bitCount && lastCovered.offset + lastCovered.length <= end) ++past;
    // A range inside a single piece can leave first at or above past and sets nothing.
    if (first < past) setBits(pieces, first, past);
  }
  return pieces;
}

TarnFrameReader::Status TarnFrameReader::feed(const uint8_t* data, size_t length) {
  // Once current is no longer kOk, further calls handle no bytes and return the same status.
  while (current == kOk && length > 0) {
    switch (step) {
      case Step::kHeader: {
        size_t take = std::min(length, kTarnHeaderBytes - headerBytes);
        memcpy(header + headerBytes, data, take);
        headerBytes += take;
        data += take;
        length -= take;
        if (headerBytes == kTarnHeaderBytes && startBody() != kOk) return current;
        break;
      }
      // Looks at the byte without consuming it, so the next step reads it again as the start of
      // its own part.
      case Step::kFirstBodyByte:
        // The first body byte tells a 0x6b data frame from a command frame.
        if (data[0] == TARN_DATA) {
          if (bodyLength < kTarnDataHeadBytes) return stop(kBadDataFrame);
          step = Step::kDataHead;
        } else {
          step = Step::kCommandBody;
          // The buffer grows but does not shrink, and later commands reuse it. It can therefore be
          // longer than the current body, and the listener gets bodyLength as the valid size.
          if (body.size() < bodyLength) body.resize(bodyLength);
        }
        break;
      case Step::kCommandBody: {
        size_t take = std::min<size_t>(length, bodyLength - bodyBytes);
        memcpy(body.data() + bodyBytes, data, take);
        bodyBytes += static_cast<uint32_t>(take);
        data += take;
        length -= take;
        if (bodyBytes == bodyLength) {
          endFrame();
          if (!listener->onTarnCommand(magic, body.data(), bodyLength)) return stop(kStopped);
        }
        break;
      }
      case Step::kDataHead: {
        size_t take = std::min<size_t>(length, kTarnDataHeadBytes - bodyBytes);
        memcpy(dataHead + bodyBytes, data, take);
        bodyBytes += static_cast<uint32_t>(take);
        data += take;
        length -= take;
        if (bodyBytes == kTarnDataHeadBytes && startDataBytes() != kOk) return current;
        break;
      }
      case Step::kDataBytes: {
        // The listener receives the caller's bytes uncopied, in parts as they arrive. A part is
        // not empty, because both the input and the remaining count are above zero here.
        size_t take = std::min<size_t>(length, dataLeft);
        dataLeft -= static_cast<uint32_t>(take);
        bodyBytes += static_cast<uint32_t>(take);
        if (!listener->onTarnDataBytes(data, take)) return stop(kStopped);
        data += take;
        length -= take;
        if (dataLeft == 0) {
          step = Step::kDataTail;
          // A frame without a tail is finished here. The loop needs more input to reach the tail
          // step, so leaving the end to it would hold back onTarnDataEnd until the peer sends
          // something else.
          if (bodyBytes == bodyLength) {
            endFrame();
            if (!listener->onTarnDataEnd()) return stop(kStopped);
          }
        }
        break;
      }
      case Step::kDataTail: {
        // Body bytes past the data: not examined.
        size_t take = std::min<size_t>(length, bodyLength - bodyBytes);
        bodyBytes += static_cast<uint32_t>(take);
        data += take;
        length -= take;
        if (bodyBytes == bodyLength) {
          endFrame();
          if (!listener->onTarnDataEnd()) return stop(kStopped);
        }
        break;
      }
    }
  }
  return current;
}

TarnFrameReader::Status TarnFrameReader::startBody() {
  magic = readU32(header);
  bodyLength = readU32(header + 4);
  bodyBytes = 0;
  // Checked before anything is allocated, so the announced length cannot make the command buffer
  // grow past the limit.
  if (bodyLength > kTarnMaxBodyBytes) return stop(kOversized);
  // This magic marks a data frame by itself. With another magic, the first body byte decides.
  bool data = magic == kTarnDataMagic;
  if (!data && rule == MagicRule::kRelay && magic != kTarnClientMagic && magic != kTarnSecondCommandMagic)
    return stop(kBadMagic);
  // An empty body has no first byte to examine, so it must not reach the later steps.
  if (bodyLength == 0) {
    endFrame();  // no command: nothing to handle
    return current;
  }
  if (data && bodyLength < kTarnDataHeadBytes) return stop(kBadDataFrame);
  headerBytes = 0;
  step = data ? Step::kDataHead : Step::kFirstBodyByte;
  return current;
}

TarnFrameReader::Status TarnFrameReader::startDataBytes() {
  // The offset is in bytes 2 to 9 of the data head and the data length in bytes 10 to 13.
  uint64_t offset = readLittleEndian(dataHead + 2, 8);
  dataLeft = readU32(dataHead + 10);
  // Data of length zero, or more than the body has room for after the head, is refused before the
  // listener hears of the frame.
  if (dataLeft == 0 || dataLeft > bodyLength - kTarnDataHeadBytes) return stop(kBadDataFrame);
  step = Step::kDataBytes;
  if (!listener->onTarnDataHead(offset, dataLeft)) return stop(kStopped);
  return current;
}

}  // namespace nimbrel
