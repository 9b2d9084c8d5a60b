// The Ovex packet codec and message readers, against golden packets worked out
// separately, against the stand-ins' own codec, and from tables of malformed input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/download/ovex_messages.h"
#include "engine/download/ovex_packet.h"
#include "tests/support/ovex_stand_in.h"

namespace nimbrel {
namespace {

// Tables of a simple rule, so that the golden packets below could be worked out
// without this code: entry i = ((i × mul + add) XOR (i >> 3)) mod 256.
std::string ruleTable(int mul, int add) {
  std::string table;
  // The linear part repeats after 256 entries; the shift term is what makes the four quarters of
  // the table differ. With mul 7 and add 3, entry 0 is 3, while entry 256 is 3 XOR 32 = 35, so a
  // codec that wraps its index too early gives other bytes.
  for (int i = 0; i < 1024; ++i) table.push_back(static_cast<char>(((i * mul + add) ^ (i >> 3)) & 0xFF));
  return table;
}

constexpr uint32_t kGoldenStart = 0x5A17C3E1;

OvexCodecTables goldenTables() {
  OvexCodecTables tables;
  // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot be used in a
  // function that returns a value.
  EXPECT_TRUE(tables.assign(ruleTable(7, 3), ruleTable(13, 5), kGoldenStart));
  return tables;
}

test::OvexTestKeys goldenKeys() { return {ruleTable(7, 3), ruleTable(13, 5), kGoldenStart}; }

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    // High digit first and in lower case, because the result is compared as text with the golden
    // strings: the byte 0xA9 must come out as "a9".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::vector<uint8_t> unhex(const std::string& text) {
  std::vector<uint8_t> bytes;
  // Two digits make one byte, and an odd digit at the end is left out. std::stoi throws when a
  // pair does not start with a hex digit, so a mistyped constant mostly ends the test instead of
  // yielding a wrong byte.
  for (size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::string stringOf(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Opcode 1 (21 zero bytes) and opcode 72 under the golden tables.
const char kGoldenOpcode1[] =
    "000ea90b404f4271641b1221b3e9d972d6e8c4ac1bd07f678b9a968e9aebfeb7abb8446c5f4f5b23cffef20a3f2f1b136f100c2433";
// 43 bytes: 28 of packet overhead, the 2-byte class word, the 2-byte opcode and 11 bytes of body.
const char kGoldenOpcode72[] = "5fed5307f6d4c3ce3d280b1ebdc42e92c0477163e90712111b25c3312a3c4a275d5255670ce4eae9e3fd9b";
// A data packet (outer checksum 0xDEADBEEF) for block 5,000,000 of file id 00 01 .. 0f, data "abc".
const char kGoldenData[] =
    "efbeadde7076010c1f2a2addcec2f5e89a8c82b0a263757745532d3f0d0214e6f5c0cfdaa9b7808dde203841515e485664";

TEST(OvexPacket, GoldenPacketsAgreeWithTheStandInCodec) {
  OvexCodecTables tables = goldenTables();
  std::vector<uint8_t> opcode1 = ovex_build_session_request();
  std::vector<uint8_t> opcode72 = ovex_build_session_detail();
  EXPECT_EQ(hex(ovex_encode_packet(tables, opcode1.data(), opcode1.size())), kGoldenOpcode1);
  EXPECT_EQ(hex(ovex_encode_packet(tables, opcode72.data(), opcode72.size())), kGoldenOpcode72);
  // The stand-ins' codec builds the same bytes from the whole message.
  std::string message1 = test::OvexWire().u16(1).u16(1).zeros(21).str();
  EXPECT_EQ(hex(bytesOf(test::ovexTestEncodeControl(goldenKeys(), message1))), kGoldenOpcode1);

  // Both decoders read the golden packet back.
  std::vector<uint8_t> packet = unhex(kGoldenOpcode1);
  OvexDecodedPacket decoded;
  ASSERT_EQ(ovex_decode_packet(tables, packet.data(), packet.size(), &decoded), 0);
  EXPECT_EQ(decoded.kind, kOvexKindControl);
  // The decoder hands back the whole message, class word included, so it is compared with message1
  // and not with the shorter opcode1.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded.message), decoded.length), message1);
  std::string standInMessage;
  int kind = 0;
  ASSERT_TRUE(test::ovexTestDecode(goldenKeys(), stringOf(unhex(kGoldenOpcode1)), &standInMessage, &kind));
  EXPECT_EQ(standInMessage, message1);
}

TEST(OvexPacket, AGoldenDataPacketReachesTheDataReaderWithItsKindByte) {
  std::vector<uint8_t> packet = unhex(kGoldenData);
  OvexDecodedPacket decoded;
  ASSERT_EQ(ovex_decode_packet(goldenTables(), packet.data(), packet.size(), &decoded), 0);
  EXPECT_EQ(decoded.kind, kOvexKindData);
  ASSERT_GE(decoded.length, 1u);
  // A data message keeps its kind byte in front, where a control message starts with the class
  // word. ovex_read_data counts its offsets from that byte, so it must be passed on with the rest.
  EXPECT_EQ(decoded.message[0], 2);
  OvexDataBlock block;
  ASSERT_EQ(ovex_read_data(decoded.message, decoded.length, &block), 0);
  EXPECT_EQ(block.blockNumber, 5000000u);
  // 5,000,000 blocks of 1024 bytes. The product has to be formed in 64 bits: cut to 32 bits it
  // would be 825,032,704.
  EXPECT_EQ(block.offset(), 5120000000ull);  // above 4 GiB
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data), block.length), "abc");
  for (int i = 0; i < 16; ++i) EXPECT_EQ(block.file[static_cast<size_t>(i)], i);
}

TEST(OvexPacket, EveryMessageSizeRoundTripsThroughBothCodecs) {
  test::OvexTestKeys keys = test::OvexTestKeys::make(99);
  OvexCodecTables tables;
  ASSERT_TRUE(tables.assign(keys.inner, keys.outer, keys.checksumStart));
  // The sizes lie around and beyond the 1024 table entries, so that the table index has to wrap,
  // several times for 4000. Size 0 leaves a message of class word and opcode alone.
  for (size_t bodyLength : {0u, 1u, 21u, 1023u, 1024u, 1500u, 4000u}) {
    std::vector<uint8_t> body(2 + bodyLength);
    // The pattern also fills the two opcode bytes, since the codec has to carry whatever opcode it
    // is given. Adding bodyLength varies the content from one size to the next.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 31 + bodyLength);
    // For bodyLength 21 the body is 23 bytes with its opcode, the message 25 with its class word,
    // and the packet 53.
    std::vector<uint8_t> packet = ovex_encode_packet(tables, body.data(), body.size());
    // A message of m bytes (class word included) makes a packet of 28 + m bytes.
    ASSERT_EQ(packet.size(), 28 + 2 + body.size()) << bodyLength;
    std::string standIn;
    int kind = 0;
    ASSERT_TRUE(test::ovexTestDecode(keys, stringOf(packet), &standIn, &kind)) << bodyLength;
    // The length is given explicitly, because a plain literal would end at the zero byte of the
    // class word.
    EXPECT_EQ(standIn, std::string("\x01\x00", 2) + stringOf(body));
    OvexDecodedPacket decoded;
    ASSERT_EQ(ovex_decode_packet(tables, packet.data(), packet.size(), &decoded), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded.message), decoded.length), standIn);
    std::string fromStandIn = test::ovexTestEncodeControl(keys, standIn);
    // Compared with a fresh encoding, not with packet, which has been through the decoder by now.
    // Equality also requires that encoding the same message twice gives the same bytes.
    EXPECT_EQ(fromStandIn, stringOf(ovex_encode_packet(tables, body.data(), body.size())));
  }
}

TEST(OvexPacket, AFlippedBitInTheCheckedPartIsDropped) {
  OvexCodecTables tables = goldenTables();
  const std::vector<uint8_t> golden = unhex(kGoldenOpcode72);
  // From the inner checksum (offset 12) on, every single-bit change is caught.
  for (size_t bit = 12 * 8; bit < golden.size() * 8; ++bit) {
    // A fresh copy for each round, so that exactly one bit differs from the golden packet. Bit 96,
    // the first one tried, is the lowest bit of byte 12; the test says nothing about flips in the
    // 12 bytes before it.
    std::vector<uint8_t> packet = golden;
    packet[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    OvexDecodedPacket decoded;
    EXPECT_EQ(ovex_decode_packet(tables, packet.data(), packet.size(), &decoded), -1) << "bit " << bit;
  }
}

// A datagram whose descrambled bytes are plain (outer checksum 0 leaves
// descrambling to the table itself, applied here too).
std::vector<uint8_t> scrambledDatagram(const OvexCodecTables& tables, std::vector<uint8_t> plainTail) {
  std::vector<uint8_t> datagram = {0, 0, 0, 0};
  // The table index starts at the first byte after the checksum, not at the start of the datagram.
  // XOR undoes itself, so the decoder gets the plain byte back: under the golden tables a leading
  // 5 is sent as 5 XOR 5 = 0.
  for (size_t j = 0; j < plainTail.size(); ++j) datagram.push_back(plainTail[j] ^ tables.outer[j % 1024]);
  return datagram;
}

TEST(OvexPacket, MalformedDatagramsAreDropped) {
  OvexCodecTables tables = goldenTables();
  struct Case {
    const char* what;
    std::vector<uint8_t> tail;  // plain bytes after the outer checksum
  };
  // A filler length of 5 and then the five filler bytes. The kind byte that follows is thus at
  // index 6 of the tail, which is offset 10 of the datagram.
  std::vector<uint8_t> filler = {5, 0x1D, 0x1D, 0x1D, 0x1D, 0x1D};
  auto with = [&](std::vector<uint8_t> rest) {
    // Works on a copy, so that each case starts from the same well-formed filler and what is wrong
    // lies behind it.
    std::vector<uint8_t> tail = filler;
    tail.insert(tail.end(), rest.begin(), rest.end());
    return tail;
  };
  // The rows get further into the decoder one after another. 0x80 is -128 when read as a signed
  // byte, and 100 claims more filler than the three bytes that follow. The last row has proper
  // filler, a known kind and enough bytes, which leaves the inner checksum of 0 as the reason to
  // drop it.
  const Case cases[] = {
      {"nothing after the checksum", {}},
      {"negative filler length", {0x80, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
      {"no kind byte", {5, 0x1D, 0x1D, 0x1D, 0x1D, 0x1D}},
      {"filler longer than the datagram", {100, 2, 2, 2}},
      {"unknown kind", with({3, 1, 2, 3})},
      {"control packet without its header words", with({1, 1, 0, 0, 0, 0, 1, 2, 3})},
      {"control packet with a wrong inner checksum", with({1, 1, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13})},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> datagram = scrambledDatagram(tables, c.tail);
    OvexDecodedPacket decoded;
    EXPECT_EQ(ovex_decode_packet(tables, datagram.data(), datagram.size(), &decoded), -1) << c.what;
  }
  // Nothing but a checksum again, this time a nonzero one and without going through
  // scrambledDatagram.
  std::vector<uint8_t> tiny = {1, 2, 3, 4};
  OvexDecodedPacket decoded;
  EXPECT_EQ(ovex_decode_packet(tables, tiny.data(), tiny.size(), &decoded), -1);
}

// Control messages built by the stand-ins' writer.
std::string control(int opcode, const std::string& body) { return test::OvexWire().u16(1).u16(static_cast<uint32_t>(opcode)).raw(body).str(); }
// The pointer is valid as long as the string is. A temporary string lives until the end of the
// full expression, so it may be passed straight into a reader call.
const uint8_t* bytesAt(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(OvexMessages, ServerRepliesAreCheckedBeforeTheyAreRead) {
  OvexSessionId session{};
  EXPECT_EQ(ovex_read_login_reply(bytesAt(control(2, "12345678")), 12, &session), 0);
  EXPECT_EQ(std::string(session.begin(), session.end()), "12345678");
  // One byte short of a whole session id.
  EXPECT_EQ(ovex_read_login_reply(bytesAt(control(2, "1234567")), 11, &session), -1);

  auto move = [](uint32_t flag, const std::string& address, size_t extra) {
    // With extra 0 the message is 33 bytes: 4 of header, 1 flag, 16 zeros, 4 of address, 2 of port
    // and 6 zeros.
    return control(73, test::OvexWire().u8(flag).zeros(16).address(address).u16(8003).zeros(6 + extra).str());
  };
  struct MoveCase {
    std::string message;
    int result;
  };
  // The length must match exactly: 32 and 34 bytes are both refused. A flag of 0, the zero address
  // and the broadcast address are refused even at the right length.
  const MoveCase moves[] = {
      {move(1, "127.0.0.3", 0), 0},
      {move(1, "127.0.0.3", 0).substr(0, 32), -1},
      {move(1, "127.0.0.3", 1), -1},
      {move(0, "127.0.0.3", 0), -1},
      {move(1, "0.0.0.0", 0), -1},
      {move(1, "255.255.255.255", 0), -1},
  };
  for (const MoveCase& c : moves) {
    uint32_t address = 0;
    uint16_t port = 0;
    EXPECT_EQ(ovex_read_server_move(bytesAt(c.message), c.message.size(), &address, &port), c.result) << c.message.size();
    if (c.result == 0) {
      EXPECT_EQ(ovex_address_text(address), "127.0.0.3");
      EXPECT_EQ(port, 8003);
    }
  }

  std::string fileId(16, 'F');
  // count is what the message claims and entries is what it holds, so that the two can disagree.
  // The part before the entries is 38 bytes with the header, and an entry is 54.
  auto peerList = [&](uint32_t count, size_t entries) {
    test::OvexWire body;
    body.raw(fileId).zeros(8).u16(count).zeros(8);
    for (size_t i = 0; i < entries; ++i) body.address("127.0.0." + std::to_string(10 + i)).u16(4000 + static_cast<uint32_t>(i)).zeros(48);
    return control(75, body.str());
  };
  OvexFileId file{};
  std::vector<OvexPeerAddress> peers;
  std::string two = peerList(2, 2);
  ASSERT_EQ(ovex_read_peer_list(bytesAt(two), two.size(), &file, &peers), 0);
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(ovex_address_text(peers[1].address), "127.0.0.11");
  EXPECT_EQ(peers[1].port, 4001);
  // A count that needs more bytes than the message holds.
  std::string claimsThree = peerList(3, 2);
  // Three entries would need 38 + 162 = 200 bytes, and the message has 146.
  EXPECT_EQ(ovex_read_peer_list(bytesAt(claimsThree), claimsThree.size(), &file, &peers), -1);
  // One byte less than the fixed part, so the count itself cannot be relied on.
  EXPECT_EQ(ovex_read_peer_list(bytesAt(two), 37, &file, &peers), -1);
  std::string none = peerList(0, 0);
  // An empty list is a success. The vector held two peers earlier, so a reader that merely
  // appended would fail the check that follows.
  EXPECT_EQ(ovex_read_peer_list(bytesAt(none), none.size(), &file, &peers), 0);
  EXPECT_TRUE(peers.empty());

  uint8_t opcode = 0;
  std::string wide = test::OvexWire().u16(1).u16(0x0302).str();
  ASSERT_EQ(ovex_read_opcode(bytesAt(wide), wide.size(), &opcode), 0);
  EXPECT_EQ(opcode, 2);  // the low byte
  EXPECT_EQ(ovex_read_opcode(bytesAt(wide), 3, &opcode), -1);
  // The message is 4 + 15 = 19 bytes, one short of holding a 16-byte file id.
  EXPECT_EQ(ovex_read_file_id(bytesAt(control(15, std::string(15, 'x'))), 19, &file), -1);
}

// width is the size of a whole pair in bytes, so width 2 means a one-byte start and a one-byte
// end. The part before the pairs is 36 bytes, which is why the cut to 35 below fails.
std::string rangesMessage(uint32_t unit, uint16_t width, uint16_t count, const std::string& pairs) {
  return control(53, test::OvexWire().raw(std::string(16, 'F')).zeros(8).u32(unit).u16(width).u16(count).raw(pairs).str());
}

TEST(OvexMessages, RangeListsInEveryWidth) {
  struct Case {
    const char* what;
    std::string message;
    int result;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // (offset, length)
  };
  // A pair is (start, end) in units: (7, 8) with unit 16384 gives offset 114688 and length 16384.
  // A pair that overflows or runs backwards is skipped and the rest is kept, and an unknown width
  // gives an empty list; these still return 0. Bytes that are missing fail the whole message.
  const Case cases[] = {
      {"width 2, (0, 200) in KiB", rangesMessage(1024, 2, 1, test::OvexWire().u8(0).u8(200).str()), 0, {{0, 204800}}},
      {"width 2 reads unsigned bytes", rangesMessage(1, 2, 1, test::OvexWire().u8(200).u8(255).str()), 0, {{200, 55}}},
      {"width 4", rangesMessage(16384, 4, 2, test::OvexWire().u16(1).u16(3).u16(7).u16(8).str()), 0,
       {{16384, 32768}, {114688, 16384}}},
      {"width 8 past 4 GiB", rangesMessage(1024, 8, 1, test::OvexWire().u32(0).u32(5000000).str()), 0,
       {{0, 5120000000ull}}},
      {"width 16", rangesMessage(2, 16, 1, test::OvexWire().u64(10).u64(1ull << 40).str()), 0,
       {{20, (1ull << 41) - 20}}},
      {"end × unit beyond 64 bits", rangesMessage(4096, 16, 1, test::OvexWire().u64(0).u64(~0ull / 2).str()), 0, {}},
      {"end before start", rangesMessage(1024, 4, 2, test::OvexWire().u16(9).u16(3).u16(0).u16(1).str()), 0,
       {{0, 1024}}},
      {"unknown width", rangesMessage(1024, 3, 2, "abcdef"), 0, {}},
      {"pairs missing", rangesMessage(1024, 8, 2, test::OvexWire().u32(0).u32(1).str()), -1, {}},
      {"header cut", rangesMessage(1024, 8, 0, "").substr(0, 35), -1, {}},
  };
  for (const Case& c : cases) {
    OvexRangeList list;
    ASSERT_EQ(ovex_read_ranges(bytesAt(c.message), c.message.size(), &list), c.result) << c.what;
    if (c.result != 0) continue;
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const OvexByteRange& range : list.ranges) got.emplace_back(range.offset, range.length);
    EXPECT_EQ(got, c.ranges) << c.what;
  }
}

TEST(OvexMessages, DataMessagesMustHoldTheirLength) {
  auto dataMessage = [](uint16_t declared, size_t actual) {
    // The fixed part is 36 bytes: 1 kind, 4 zeros, 16 file id, 9 zeros, 4 block number and 2
    // length.
    return test::OvexWire().u8(2).zeros(4).raw(std::string(16, 'F')).zeros(9).u32(7).u16(declared).zeros(actual).str();
  };
  OvexDataBlock block;
  std::string whole = dataMessage(1024, 1024);
  ASSERT_EQ(ovex_read_data(bytesAt(whole), whole.size(), &block), 0);
  EXPECT_EQ(block.length, 1024u);
  EXPECT_EQ(block.offset(), 7u * 1024);
  std::string cut = dataMessage(1024, 1000);
  EXPECT_EQ(ovex_read_data(bytesAt(cut), cut.size(), &block), -1);
  std::string header = dataMessage(0, 0);
  // The declared length is 0, so no data is missing here; the fixed part itself is one byte short.
  EXPECT_EQ(ovex_read_data(bytesAt(header), 35, &block), -1);
}

TEST(OvexMessages, BuiltMessagesHaveTheirLayout) {
  OvexSessionId session;
  for (size_t i = 0; i < session.size(); ++i) session[i] = static_cast<uint8_t>(0xA0 + i);
  OvexFileId file;
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i);
  uint32_t local = 0;
  ASSERT_TRUE(ovex_parse_address("127.0.0.1", &local));
  OvexLocalEndpoint endpoint{local, 3578};
  const uint32_t blocks[2] = {17, 18};
  struct Case {
    const char* what;
    std::vector<uint8_t> built;
    size_t length;  // opcode and body
    int opcode;
  };
  // The two block requests show the cost of a block number: 35 - 31 = 4 bytes, on top of 27 fixed
  // bytes of body.
  const Case cases[] = {
      {"session request", ovex_build_session_request(), 2 + 21, 1},
      {"session detail", ovex_build_session_detail(), 2 + 11, 72},
      {"login", ovex_build_login(session, endpoint), 2 + 82, 76},
      {"file query", ovex_build_file_query(session, file), 2 + 95, 74},
      {"status", ovex_build_status(session), 2 + 13, 18},
      {"address", ovex_build_address(session, endpoint), 2 + 50, 80},
      {"file size", ovex_build_file_size(session, file, 5120000000ull), 2 + 40, 102},
      {"peer hello", ovex_build_peer_hello(file, 5120000000ull, session), 2 + 33, 14},
      {"peer info", ovex_build_peer_info(file, session, local, 4000), 2 + 104, 48},
      {"empty ranges", ovex_build_empty_ranges(file), 2 + 32, 53},
      {"two blocks", ovex_build_block_request(file, session, blocks, 2), 2 + 35, 16},
      {"one block", ovex_build_block_request(file, session, blocks, 1), 2 + 31, 16},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.built.size(), c.length) << c.what;
    // The opcode is stored low byte first. The shift binds tighter than the OR, so no parentheses
    // are needed.
    EXPECT_EQ(c.built[0] | c.built[1] << 8, c.opcode) << c.what;
  }
  // A few fields read back at their offsets within the whole message (class word first).
  std::string login = "\x01" + std::string(1, '\0') + stringOf(ovex_build_login(session, endpoint));
  EXPECT_EQ(login.substr(5, 8), std::string(session.begin(), session.end()));
  EXPECT_EQ(login.substr(13, 4), std::string("\x7f\x00\x00\x01", 4));
  EXPECT_EQ(test::ovexTestU16(login, 17), 3578u);
  EXPECT_EQ(test::ovexTestU32(login, 24), 0x01000001u);
  // The explicit length 6 takes the terminating zero byte into the comparison.
  EXPECT_EQ(login.substr(32, 6), std::string("qorvu\0", 6));
  EXPECT_EQ(test::ovexTestU16(login, login.size() - 2), 19487u);
  std::string size = "\x01" + std::string(1, '\0') + stringOf(ovex_build_file_size(session, file, 5120000000ull));
  EXPECT_EQ(size.substr(19, 16), std::string(file.begin(), file.end()));
  // The size fills the last 8 bytes of the 44-byte message, and this value does not fit in 32
  // bits.
  EXPECT_EQ(test::ovexTestU64(size, 36), 5120000000ull);
  std::string ask = "\x01" + std::string(1, '\0') + stringOf(ovex_build_block_request(file, session, blocks, 2));
  // The count byte is followed directly by 4-byte block numbers, at 31 and 35.
  EXPECT_EQ(static_cast<uint8_t>(ask[30]), 2);
  EXPECT_EQ(test::ovexTestU32(ask, 31), 17u);
  EXPECT_EQ(test::ovexTestU32(ask, 35), 18u);
  // Zero blocks give no message at all, not one with a count of 0.
  EXPECT_TRUE(ovex_build_block_request(file, session, blocks, 0).empty());
}

}  // namespace
}  // namespace nimbrel
