#pragma once
// The BitTorrent peer wire format: the 68-byte handshake, the message ids, the
// peer id, and a reader that cuts a byte stream into length-prefixed messages
// however the bytes arrive. Integers on the wire are big-endian.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

struct evbuffer;

namespace nimbrel {

enum PeerMessageId : uint8_t {
  PEER_CHOKE = 0,
  PEER_UNCHOKE = 1,
  PEER_INTERESTED = 2,
  PEER_NOT_INTERESTED = 3,
  PEER_HAVE = 4,
  PEER_BITFIELD = 5,
  PEER_REQUEST = 6,
  PEER_PIECE = 7,
  PEER_CANCEL = 8,
  PEER_PORT = 9,
  PEER_SUGGEST_PIECE = 13,
  PEER_HAVE_ALL = 14,
  PEER_HAVE_NONE = 15,
  PEER_REJECT_REQUEST = 16,
  PEER_ALLOWED_FAST = 17,
  PEER_EXTENDED = 20,
};

constexpr int kHandshakeLength = 68;
constexpr int kInfoHashLength = 20;
constexpr int kPeerIdLength = 20;
constexpr int kHandshakeInfoHashOffset = 28;
constexpr int kHandshakePeerIdOffset = 48;
// Reserved bits of the handshake: byte 20 + 5 bit 0x10 extension protocol, byte
// 20 + 7 bit 0x01 DHT.
constexpr int kReservedExtensionByte = 25;
constexpr uint8_t kReservedExtensionBit = 0x10;
constexpr int kReservedDhtByte = 27;
constexpr uint8_t kReservedDhtBit = 0x01;
// Longest message body (id and payload) accepted, bytes.
constexpr uint32_t kMaxMessageLength = 98304;

// Writes the handshake: 19, "BitTorrent protocol", the reserved bytes (extension
// bit always, the DHT bit when dht), the info-hash and the peer id.
void build_handshake(uint8_t out[kHandshakeLength], const uint8_t* infoHash, const uint8_t* peerId, bool dht);
// True when the first 20 bytes are 19 and "BitTorrent protocol".
bool has_protocol_name(const uint8_t* handshake);
// This client's peer id: "-TR300Z-", 11 characters of [0-9A-Za-z] drawn from the
// system's random source, then one zero byte.
void make_peer_id(uint8_t out[kPeerIdLength]);

uint32_t read_u32_be(const uint8_t* p);
void write_u32_be(uint8_t* p, uint32_t value);

// The bytes received from a peer and not parsed yet, read straight from the socket
// into one buffer and cut into length-prefixed messages in place: a message is
// handed out as a pointer into the buffer, valid until the next read or append.
// Each message is a 4-byte big-endian length L, then L bytes (the id and the
// payload); L = 0 is a keep-alive.
class PeerInputBuffer {
 public:
  // Bytes asked of the socket per read at most.
  static constexpr size_t kReadBytes = 131072;
  static constexpr size_t kCapacity = kReadBytes + kMaxMessageLength + 4;

  enum Result {
    NEED_MORE,  // no complete message is buffered
    MESSAGE,    // *body and *length describe the next message, which is consumed
    TOO_LONG,   // a length above kMaxMessageLength: the stream is unusable
  };

  // Unread bytes.
  size_t size() const { return end - begin; }
  // Copies bytes to the end; false (nothing copied) when they do not fit.
  bool append(const uint8_t* data, size_t length);
  // Takes up to length unread bytes out (the handshake); returns how many.
  size_t take(uint8_t* out, size_t length);
  // One recv(2) of at most kReadBytes into the free room: its result (0 at the end
  // of the stream, -1 with errno set on an error). *drained, when given, tells
  // whether the read got less than the room it had (the socket was emptied).
  ssize_t receive(int fd, bool* drained = nullptr);
  Result next(const uint8_t** body, uint32_t* length);

 private:
  // Moves the unread bytes to the front when fewer than want bytes are free behind them.
  void makeRoom(size_t want);

  std::unique_ptr<uint8_t[]> data;
  size_t begin = 0;
  size_t end = 0;
};

}  // namespace nimbrel
