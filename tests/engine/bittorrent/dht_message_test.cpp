// The DHT message reader and writers: fields and their limits, hostile input, and
// the bytes of each message the node sends.
#include "engine/bittorrent/detail/dht_message.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/engine/bittorrent/dht_test_node.h"

namespace nimbrel::test {
namespace {

using dht::Message;
using dht::MessageKind;
using dht::parse_message;

// Parses from a heap block of exactly the message's size, so that a read past
// its end shows under AddressSanitizer.
std::unique_ptr<Message> parse(const std::string& bytes) {
  auto message = std::make_unique<Message>();
  // This block is freed on return, so whatever the tests read from the Message later must lie in
  // its own storage and not point into the input.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
  memcpy(exact.get(), bytes.data(), bytes.size());
  parse_message(exact.get(), bytes.size(), message.get());
  return message;
}

// Takes an explicit length because transaction ids and compact addresses may contain zero bytes.
std::string bytes(const uint8_t* data, int length) { return std::string(reinterpret_cast<const char*>(data), length); }

// The two ids differ, so a reader that mixed up the sender's id with the target or info hash would
// be noticed.
const std::string kId = makeId({0xab}, 0x11);
const std::string kHash = makeId({0x42}, 0x99);

// A well-formed message is still Unparseable when its query name is unknown ("vote"), its "y" has
// an unknown value, or "y" is missing even though "q" names a known query.
TEST(DhtMessageTest, ReadsEachQueryKind) {
  struct Case {
    std::string message;
    MessageKind kind;
  } cases[] = {
      {ping("aa", kId), MessageKind::Ping},
      {findNode("bb", kId, kHash), MessageKind::FindNode},
      {getPeers("cc", kId, kHash), MessageKind::GetPeers},
      {announcePeer("dd", kId, kHash, 6881, "tok"), MessageKind::AnnouncePeer},
      {reply("ee", kId), MessageKind::Reply},
      {"d1:eli201e5:oops!e1:t2:ff1:y1:ee", MessageKind::Error},
      {query("vote", "gg", {{"id", str(kId)}}), MessageKind::Unparseable},
      {"d1:t2:hh1:y1:xe", MessageKind::Unparseable},
      {"d1:t2:hh1:q4:pinge", MessageKind::Unparseable},  // no "y"
  };
  for (const Case& c : cases) {
    auto m = parse(c.message);
    EXPECT_EQ(m->kind, c.kind) << c.message;
  }
  auto m = parse(announcePeer("dd", kId, kHash, 6881, "tok"));
  EXPECT_EQ(bytes(m->tid, m->tidLength), "dd");
  EXPECT_EQ(std::string(m->id.begin(), m->id.end()), kId);
  EXPECT_EQ(std::string(m->infoHash.begin(), m->infoHash.end()), kHash);
  EXPECT_EQ(m->port, 6881);
  EXPECT_EQ(bytes(m->token, m->tokenLength), "tok");
  m = parse(findNode("bb", kId, kHash));
  EXPECT_EQ(std::string(m->target.begin(), m->target.end()), kHash);
}

// The rows stand on both sides of each limit: a tid has 1 to 15 bytes, a port lies in 1 to 65535,
// a token has at most 127 bytes, nodes at most 255 and nodes6 at most 1023. A field beyond its
// limit is not cut short but reads as length 0, port 0 or an all-zero id.
TEST(DhtMessageTest, FieldsOutsideTheirLimitsReadAsAbsent) {
  struct Case {
    const char* what;
    std::string message;
    int tidLength, port, tokenLength, nodesLength, nodes6Length;
    bool idZero;
  } cases[] = {
      {"15-byte tid", ping(std::string(15, 't'), kId), 15, 0, 0, 0, 0, false},
      {"16-byte tid", ping(std::string(16, 't'), kId), 0, 0, 0, 0, 0, false},
      {"empty tid", ping("", kId), 0, 0, 0, 0, 0, false},
      {"19-byte id", ping("t1", kId.substr(1)), 2, 0, 0, 0, 0, true},
      {"integer id", query("ping", "t1", {{"id", num(5)}}), 2, 0, 0, 0, 0, true},
      {"port 65535", announcePeer("t1", kId, kHash, 65535, "x"), 2, 65535, 1, 0, 0, false},
      {"port 65536", announcePeer("t1", kId, kHash, 65536, "x"), 2, 0, 1, 0, 0, false},
      {"port 0", announcePeer("t1", kId, kHash, 0, "x"), 2, 0, 1, 0, 0, false},
      {"negative port", announcePeer("t1", kId, kHash, -80, "x"), 2, 0, 1, 0, 0, false},
      {"huge port", "d1:ad2:id20:" + kId + "4:porti123456789012345678901234567890ee1:q4:ping1:t2:t11:y1:qe", 2, 0, 0, 0, 0, false},
      {"127-byte token", announcePeer("t1", kId, kHash, 1, std::string(127, 'k')), 2, 1, 127, 0, 0, false},
      {"128-byte token", announcePeer("t1", kId, kHash, 1, std::string(128, 'k')), 2, 1, 0, 0, 0, false},
      {"255-byte nodes", reply("t1", kId, {{"nodes", str(std::string(255, 'n'))}}), 2, 0, 0, 255, 0, false},
      {"256-byte nodes", reply("t1", kId, {{"nodes", str(std::string(256, 'n'))}}), 2, 0, 0, 0, 0, false},
      {"1023-byte nodes6", reply("t1", kId, {{"nodes6", str(std::string(1023, 'n'))}}), 2, 0, 0, 0, 1023, false},
      {"1024-byte nodes6", reply("t1", kId, {{"nodes6", str(std::string(1024, 'n'))}}), 2, 0, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    auto m = parse(c.message);
    SCOPED_TRACE(c.what);
    // A bad field does not spoil the message: it keeps its kind, and the caller has to check the
    // field. This holds even for the 30-digit port, which exceeds 64 bits and must not wrap into a
    // valid number.
    EXPECT_NE(m->kind, MessageKind::Unparseable);
    EXPECT_EQ(m->tidLength, c.tidLength);
    EXPECT_EQ(m->port, c.port);
    EXPECT_EQ(m->tokenLength, c.tokenLength);
    EXPECT_EQ(m->nodesLength, c.nodesLength);
    EXPECT_EQ(m->nodes6Length, c.nodes6Length);
    EXPECT_EQ(dht::is_zero(m->id), c.idZero);
  }
}

TEST(DhtMessageTest, KeysAreReadWhereTheyStandNotWhereTheirTextAppears) {
  // "implied_port" sorts before "port", and ids may hold any bytes, "1:y1:r" included.
  std::string trickyId = "1:y1:r5:porti1e" + std::string(5, 'x');
  // The text counts 6 + 6 + 3 characters plus 5 of padding. With any other length the id would
  // read as absent and the test would prove nothing.
  ASSERT_EQ(trickyId.size(), 20u);
  auto m = parse(query("announce_peer", "t1",
                       {{"id", str(trickyId)}, {"implied_port", num(1)}, {"info_hash", str(kHash)},
                        {"port", num(6881)}, {"token", str("tk")}}));
  // A search for the text "1:y1:r" would find it inside the id and take this query for a reply.
  EXPECT_EQ(m->kind, MessageKind::AnnouncePeer);
  // A search for "porti" would stop inside "implied_porti1e" and give port 1.
  EXPECT_EQ(m->port, 6881);
  EXPECT_TRUE(m->impliedPort);
  EXPECT_EQ(std::string(m->id.begin(), m->id.end()), trickyId);

  // Keys in any order, unknown keys with nested values skipped, the first of two keys kept.
  std::string unsorted = "d1:y1:q1:t2:xy1:ad6:targetli1ed1:al1:beee2:id20:" + kId + "2:id20:" + kHash +
                         "e1:q4:ping1:v4:LT\x01\x02" + "e";
  // Here "target" is a list holding a dictionary and another list. The reader must step over it to
  // its matching end to find "id", and the target stays zero because it is not a string.
  m = parse(unsorted);
  EXPECT_EQ(m->kind, MessageKind::Ping);
  EXPECT_EQ(std::string(m->id.begin(), m->id.end()), kId);
  EXPECT_TRUE(dht::is_zero(m->target));
}

TEST(DhtMessageTest, ValuesAndWantLists) {
  std::vector<Address> peers4 = {v4("1.2.3.4", 1), v4("5.6.7.8", 2)};
  std::vector<Address> peers6 = {v6("2001:db8::1", 3)};
  BList mixed = valuesList(peers4).getList();
  mixed.push_back(str(compactPeer(peers6[0])));
  mixed.push_back(str("seven77"));  // neither size: skipped
  mixed.push_back(num(3));          // not a string: skipped
  auto m = parse(reply("t1", kId, {{"values", BValue::fromList(mixed)}, {"token", str("tk")}}));
  ASSERT_EQ(m->kind, MessageKind::Reply);
  // Entries are sorted by size alone, 6 bytes into values and 18 into values6, and are packed
  // without gaps in their original order.
  EXPECT_EQ(bytes(m->values, m->valuesLength), compactPeer(peers4[0]) + compactPeer(peers4[1]));
  EXPECT_EQ(bytes(m->values6, m->values6Length), compactPeer(peers6[0]));

  // At most 2048 bytes of each family; the rest are dropped.
  BList many;
  // 400 entries make 2400 bytes. 341 * 6 = 2046 still fits into 2048, while one more would need
  // 2052, so no entry is cut in half.
  for (int i = 0; i < 400; ++i) many.push_back(str(compactPeer(v4("9.9.9.9", static_cast<uint16_t>(i + 1)))));
  m = parse(reply("t1", kId, {{"values", BValue::fromList(many)}}));
  EXPECT_EQ(m->valuesLength, 2046);  // 341 whole entries

  // Each known name sets one bit whatever the order, unknown names are skipped, and a list without
  // a known name leaves 0.
  struct Want {
    std::vector<std::string> list;
    int bits;
  } wants[] = {{{"n4"}, dht::kWantNodes4},
               {{"n6"}, dht::kWantNodes6},
               {{"n6", "n4"}, dht::kWantNodes4 | dht::kWantNodes6},
               {{"n5", "xx"}, 0},
               {{}, 0}};
  for (const Want& w : wants) EXPECT_EQ(parse(findNode("t1", kId, kHash, w.list))->want, w.bits);
}

TEST(DhtMessageTest, EveryTruncationIsUnparseable) {
  BList values = valuesList({v4("1.2.3.4", 1), v4("5.6.7.8", 2)}).getList();
  std::string full = reply("t1", kId,
                           {{"nodes", str(compactNode(kHash, v4("1.1.1.1", 9)))},
                            {"token", str("tok")},
                            {"values", BValue::fromList(values)}});
  ASSERT_EQ(parse(full)->kind, MessageKind::Reply);
  // Stops one byte short of the full message, so the last case lacks only the closing "e". A reply
  // cut anywhere must not pass as a shorter valid one, even when its id and nodes are already
  // complete.
  for (size_t length = 0; length < full.size(); ++length)
    EXPECT_EQ(parse(full.substr(0, length))->kind, MessageKind::Unparseable) << length;
}

TEST(DhtMessageTest, HostileShapesAreUnparseable) {
  // The brackets balance and the rest is a valid ping, so only the nesting depth of 100000 can
  // cause the refusal. A reader that recursed once per level without a limit could exhaust the
  // stack here.
  std::string deep = "d1:ad2:id20:" + kId + "1:x" + std::string(100000, 'l') + std::string(100000, 'e') +
                     "e1:q4:ping1:t2:aa1:y1:qe";
  // Covers an empty input, a top level that is no dictionary, strings that claim more bytes than
  // remain, a negative length, a key without a value, integers without digits or end, and
  // containers left open.
  const char* shapes[] = {
      "",
      "le",
      "i5e",
      "d",
      "d1:t",
      "d1:t99999999999:xe",
      "d1:t-1:xe",
      "d1:ti5e1:y1:q1:q4:ping",
      "d1:ad2:id20:",
      "d1:ad6:valuesl6:abcdefe",
      "d1:ad4:wantl2:n4",
      "d1:ad4:porti1",
      "d1:ad4:porti-e",
      "d1:ad4:portie",
      "d3:keyxe",
  };
  for (const char* shape : shapes) EXPECT_EQ(parse(shape)->kind, MessageKind::Unparseable) << shape;
  EXPECT_EQ(parse(deep)->kind, MessageKind::Unparseable);
  // Bytes after the dictionary are ignored.
  EXPECT_EQ(parse(ping("aa", kId) + "trailing")->kind, MessageKind::Ping);
}

TEST(DhtMessageTest, WritersProduceTheMessagesPeersExpect) {
  dht::Id own = dht::id_from(reinterpret_cast<const uint8_t*>(kId.data()));
  dht::Id target = dht::id_from(reinterpret_cast<const uint8_t*>(kHash.data()));
  // The zero bytes check that the tid is written by its length and not as a C string.
  const uint8_t tid[4] = {'p', 'n', 0, 0};
  const uint8_t versionTag[4] = {'N', 'B', 1, 6};
  // A null version tag leaves the "v" key out; the tagged envelope writes it between "t" and "y",
  // which keeps the keys in sorted order.
  dht::Envelope plain{&own, tid, 4, nullptr};
  dht::Envelope tagged{&own, tid, 4, versionTag};
  uint8_t out[2048];

  int n = dht::write_ping(out, sizeof out, plain);
  EXPECT_EQ(bytes(out, n), "d1:ad2:id20:" + kId + "e1:q4:ping1:t4:pn" + std::string(2, '\0') + "1:y1:qe");
  n = dht::write_pong(out, sizeof out, tagged);
  // The literal is split after \x06 because a hex escape takes in every hex digit that follows,
  // and the "1" of "1:y" would become part of it.
  EXPECT_EQ(bytes(out, n), "d1:rd2:id20:" + kId + "e1:t4:pn" + std::string(2, '\0') + "1:v4:NB\x01\x06" + "1:y1:re");

  n = dht::write_find_node(out, sizeof out, plain, target, dht::kWantNodes4 | dht::kWantNodes6);
  BValue findNodeMessage = decode(bytes(out, n));
  EXPECT_EQ(entry(entry(findNodeMessage, "a"), "target").getString(), kHash);
  ASSERT_EQ(entry(entry(findNodeMessage, "a"), "want").getList().size(), 2u);
  // With no want bits the key is left out altogether, not written as an empty list.
  n = dht::write_find_node(out, sizeof out, plain, target, 0);
  EXPECT_FALSE(has(entry(decode(bytes(out, n)), "a"), "want"));

  const uint8_t token[3] = {'t', 'o', 'k'};
  n = dht::write_announce_peer(out, sizeof out, plain, target, 51413, token, 3);
  BValue announce = decode(bytes(out, n));
  EXPECT_EQ(entry(announce, "q").getString(), "announce_peer");
  EXPECT_EQ(entry(entry(announce, "a"), "port").getInteger(), 51413);
  EXPECT_EQ(entry(entry(announce, "a"), "token").getString(), "tok");
  EXPECT_EQ(entry(entry(announce, "a"), "info_hash").getString(), kHash);

  uint8_t nodes[26] = {};
  uint8_t values[12] = {1, 2, 3, 4, 0x1a, 0xe1, 5, 6, 7, 8, 0, 80};
  dht::NodesReply full;
  full.nodes = nodes;
  full.nodesLength = 26;
  full.token = token;
  full.tokenLength = 3;
  full.values = values;
  full.valueCount = 2;
  full.valueSize = 6;
  n = dht::write_nodes_reply(out, sizeof out, plain, full);
  BValue r = entry(decode(bytes(out, n)), "r");
  EXPECT_EQ(entry(r, "nodes").getString().size(), 26u);
  EXPECT_FALSE(has(r, "nodes6"));
  ASSERT_EQ(entry(r, "values").getList().size(), 2u);
  EXPECT_EQ(entry(r, "values").getList()[1].getString(), bytes(values + 6, 6));
  dht::NodesReply emptyValues;
  // A values pointer that is set while the count stays at its default still writes the key, with
  // an empty list.
  emptyValues.values = values;
  n = dht::write_nodes_reply(out, sizeof out, plain, emptyValues);
  EXPECT_NE(bytes(out, n).find("6:valuesle"), std::string::npos);

  n = dht::write_error(out, sizeof out, plain, 203, "Get_peers with no info_hash");
  BValue error = decode(bytes(out, n));
  EXPECT_EQ(entry(error, "y").getString(), "e");
  ASSERT_EQ(entry(error, "e").getList().size(), 2u);
  EXPECT_EQ(entry(error, "e").getList()[0].getInteger(), 203);

  // A message that does not fit is not written.
  EXPECT_EQ(dht::write_ping(out, 20, plain), -1);
  full.values = nullptr;
  full.nodes6 = out;
  // The 2000 bytes alone would fit into 2048, but the id part takes 32, nodes 36 and the nodes6
  // key with its length 13, which makes 2081 before the token is added. nodes6 points to out
  // merely to have that many readable bytes; their content plays no part.
  full.nodes6Length = 2000;
  EXPECT_EQ(dht::write_nodes_reply(out + 0, 2048, plain, full), -1);
}

}  // namespace
}  // namespace nimbrel::test
