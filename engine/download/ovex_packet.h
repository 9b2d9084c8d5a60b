#pragma once
// The scrambled UDP packet format of the Ovex peer network.
//
// A control packet (kind 1) carrying a message of m bytes (class word included) is
// 28 + m bytes:
//   u32 outer checksum c2 (plain)
//   byte filler length t (5) | t bytes 0x1D | byte kind (1) | byte 1 | u32 inner
//   checksum c1 | u32 12345 | u32 23456 | u32 0 | the message
// Everything after c2 is XORed with the outer table from (c2 + j) mod 1024; the
// three header words and the message are first XORed with the inner table from
// (c1 + i) mod 1024. c1 is the checksum of the inner layer before scrambling, c2
// that of everything after c2 once the inner layer is scrambled. A data packet
// (kind 2, received only) has the same first 5 + t bytes followed by the data
// message itself, whose byte 0 is the kind byte; it has no inner layer.
//
// Checksums are CRC-32 over the reflected table of polynomial 0xEDB88320, started
// from the network's own start value, without final inversion. The two tables and
// the start value are the network's and come from settings.
//
// Little-endian throughout. Pure functions; any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel {

constexpr size_t kOvexTableBytes = 1024;
// A control packet is 28 bytes longer than its message (class word included).
constexpr size_t kOvexControlPacketExtra = 28;
constexpr uint16_t kOvexClassControl = 1;
constexpr uint16_t kOvexClassData = 2;
constexpr uint8_t kOvexKindControl = 1;
constexpr uint8_t kOvexKindData = 2;

// The network's scrambling tables and checksum start value.
struct OvexCodecTables {
  std::array<uint8_t, kOvexTableBytes> inner{};
  std::array<uint8_t, kOvexTableBytes> outer{};
  uint32_t checksumStart = 0;

  // Takes both tables from texts of exactly 1024 bytes each; false (record
  // unchanged) when either has another length.
  bool assign(const std::string& innerTable, const std::string& outerTable, uint32_t start);
};

// The running CRC-32 of data from start (no final inversion).
uint32_t ovex_checksum(uint32_t start, const uint8_t* data, size_t length);

// The control packet for one message: opcodeAndBody is the u16 opcode followed by
// the body (the class word 1 is put in front here). 28 + 2 + length bytes.
std::vector<uint8_t> ovex_encode_packet(const OvexCodecTables& tables, const uint8_t* opcodeAndBody, size_t length);

// One decoded datagram: the message inside it (pointing into the datagram).
struct OvexDecodedPacket {
  uint8_t kind = 0;                 // 1 control packet, 2 data packet
  const uint8_t* message = nullptr;  // byte 0 is the class (1 control, 2 data)
  size_t length = 0;                // bytes of the message, at least 1
};

// Descrambles datagram in place and finds its message. Returns 0; -1 (datagram
// dropped) when it is too short for the header it claims, has a negative filler
// length, an unknown kind, an inner checksum that does not match, or no message.
// The outer checksum is not verified.
[[nodiscard]] int ovex_decode_packet(const OvexCodecTables& tables, uint8_t* datagram, size_t length,
                                     OvexDecodedPacket* out);

}  // namespace nimbrel
