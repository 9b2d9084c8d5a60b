/*
 * Builds and checks handshakes and cuts a peer's byte stream into messages. PeerInputBuffer keeps
 * its unread bytes between begin and end: receive() and append() add at the end, take() and next()
 * advance begin without moving data. Only makeRoom() shifts bytes, which is why a body pointer
 * from next() lasts until the next read or append.
 */
#include "engine/bittorrent/peer_wire.h"

#include <sys/socket.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace nimbrel {
namespace {

constexpr char kProtocolName[] = "BitTorrent protocol";
constexpr char kPeerIdPrefix[] = "-TR300Z-";
constexpr char kPeerIdAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

}  // namespace

// The fields fill the 68 bytes exactly: 1 + 19 for the name, 8 reserved, 20 from offset 28, 20
// from offset 48. The memset leaves unused reserved bits zero.
void build_handshake(uint8_t out[kHandshakeLength], const uint8_t* infoHash, const uint8_t* peerId, bool dht) {
  memset(out, 0, kHandshakeLength);
  out[0] = 19;
  memcpy(out + 1, kProtocolName, 19);
  out[kReservedExtensionByte] = kReservedExtensionBit;
  if (dht) out[kReservedDhtByte] = kReservedDhtBit;
  memcpy(out + kHandshakeInfoHashOffset, infoHash, kInfoHashLength);
  memcpy(out + kHandshakePeerIdOffset, peerId, kPeerIdLength);
}

bool has_protocol_name(const uint8_t* handshake) {
  return handshake[0] == 19 && memcmp(handshake + 1, kProtocolName, 19) == 0;
}

void make_peer_id(uint8_t out[kPeerIdLength]) {
  memcpy(out, kPeerIdPrefix, 8);
  uint8_t random[11];
  if (RAND_bytes(random, sizeof random) != 1) {
    std::random_device device;
    for (uint8_t& byte : random) byte = static_cast<uint8_t>(device());
  }
  // Maps each random byte to one of 62 characters: 200 % 62 = 14 gives 'E'.
  for (int i = 0; i < 11; ++i) out[8 + i] = static_cast<uint8_t>(kPeerIdAlphabet[random[i] % 62]);
  out[19] = 0;
}

uint32_t read_u32_be(const uint8_t* p) {
  // Each byte is widened before its shift, so a top byte of 0x80 or more does not land in a signed
  // int's sign bit. Bytes 00 01 80 00 give 98304.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void write_u32_be(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

// Does not promise the room, so callers check what is free afterwards. Once next() reports
// NEED_MORE, at most 98307 bytes remain; moved to the front they leave 131073 free, enough for a
// full read.
void PeerInputBuffer::makeRoom(size_t want) {
  if (!data) data.reset(new uint8_t[kCapacity]);
  if (begin == end) begin = end = 0;
  if (kCapacity - end >= want || begin == 0) return;
  memmove(data.get(), data.get() + begin, end - begin);
  end -= begin;
  begin = 0;
}

bool PeerInputBuffer::append(const uint8_t* bytes, size_t length) {
  makeRoom(length);
  if (kCapacity - end < length) return false;
  memcpy(data.get() + end, bytes, length);
  end += length;
  return true;
}

size_t PeerInputBuffer::take(uint8_t* out, size_t length) {
  size_t count = std::min(length, size());
  if (count > 0) memcpy(out, data.get() + begin, count);
  begin += count;
  return count;
}

ssize_t PeerInputBuffer::receive(int fd, bool* drained) {
  makeRoom(kReadBytes);
  size_t room = std::min(kReadBytes, kCapacity - end);
  if (drained) *drained = false;
  if (room == 0) {  // whole messages are waiting to be parsed first
    // Reported as "try again", since a result of 0 would look like the end of the stream.
    errno = EAGAIN;
    return -1;
  }
  ssize_t got = ::recv(fd, data.get() + end, room, 0);
  if (got > 0) end += static_cast<size_t>(got);
  if (drained) *drained = got > 0 && static_cast<size_t>(got) < room;
  return got;
}

PeerInputBuffer::Result PeerInputBuffer::next(const uint8_t** body, uint32_t* length) {
  if (size() < 4) return NEED_MORE;
  uint32_t messageLength = read_u32_be(data.get() + begin);
  // Tested before waiting for the body, because a longer message might never fit the buffer. begin
  // stays put, so later calls give the same result.
  if (messageLength > kMaxMessageLength) return TOO_LONG;
  if (size() < 4 + static_cast<size_t>(messageLength)) return NEED_MORE;
  *body = data.get() + begin + 4;
  *length = messageLength;
  begin += 4 + messageLength;
  return MESSAGE;
}

}  // namespace nimbrel
