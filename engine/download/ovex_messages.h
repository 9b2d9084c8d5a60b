#pragma once
// The messages of the Ovex network: builders of what this client sends and
// readers of what it receives. A message starts with the u16 class (1 control,
// 2 data); a control message goes on with the u16 opcode and its body. Offsets
// below are within the message; fields are little-endian except IPv4 addresses,
// which are the four address bytes in network order.
//
// Every reader checks the message's length against its fixed header (and, for
// lists, against the header's count, computed in 64 bits) before it reads a
// field, and returns -1 for a message that does not hold what it claims.
//
// Builders return the opcode and body without the class word (the packet encoder
// adds it). Pure functions; any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel {

using OvexFileId = std::array<uint8_t, 16>;
using OvexSessionId = std::array<uint8_t, 8>;

constexpr uint32_t kOvexBlockBytes = 1024;  // block b covers file bytes b × 1024 .. b × 1024 + 1023

// Opcodes this client sends or reads.
enum OvexOpcode : uint16_t {
  OVEX_OPCODE_SESSION = 1,       // to server B: open a session
  OVEX_OPCODE_LOGIN_REPLY = 2,   // from a server: the session id
  OVEX_OPCODE_PEER_HELLO = 14,   // to a peer: file id and size
  OVEX_OPCODE_PEER_WELCOME = 15,  // from a peer
  OVEX_OPCODE_BLOCKS = 16,       // to a peer: the blocks asked for
  OVEX_OPCODE_STATUS = 18,       // to server A
  OVEX_OPCODE_PEER_INFO = 48,    // to and from a peer
  OVEX_OPCODE_PEER_INFO_ALT = 49,  // from a peer, handled like 48
  OVEX_OPCODE_RANGES = 53,       // to and from a peer: the byte ranges held
  OVEX_OPCODE_SESSION_DETAIL = 72,  // to server B, right after opcode 1
  OVEX_OPCODE_SERVER_MOVE = 73,  // from a server: server A's address
  OVEX_OPCODE_FILE_QUERY = 74,   // to server A
  OVEX_OPCODE_PEER_LIST = 75,    // from server A: peers holding a file
  OVEX_OPCODE_LOGIN = 76,        // to server A
  OVEX_OPCODE_ADDRESS = 80,      // to server A
  OVEX_OPCODE_FILE_SIZE = 102,   // to server A
};

// Where this client is reached, as sent to the servers.
struct OvexLocalEndpoint {
  uint32_t address = 0;  // IPv4, network order
  uint16_t port = 0;
};

// Builders (opcode and body).
std::vector<uint8_t> ovex_build_session_request();                                  // 1
std::vector<uint8_t> ovex_build_session_detail();                                   // 72
std::vector<uint8_t> ovex_build_login(const OvexSessionId& session, const OvexLocalEndpoint& local);  // 76
std::vector<uint8_t> ovex_build_file_query(const OvexSessionId& session, const OvexFileId& file);     // 74
std::vector<uint8_t> ovex_build_status(const OvexSessionId& session);                               // 18
std::vector<uint8_t> ovex_build_address(const OvexSessionId& session, const OvexLocalEndpoint& local);  // 80
std::vector<uint8_t> ovex_build_file_size(const OvexSessionId& session, const OvexFileId& file,
                                          uint64_t fileSize);                                       // 102
std::vector<uint8_t> ovex_build_peer_hello(const OvexFileId& file, uint64_t fileSize,
                                           const OvexSessionId& session);                           // 14
// peerAddress: the peer's IPv4 in network order; peerPort: host order.
std::vector<uint8_t> ovex_build_peer_info(const OvexFileId& file, const OvexSessionId& session,
                                          uint32_t peerAddress, uint16_t peerPort);                 // 48
std::vector<uint8_t> ovex_build_empty_ranges(const OvexFileId& file);                                // 53
// One or two block numbers; any other count builds an empty vector.
std::vector<uint8_t> ovex_build_block_request(const OvexFileId& file, const OvexSessionId& session,
                                              const uint32_t* blocks, size_t count);                // 16

// Readers. Each returns 0 and fills its record, or -1 when the message is malformed.

// The opcode of a control message (the low byte of the u16 at [2]); -1 when the
// message is shorter than 4 bytes or its class is not 1.
int ovex_read_opcode(const uint8_t* message, size_t length, uint8_t* opcode);

// Opcode 2: at least 12 bytes; [4..11] the session id.
int ovex_read_login_reply(const uint8_t* message, size_t length, OvexSessionId* session);

// Opcode 73: exactly 33 bytes; [4] must be 1; [21..24] the IPv4 (network order);
// [25..26] the port. An address of 0.0.0.0 or 255.255.255.255 is refused (-1).
int ovex_read_server_move(const uint8_t* message, size_t length, uint32_t* address, uint16_t* port);

struct OvexPeerAddress {
  uint32_t address = 0;  // IPv4, network order
  uint16_t port = 0;
};

// Opcode 75: [4..19] file id; [28..29] u16 count; from [38] count entries of 54
// bytes ([0..3] IPv4, [4..5] u16 port). Needs 38 + 54 × count bytes.
int ovex_read_peer_list(const uint8_t* message, size_t length, OvexFileId* file, std::vector<OvexPeerAddress>* peers);

// Opcodes 15, 48 and 49: at least 20 bytes; [4..19] the file id.
int ovex_read_file_id(const uint8_t* message, size_t length, OvexFileId* file);

// One byte range a peer holds.
struct OvexByteRange {
  uint64_t offset = 0;  // bytes
  uint64_t length = 0;  // bytes
};

struct OvexRangeList {
  OvexFileId file{};
  uint32_t unit = 0;         // bytes per range unit
  uint16_t pairWidth = 0;    // bytes per (start, end) pair
  uint16_t pairCount = 0;
  std::vector<OvexByteRange> ranges;  // offset = start × unit, length = (end − start) × unit
};

// Opcode 53: [4..19] file id; [28..31] u32 unit; [32..33] u16 pair width; [34..35]
// u16 pair count; the pairs from [36]. Widths 2, 4, 8 and 16 hold two unsigned
// values of width / 2 bytes each, start then end; the message needs 36 + width ×
// count bytes. A pair with end < start, or whose end × unit does not fit in 64
// bits, gives no range; a width other than those four gives no ranges at all.
int ovex_read_ranges(const uint8_t* message, size_t length, OvexRangeList* list);

// A data message (class 2): [5..20] file id; [30..33] u32 block number; [34..35]
// u16 data length; the data from [36]. Needs 36 + data length bytes.
struct OvexDataBlock {
  OvexFileId file{};
  uint32_t blockNumber = 0;
  const uint8_t* data = nullptr;  // points into the message
  size_t length = 0;
  // The block's first file byte: block number × 1024.
  uint64_t offset() const { return uint64_t{blockNumber} * kOvexBlockBytes; }
};
int ovex_read_data(const uint8_t* message, size_t length, OvexDataBlock* block);

// Dotted text of an IPv4 address in network order.
std::string ovex_address_text(uint32_t networkOrderAddress);
// The network-order address of dotted text; false when text is not a dotted IPv4.
bool ovex_parse_address(const std::string& text, uint32_t* networkOrderAddress);

}  // namespace nimbrel
