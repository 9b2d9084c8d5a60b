/*
 * Turns typed arguments into Ovex message bytes and received messages back into records. A builder
 * makes a Writer that puts the opcode first, chains the fields in wire order and ends with done(),
 * which yields the bytes or an empty vector. The readers take a message that still has its class
 * word, so their offsets are two higher than in a builder's result. They check pointers and
 * lengths before reading, and fill their outputs only once those checks have passed.
 */
#include "engine/download/ovex_messages.h"

#include <arpa/inet.h>

#include <cstring>

#include "engine/common/byte_buffer.h"
#include "engine/download/ovex_packet.h"

namespace nimbrel {
namespace {

// The longest message built here, the peer info, takes 106 bytes with its opcode; recount when a
// builder gains fields.
constexpr uint32_t kWriterCapacity = 256;
constexpr uint32_t kProtocolFlags = 0x01000001;
constexpr uint16_t kLoginTrailer = 19487;
constexpr uint32_t kPeerInfoFlags = 0x11000000;
constexpr char kClientTag[] = "qorvu";
constexpr size_t kClientTagBytes = 32;

// Appends fields little-endian; the result is what was written.
class Writer {
 public:
  explicit Writer(uint16_t opcode) : buffer(kWriterCapacity, 1) { u16(opcode); }
  Writer& u8(uint8_t v) { return check(buffer.putUInt8(v)); }
  Writer& u16(uint16_t v) { return check(buffer.putUInt16(v)); }
  Writer& u32(uint32_t v) { return check(buffer.putUInt32(v)); }
  Writer& u64(uint64_t v) { return check(buffer.putUInt64(v)); }
  Writer& bytes(const void* data, size_t length) { return check(buffer.putBytes(data, static_cast<uint32_t>(length))); }
  Writer& zeros(size_t count) {
    for (size_t i = 0; i < count; ++i) u8(0);
    return *this;
  }
  // The address bytes as they lie in memory (network order).
  Writer& address(uint32_t networkOrder) { return bytes(&networkOrder, 4); }
  // Fixed 32-byte field: the 5 tag bytes without their terminator, then 27 zeros. The copy is
  // unchecked, so a new tag must not exceed kClientTagBytes.
  Writer& clientTag() {
    uint8_t field[kClientTagBytes] = {};
    memcpy(field, kClientTag, sizeof kClientTag - 1);
    return bytes(field, sizeof field);
  }
  // One failed write anywhere in the chain gives an empty vector, so a caller sees either the
  // whole message or nothing, not a shortened one.
  std::vector<uint8_t> done() const {
    if (!fits) return {};
    return std::vector<uint8_t>(buffer.getData(), buffer.getData() + buffer.getPosition());
  }

 private:
  // A failure sticks: later writes still run, but fits stays false until done() looks at it. That
  // is why chains need no check after each field.
  Writer& check(bool ok) {
    fits = fits && ok;
    return *this;
  }
  ByteBuffer buffer;
  bool fits = true;
};

uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would overflow
// when shifted by 24.
uint32_t readU32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
// Little-endian unsigned value of width bytes (1 to 8).
uint64_t readUnsigned(const uint8_t* p, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint64_t{p[i]} << (8 * i);
  return value;
}
// Copied, not assembled like readU32, so the value keeps network order on any host. The memcpy
// also allows an unaligned p.
uint32_t readAddress(const uint8_t* p) {
  uint32_t value;
  memcpy(&value, p, 4);
  return value;
}

// Common gate of the control readers: null is refused, and 4 bytes guarantee that class and opcode
// can be read. Only the low byte of the class is compared.
bool isControl(const uint8_t* message, size_t length) {
  return message && length >= 4 && message[0] == kOvexClassControl;
}

}  // namespace

std::vector<uint8_t> ovex_build_session_request() { return Writer(OVEX_OPCODE_SESSION).zeros(21).done(); }

std::vector<uint8_t> ovex_build_session_detail() {
  static const uint8_t body[11] = {0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  return Writer(OVEX_OPCODE_SESSION_DETAIL).bytes(body, sizeof body).done();
}

// The address goes out in network order but the port little-endian, so local.port must be a
// host-order number. The result is 84 bytes with the opcode.
std::vector<uint8_t> ovex_build_login(const OvexSessionId& session, const OvexLocalEndpoint& local) {
  return Writer(OVEX_OPCODE_LOGIN)
      .u8(0)
      .bytes(session.data(), session.size())
      .address(local.address)
      .u16(local.port)
      .u32(0)
      .u8(0)
      .u32(kProtocolFlags)
      .u16(0)
      .u16(0)
      .clientTag()
      .zeros(16)
      .zeros(4)
      .u16(kLoginTrailer)
      .done();
}

// Here the session id follows the opcode directly, while the login puts a zero byte before it; the
// field orders of the builders are not interchangeable.
std::vector<uint8_t> ovex_build_file_query(const OvexSessionId& session, const OvexFileId& file) {
  return Writer(OVEX_OPCODE_FILE_QUERY)
      .bytes(session.data(), session.size())
      .clientTag()
      .u32(kProtocolFlags)
      .u16(0)
      .u16(0)
      .u32(0)
      .u8(0)
      .u8(0)
      .bytes(file.data(), file.size())
      .u8(1)
      .zeros(24)
      .done();
}

std::vector<uint8_t> ovex_build_status(const OvexSessionId& session) {
  return Writer(OVEX_OPCODE_STATUS).bytes(session.data(), session.size()).u32(0).u8(0).done();
}

std::vector<uint8_t> ovex_build_address(const OvexSessionId& session, const OvexLocalEndpoint& local) {
  return Writer(OVEX_OPCODE_ADDRESS)
      .u8(0)
      .bytes(session.data(), session.size())
      .address(local.address)
      .u16(local.port)
      .zeros(35)
      .done();
}

std::vector<uint8_t> ovex_build_file_size(const OvexSessionId& session, const OvexFileId& file, uint64_t fileSize) {
  return Writer(OVEX_OPCODE_FILE_SIZE)
      .u8(0)
      .bytes(session.data(), session.size())
      .u32(0)
      .u8(1)
      .u8(0)
      .bytes(file.data(), file.size())
      .u8(0)
      .u64(fileSize)
      .done();
}

std::vector<uint8_t> ovex_build_peer_hello(const OvexFileId& file, uint64_t fileSize, const OvexSessionId& session) {
  return Writer(OVEX_OPCODE_PEER_HELLO)
      .bytes(file.data(), file.size())
      .u64(fileSize)
      .bytes(session.data(), session.size())
      .u8(0)
      .done();
}

std::vector<uint8_t> ovex_build_peer_info(const OvexFileId& file, const OvexSessionId& session, uint32_t peerAddress,
                                          uint16_t peerPort) {
  return Writer(OVEX_OPCODE_PEER_INFO)
      .bytes(file.data(), file.size())
      .bytes(session.data(), session.size())
      .u32(kProtocolFlags)
      .u16(0)
      .u16(1)
      .u32(kPeerInfoFlags)
      .u32(0)
      .clientTag()
      .address(peerAddress)
      .u16(peerPort)
      .u8(0)
      .u8(0)
      .zeros(24)
      .done();
}

// With the class word added this is exactly the 36-byte header that ovex_read_ranges expects, with
// unit, pair width and pair count all zero.
std::vector<uint8_t> ovex_build_empty_ranges(const OvexFileId& file) {
  return Writer(OVEX_OPCODE_RANGES).bytes(file.data(), file.size()).u64(0).u32(0).u16(0).u16(0).done();
}

std::vector<uint8_t> ovex_build_block_request(const OvexFileId& file, const OvexSessionId& session,
                                              const uint32_t* blocks, size_t count) {
  // Checked before count is narrowed to the single count byte below, so 257 cannot pass as 1. Two
  // blocks give 37 bytes: 26 of opcode and ids, 3 single bytes, 8 of block numbers.
  if (!blocks || count < 1 || count > 2) return {};
  Writer writer(OVEX_OPCODE_BLOCKS);
  writer.bytes(file.data(), file.size()).bytes(session.data(), session.size()).u8(0).u8(0).u8(static_cast<uint8_t>(count));
  for (size_t i = 0; i < count; ++i) writer.u32(blocks[i]);
  return writer.done();
}

int ovex_read_opcode(const uint8_t* message, size_t length, uint8_t* opcode) {
  if (!isControl(message, length) || !opcode) return -1;
  *opcode = message[2];
  return 0;
}

int ovex_read_login_reply(const uint8_t* message, size_t length, OvexSessionId* session) {
  if (!isControl(message, length) || length < 12 || !session) return -1;
  memcpy(session->data(), message + 4, session->size());
  return 0;
}

int ovex_read_server_move(const uint8_t* message, size_t length, uint32_t* address, uint16_t* port) {
  // Unlike the other readers, this one wants an exact length, so trailing bytes are refused too.
  if (!isControl(message, length) || length != 33 || !address || !port) return -1;
  if (message[4] != 1) return -1;
  uint32_t found = readAddress(message + 21);
  // Both refused values read the same in either byte order, so no swap is needed before comparing.
  if (found == 0 || found == 0xFFFFFFFFu) return -1;
  *address = found;
  *port = readU16(message + 25);
  return 0;
}

int ovex_read_peer_list(const uint8_t* message, size_t length, OvexFileId* file, std::vector<OvexPeerAddress>* peers) {
  constexpr uint64_t kHeader = 38, kEntry = 54;
  if (!isControl(message, length) || length < kHeader || !file || !peers) return -1;
  uint64_t count = readU16(message + 28);
  // Holds the count to what the message can carry before reserve() uses it: 3 peers need 38 + 162
  // = 200 bytes. A count of 0 passes and gives an empty list; duplicate entries are kept.
  if (kHeader + kEntry * count > length) return -1;
  memcpy(file->data(), message + 4, file->size());
  peers->clear();
  peers->reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* entry = message + kHeader + kEntry * i;
    peers->push_back({readAddress(entry), readU16(entry + 4)});
  }
  return 0;
}

int ovex_read_file_id(const uint8_t* message, size_t length, OvexFileId* file) {
  if (!isControl(message, length) || length < 20 || !file) return -1;
  memcpy(file->data(), message + 4, file->size());
  return 0;
}

int ovex_read_ranges(const uint8_t* message, size_t length, OvexRangeList* list) {
  constexpr uint64_t kHeader = 36;
  if (!isControl(message, length) || length < kHeader || !list) return -1;
  uint32_t unit = readU32(message + 28);
  uint16_t width = readU16(message + 32);
  uint16_t count = readU16(message + 34);
  // The width is the divisor of the layout: only these four split into two halves that
  // readUnsigned can take. For other widths the length check is skipped, because no pair is read.
  bool knownWidth = width == 2 || width == 4 || width == 8 || width == 16;
  if (knownWidth && kHeader + uint64_t{width} * count > length) return -1;
  memcpy(list->file.data(), message + 4, list->file.size());
  list->unit = unit;
  list->pairWidth = width;
  list->pairCount = count;
  list->ranges.clear();
  // Still a success: the caller gets the file id and the header values with an empty range list.
  // So pairCount is the number claimed, which can differ from ranges.size().
  if (!knownWidth) return 0;
  const size_t half = width / 2u;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* pair = message + kHeader + uint64_t{width} * i;
    // Example: width 4 and unit 1024 with the pair (3, 5) read two u16 values and give offset 3072
    // and length 2048. The end is exclusive, so start == end gives a range of length 0, which is
    // kept.
    uint64_t start = readUnsigned(pair, half);
    uint64_t end = readUnsigned(pair + half, half);
    if (end < start) continue;
    // With width 16, end can use all 64 bits and unit 32 more, so the product needs 128 bits to be
    // tested for overflow. A pair that fails is dropped without failing the message.
    unsigned __int128 endBytes = static_cast<unsigned __int128>(end) * unit;
    if (endBytes > UINT64_MAX) continue;
    uint64_t startBytes = start * unit;  // start <= end: fits as well
    list->ranges.push_back({startBytes, static_cast<uint64_t>(endBytes) - startBytes});
  }
  return 0;
}

int ovex_read_data(const uint8_t* message, size_t length, OvexDataBlock* block) {
  constexpr uint64_t kHeader = 36;
  // Data messages have no opcode and their own offsets, so isControl does not apply; the file id
  // starts at 5 instead of 4.
  if (!message || length < kHeader || message[0] != kOvexClassData || !block) return -1;
  uint16_t dataLength = readU16(message + 34);
  if (kHeader + dataLength > length) return -1;
  memcpy(block->file.data(), message + 5, block->file.size());
  block->blockNumber = readU32(message + 30);
  // No copy is made: the block is valid only while the message buffer lives and stays unchanged. A
  // data length of 0 is accepted, and bytes past the stated length are ignored.
  block->data = message + kHeader;
  block->length = dataLength;
  return 0;
}

std::string ovex_address_text(uint32_t networkOrderAddress) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr address{};
  address.s_addr = networkOrderAddress;
  // The fallback is also the text of address 0, so the result alone does not tell a failure from a
  // zero address.
  if (!inet_ntop(AF_INET, &address, text, sizeof text)) return "0.0.0.0";
  return text;
}

bool ovex_parse_address(const std::string& text, uint32_t* networkOrderAddress) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  // Null is allowed for a caller that only wants the text checked. On failure the output keeps its
  // old value.
  if (networkOrderAddress) *networkOrderAddress = address.s_addr;
  return true;
}

}  // namespace nimbrel
