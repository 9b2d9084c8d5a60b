// Feeds arbitrary bytes, cut into slices the first byte chooses, to the peer wire
// input buffer as a peer's stream (the 68-byte handshake, then length-prefixed
// messages), and hands every extension message to the extension handshake and
// peer-exchange readers. The messages cut from the stream must be the ones a plain
// reading of the whole stream finds, however the bytes arrive.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/bittorrent/extension_protocol.h"
#include "engine/bittorrent/peer_wire.h"

namespace {

using namespace nimbrel;

// What one message says of itself; traps where a promise is broken.
void checkMessage(const uint8_t* body, uint32_t length) {
  if (length == 0) return;  // keep-alive
  if (body[0] != PEER_EXTENDED || length < 2) return;
  const uint8_t* payload = body + 2;
  size_t size = length - 2;
  if (body[1] == 0) {
    ExtensionHandshake handshake;
    // A payload that is not a dictionary leaves the record as it was.
    if (!parse_extension_handshake(payload, size, &handshake) &&
        (handshake.encryption || handshake.hasPex || handshake.pexId != 0 || handshake.listenPort != 0))
      __builtin_trap();
    return;
  }
  std::vector<PeerAddress> peers;
  size_t count = parse_pex_message(payload, size, kMaxPeersPerPexMessage, &peers);
  if (count != peers.size() || count > kMaxPeersPerPexMessage) __builtin_trap();
}

// The messages of stream after the handshake as a plain reading finds them; false
// when the stream holds a length above the limit (the stream is then unusable).
bool plainMessages(const uint8_t* data, size_t size, std::vector<std::string>* out) {
  size_t at = kHandshakeLength;
  while (at < size && size - at >= 4) {
    uint32_t length = read_u32_be(data + at);
    if (length > kMaxMessageLength) return false;
    if (size - at - 4 < length) break;
    out->emplace_back(reinterpret_cast<const char*>(data + at + 4), length);
    at += 4 + length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> expected;
  bool usable = plainMessages(data, size, &expected);

  PeerInputBuffer input;
  uint8_t handshake[kHandshakeLength];
  size_t handshakeLength = 0;
  std::vector<std::string> seen;
  bool tooLong = false;
  // Slices of 1 to 4096 bytes, or whole reads, as the first byte says.
  size_t slice = size == 0 ? 1 : (data[0] & 0x80) ? PeerInputBuffer::kReadBytes : (data[0] % 64) * 64 + 1;
  for (size_t at = 0; at < size && !tooLong; at += slice) {
    size_t length = size - at < slice ? size - at : slice;
    if (!input.append(data + at, length)) __builtin_trap();  // parsed after every read: it always fits
    if (handshakeLength < kHandshakeLength) {
      handshakeLength += input.take(handshake + handshakeLength, kHandshakeLength - handshakeLength);
      if (handshakeLength < kHandshakeLength) continue;
      (void)has_protocol_name(handshake);
    }
    for (;;) {
      const uint8_t* body = nullptr;
      uint32_t messageLength = 0;
      PeerInputBuffer::Result result = input.next(&body, &messageLength);
      if (result == PeerInputBuffer::TOO_LONG) {
        tooLong = true;
        break;
      }
      if (result != PeerInputBuffer::MESSAGE) break;
      if (messageLength > kMaxMessageLength || (messageLength > 0 && !body)) __builtin_trap();
      seen.emplace_back(reinterpret_cast<const char*>(body), messageLength);
      checkMessage(body, messageLength);
    }
  }
  if (handshakeLength == kHandshakeLength && memcmp(handshake, data, kHandshakeLength) != 0) __builtin_trap();
  if (tooLong == usable) __builtin_trap();
  if (usable && seen != expected) __builtin_trap();
  if (!usable && (seen.size() > expected.size() || !std::equal(seen.begin(), seen.end(), expected.begin())))
    __builtin_trap();
  return 0;
}
