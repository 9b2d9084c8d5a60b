/*
 * Wraps an opcode and body into a control datagram and unwraps received datagrams, using two XOR
 * layers keyed by checksums. Encoding checksums and scrambles the inner part first, then does the
 * same to everything after the first four bytes, inner part included. Decoding must therefore undo
 * the outer layer before the inner one. Both ends need the same two tables and checksum start.
 * Decoding works in place, so the message it returns lies in the caller's datagram.
 */
#include "engine/download/ovex_packet.h"

#include <cstring>

namespace nimbrel {
namespace {

// The decoder reads this length as a signed byte, so it must stay at or below 127. With 5, the
// message starts at byte 28, and kOvexControlPacketExtra has to match that.
constexpr uint8_t kFillerLength = 5;
constexpr uint8_t kFillerByte = 0x1D;
constexpr uint32_t kInnerWords[3] = {12345, 23456, 0};
constexpr size_t kInnerHeaderBytes = 12;

struct CrcTable {
  uint32_t entries[256];
  CrcTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t value = i;
      for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
      entries[i] = value;
    }
  }
};

const CrcTable& crcTable() {
  static const CrcTable table;
  return table;
}

void putU32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t getU32(const uint8_t* in) {
  return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}

// XORs data[i] with table[(key + i) mod 1024].
void scramble(const std::array<uint8_t, kOvexTableBytes>& table, uint32_t key, uint8_t* data, size_t length) {
  // The mask equals the modulo because the table size is a power of two; key 1020 reaches index 0
  // at i = 4. XOR undoes itself, so the same call scrambles and restores.
  for (size_t i = 0; i < length; ++i) data[i] ^= table[(key + static_cast<uint32_t>(i)) & (kOvexTableBytes - 1)];
}

}  // namespace

bool OvexCodecTables::assign(const std::string& innerTable, const std::string& outerTable, uint32_t start) {
  // Both sizes are checked before either copy, so a refused call leaves the earlier tables in
  // place.
  if (innerTable.size() != kOvexTableBytes || outerTable.size() != kOvexTableBytes) return false;
  memcpy(inner.data(), innerTable.data(), kOvexTableBytes);
  memcpy(outer.data(), outerTable.data(), kOvexTableBytes);
  checksumStart = start;
  return true;
}

uint32_t ovex_checksum(uint32_t start, const uint8_t* data, size_t length) {
  const uint32_t* entries = crcTable().entries;
  uint32_t value = start;
  // The CRC-32 table step without the usual final inversion; empty data returns start unchanged.
  for (size_t i = 0; i < length; ++i) value = (value >> 8) ^ entries[(value ^ data[i]) & 0xFF];
  return value;
}

std::vector<uint8_t> ovex_encode_packet(const OvexCodecTables& tables, const uint8_t* opcodeAndBody, size_t length) {
  const size_t messageLength = 2 + length;
  std::vector<uint8_t> packet(kOvexControlPacketExtra + messageLength);
  uint8_t* tail = packet.data() + 4;
  size_t at = 0;
  tail[at++] = kFillerLength;
  for (int i = 0; i < kFillerLength; ++i) tail[at++] = kFillerByte;
  tail[at++] = kOvexKindControl;
  tail[at++] = 1;
  uint8_t* c1Field = tail + at;
  at += 4;
  uint8_t* inner = tail + at;
  for (int i = 0; i < 3; ++i) putU32(inner + 4 * i, kInnerWords[i]);
  inner[kInnerHeaderBytes] = static_cast<uint8_t>(kOvexClassControl);
  inner[kInnerHeaderBytes + 1] = static_cast<uint8_t>(kOvexClassControl >> 8);
  if (length > 0) memcpy(inner + kInnerHeaderBytes + 2, opcodeAndBody, length);
  const size_t innerLength = kInnerHeaderBytes + messageLength;

  // Taken over the plain bytes, before they are scrambled with it; the decoder can compare only
  // after restoring them.
  uint32_t c1 = ovex_checksum(tables.checksumStart, inner, innerLength);
  scramble(tables.inner, c1, inner, innerLength);
  putU32(c1Field, c1);
  const size_t tailLength = packet.size() - 4;
  // Covers the filler, c1 and the already scrambled inner part, so it must come after both are in
  // place.
  uint32_t c2 = ovex_checksum(tables.checksumStart, tail, tailLength);
  scramble(tables.outer, c2, tail, tailLength);
  putU32(packet.data(), c2);
  return packet;
}

int ovex_decode_packet(const OvexCodecTables& tables, uint8_t* datagram, size_t length, OvexDecodedPacket* out) {
  if (!datagram || !out || length < 5) return -1;
  uint32_t c2 = getU32(datagram);
  // The datagram is changed from here on, even when decoding later fails, so it cannot be decoded
  // a second time.
  scramble(tables.outer, c2, datagram + 4, length - 4);
  int filler = static_cast<int8_t>(datagram[4]);
  if (filler < 0) return -1;
  const size_t kindAt = 5 + static_cast<size_t>(filler);
  if (length <= kindAt) return -1;
  uint8_t kind = datagram[kindAt];
  if (kind == kOvexKindData) {
    // Data packets have no inner layer. Their message starts at the kind byte itself, not after
    // it.
    out->kind = kind;
    out->message = datagram + kindAt;
    out->length = length - kindAt;
    return 0;
  }
  if (kind != kOvexKindControl) return -1;
  // With 5 filler bytes: kind at 10, c1 at 12, inner part at 16, message at 28.
  const size_t innerAt = kindAt + 6;  // kind, the byte 1, c1
  const size_t messageAt = innerAt + kInnerHeaderBytes;
  // A control packet needs its header words and at least one message byte.
  if (length <= messageAt) return -1;
  uint32_t c1 = getU32(datagram + kindAt + 2);
  uint8_t* inner = datagram + innerAt;
  const size_t innerLength = length - innerAt;
  scramble(tables.inner, c1, inner, innerLength);
  // A wrong table, start value or damaged inner byte normally shows up here; out is still
  // untouched then.
  if (ovex_checksum(tables.checksumStart, inner, innerLength) != c1) return -1;
  out->kind = kind;
  out->message = datagram + messageAt;
  out->length = length - messageAt;
  return 0;
}

}  // namespace nimbrel
