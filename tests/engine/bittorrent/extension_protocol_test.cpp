// The extension handshake and peer-exchange messages, built and read.
#include <gtest/gtest.h>

#include <sstream>

#include "engine/bittorrent/extension_protocol.h"
#include "engine/common/bencode.h"

namespace nimbrel {
namespace {

// The pointer looks into s's own storage, so s must stay alive and unchanged while it is used;
// callers pass the length separately.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Builds 127.0.0.last. The port is in host order: 6881 goes in as is and appears as the bytes 1A
// E1 only in a built message.
PeerAddress v4(uint8_t last, uint16_t port) {
  PeerAddress peer;
  peer.address[0] = 127;
  peer.address[3] = last;
  peer.port = port;
  return peer;
}

TEST(ExtensionHandshake, OursIsSeventyNineBytes) {
  std::string dict = build_extension_handshake(43342);
  EXPECT_EQ(dict, "d1:md6:ut_pexi1ee1:pi43342e4:reqqi100e11:upload_onlyi0e1:v17:Transmission 2.33e");
  EXPECT_EQ(dict.size(), 79u);
  // Port 0 means there is no port to tell, so the "p" key is left out instead of being sent as 0.
  EXPECT_EQ(build_extension_handshake(0).find("1:p"), std::string::npos);
}

TEST(ExtensionHandshake, WhatIsReadFromAPeers) {
  struct Case {
    const char* payload;
    bool ok;
    bool encryption;
    bool hasPex;
    uint32_t pexId;
    uint16_t port;
  };
  // "ut_pex" being present and its id are separate results: an id of 0 still gives hasPex.
  // 4294967298 is 2^32 + 2, so its low 32 bits give 2. Valid bencode whose root is a list is
  // refused like garbage.
  const Case cases[] = {
      {"d1:md6:ut_pexi3eee", true, false, true, 3, 0},
      {"d1:ei1e1:md6:ut_pexi0ee1:pi6881ee", true, true, true, 0, 6881},
      {"d1:ei0e1:mi5e1:pi70000ee", true, false, false, 0, 0},    // "m" not a dictionary, "p" out of range
      {"d1:md6:ut_pex3:abcee", true, false, true, 0, 0},          // a non-integer id counts as 0
      {"d1:md6:ut_pexi4294967298eee", true, false, true, 2, 0},   // low 32 bits
      {"d1:md11:ut_metadatai2eee", true, false, false, 0, 0},
      {"not bencode", false, false, false, 0, 0},
      {"li1ee", false, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    std::string payload = c.payload;
    ExtensionHandshake got;
    ASSERT_EQ(parse_extension_handshake(bytes(payload), payload.size(), &got), c.ok) << c.payload;
    // After a refusal the fields are not compared; only the return value matters.
    if (!c.ok) continue;
    EXPECT_EQ(got.encryption, c.encryption) << c.payload;
    EXPECT_EQ(got.hasPex, c.hasPex) << c.payload;
    EXPECT_EQ(got.pexId, c.pexId) << c.payload;
    EXPECT_EQ(got.listenPort, c.port) << c.payload;
  }
}

TEST(PexMessage, ShapeOfWhatWeSend) {
  std::vector<PexPeer> peers = {{v4(2, 6881), 0}, {v4(3, 80), kPexFlagEncryption}};
  std::string message = build_pex_message(peers);
  std::istringstream in(message);
  BValue root;
  in >> root;
  const BDict& dict = root.getDict();
  ASSERT_EQ(dict.size(), 2u);
  // Each peer takes 4 address bytes and 2 port bytes, high byte first: 80 becomes 00 50. The
  // explicit length 12 keeps the zero bytes, which would otherwise end the string early.
  EXPECT_EQ(dict.at("added").getString(), std::string("\x7F\x00\x00\x02\x1A\xE1\x7F\x00\x00\x03\x00\x50", 12));
  // One flag byte per peer, in the order of "added".
  EXPECT_EQ(dict.at("added.f").getString(), std::string("\x00\x01", 2));

  PexPeer six;
  six.address.isIPv6 = true;
  six.address.address[15] = 1;
  six.address.port = 6881;
  in = std::istringstream(build_pex_message({six}));
  in >> root;
  // A family without peers gets no key. An IPv6 entry is 16 + 2 = 18 bytes.
  EXPECT_EQ(root.getDict().count("added"), 0u);
  EXPECT_EQ(root.getDict().at("added6").getString().size(), 18u);
  EXPECT_EQ(root.getDict().at("added6.f").getString(), std::string(1, '\0'));
  // Without peers the result is an empty string, not an empty dictionary.
  EXPECT_TRUE(build_pex_message({}).empty());
}

TEST(PexMessage, WhatAPeersMessageAddsAndItsBound) {
  // Two whole 6-byte entries and one stray byte, which must not become a third peer.
  std::string thirteen = std::string("\x7F\x00\x00\x02\x1A\xE1\x7F\x00\x00\x03\x1A\xE2", 12) + "q";
  BDict dict;
  dict["added"] = BValue::fromString(thirteen);
  // The same peers under "dropped" must add nothing, so the count stays 2, not 4.
  dict["dropped"] = BValue::fromString(thirteen);
  std::string payload = BValue::fromDict(dict).encode();
  std::vector<PeerAddress> peers;
  EXPECT_EQ(parse_pex_message(bytes(payload), payload.size(), 50, &peers), 2u);
  EXPECT_EQ(peers[1].port, 6882);

  // In turn: not bencode, a root that is no dictionary, then an integer and a list where a string
  // belongs.
  const std::string nothing[] = {"garbage", "i1e", "d5:addedi5ee", "d6:added6li1eee"};
  for (const std::string& body : nothing) {
    peers.clear();
    EXPECT_EQ(parse_pex_message(bytes(body), body.size(), 50, &peers), 0u) << body;
  }

  // A hostile message listing far more than a peer may: the bound holds across families.
  std::string many, many6;
  // The index is split over two address bytes, so all 400 peers differ: 399 gives 127.2.1.143.
  for (int i = 0; i < 400; ++i) many += std::string("\x7F\x02", 2) + char(i >> 8) + char(i & 0xFF) + "\x1A\xE1";
  for (int i = 0; i < 100; ++i) many6 += std::string(15, '\x20') + char(i) + "\x1A\xE1";
  dict.clear();
  dict["added"] = BValue::fromString(many);
  dict["added6"] = BValue::fromString(many6);
  payload = BValue::fromDict(dict).encode();
  peers.clear();
  EXPECT_EQ(parse_pex_message(bytes(payload), payload.size(), kMaxPeersPerPexMessage, &peers), kMaxPeersPerPexMessage);
}

}  // namespace
}  // namespace nimbrel
