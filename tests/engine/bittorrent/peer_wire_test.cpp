/*
 * Checks the peer protocol's bytes in both directions: the handshake and peer id that are built,
 * and the input buffer that cuts a byte stream into length-prefixed messages. Streams are made by
 * message(), and cut() feeds them to a buffer in chosen chunk sizes and records the lengths that
 * come out, so that different splits of the same bytes can be compared. The last test fills the
 * buffer from a socket with receive() before it takes messages out with next().
 */
#include "engine/bittorrent/peer_wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace nimbrel {
namespace {

// The length is written as given, whatever payload follows, so a test can claim more than it
// sends. It counts the id: 13 is one id byte and 12 of payload, and 0 is a bare prefix without an
// id.
std::string message(uint32_t length, uint8_t id, size_t payload) {
  std::string bytes(4, '\0');
  write_u32_be(reinterpret_cast<uint8_t*>(&bytes[0]), length);
  if (length > 0) bytes.push_back(static_cast<char>(id));
  bytes.append(payload, 'x');
  return bytes;
}

TEST(PeerWireTest, HandshakeBytes) {
  uint8_t infoHash[20], peerId[20], handshake[kHandshakeLength];
  for (int i = 0; i < 20; ++i) {
    infoHash[i] = static_cast<uint8_t>(i);
    peerId[i] = static_cast<uint8_t>(100 + i);
  }
  build_handshake(handshake, infoHash, peerId, true);
  EXPECT_EQ(handshake[0], 19);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(handshake + 1), 19), "BitTorrent protocol");
  // The lowest bit of the last byte is the DHT flag, which the final argument switches; it lies at
  // 20 + 7 = 27 in the handshake.
  const uint8_t reserved[8] = {0, 0, 0, 0, 0, 0x10, 0, 0x01};
  EXPECT_EQ(memcmp(handshake + 20, reserved, 8), 0);
  EXPECT_EQ(memcmp(handshake + 28, infoHash, 20), 0);
  EXPECT_EQ(memcmp(handshake + 48, peerId, 20), 0);
  EXPECT_TRUE(has_protocol_name(handshake));
  build_handshake(handshake, infoHash, peerId, false);
  EXPECT_EQ(handshake[27], 0);  // no DHT: the bit stays clear
  handshake[0] = 18;
  EXPECT_FALSE(has_protocol_name(handshake));
}

TEST(PeerWireTest, PeerIdShape) {
  for (int round = 0; round < 50; ++round) {
    uint8_t id[kPeerIdLength];
    make_peer_id(id);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id), 8), "-TR300Z-");
    for (int i = 8; i < 19; ++i) EXPECT_TRUE(isalnum(id[i])) << i;
    EXPECT_EQ(id[19], 0);
  }
}

// Feeds the stream in chunks of the given sizes (cycled) and returns the message
// lengths read, or -1 for a stream that became unusable.
std::vector<int64_t> cut(const std::string& stream, std::vector<size_t> chunks) {
  PeerInputBuffer buffer;
  std::vector<int64_t> seen;
  size_t at = 0, next = 0;
  while (at < stream.size()) {
    size_t part = std::min(chunks[next++ % chunks.size()], stream.size() - at);
    EXPECT_TRUE(buffer.append(reinterpret_cast<const uint8_t*>(stream.data() + at), part));
    at += part;
    // One chunk may complete several messages, so the buffer is drained before more is appended.
    for (;;) {
      const uint8_t* body = nullptr;
      uint32_t length = 0;
      PeerInputBuffer::Result result = buffer.next(&body, &length);
      if (result == PeerInputBuffer::TOO_LONG) {
        seen.push_back(-1);
        return seen;
      }
      if (result != PeerInputBuffer::MESSAGE) break;
      seen.push_back(length);
      if (length > 0) {
        EXPECT_EQ(body[0], 7);
      }
    }
  }
  return seen;
}

TEST(PeerWireTest, MessagesAreCutTheSameHoweverTheBytesArrive) {
  std::string stream = message(0, 0, 0) + message(13, 7, 12) + message(16393, 7, 16392) + message(0, 0, 0) +
                       message(kMaxMessageLength, 7, kMaxMessageLength - 1);
  std::vector<int64_t> expected = {0, 13, 16393, 0, kMaxMessageLength};
  for (std::vector<size_t> chunks : {std::vector<size_t>{1}, {3}, {5, 2}, {4096}, {131072}, {stream.size()}}) {
    EXPECT_EQ(cut(stream, chunks), expected) << chunks[0];
  }
}

TEST(PeerWireTest, LengthAboveTheLimitMakesTheStreamUnusable) {
  // Only the prefix and an id are sent: the length alone condemns the stream, before any payload
  // arrives.
  EXPECT_EQ(cut(message(kMaxMessageLength + 1, 7, 0), {64}), (std::vector<int64_t>{-1}));
  // A message ahead of the bad length is still delivered. 0xFFFFFFFF would wrap to 3 if the four
  // prefix bytes were added to it in 32 bits.
  EXPECT_EQ(cut(message(13, 7, 12) + message(0xFFFFFFFF, 7, 0), {2}), (std::vector<int64_t>{13, -1}));
}

TEST(PeerWireTest, ReceiveReadsLargeChunksAndReportsTheEnd) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  std::string stream = message(16393, 7, 16392) + message(13, 7, 12);
  ASSERT_EQ(write(pair[0], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  // With the writing end closed, the second receive can report 0 once the 16397 + 17 buffered
  // bytes are read, instead of blocking.
  close(pair[0]);
  PeerInputBuffer buffer;
  EXPECT_EQ(buffer.receive(pair[1]), static_cast<ssize_t>(stream.size()));
  const uint8_t* body;
  uint32_t length;
  EXPECT_EQ(buffer.next(&body, &length), PeerInputBuffer::MESSAGE);
  EXPECT_EQ(length, 16393u);
  EXPECT_EQ(buffer.next(&body, &length), PeerInputBuffer::MESSAGE);
  EXPECT_EQ(length, 13u);
  EXPECT_EQ(buffer.next(&body, &length), PeerInputBuffer::NEED_MORE);
  EXPECT_EQ(buffer.receive(pair[1]), 0);  // end of stream
  close(pair[1]);
}

}  // namespace
}  // namespace nimbrel
