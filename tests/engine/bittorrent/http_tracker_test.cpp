// The parts of a tracker announce: escaping, the announce URL, the tracker list and
// its rotation, what a reply may add, and the request that reaches a tracker by
// name over either address family.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <thread>

#include "engine/bittorrent/http_tracker.h"
#include "engine/bittorrent/peer_wire.h"
#include "engine/common/bencode.h"
#include "engine/download/download_local_server.h"
#include "engine/download/service_request.h"
#include "platform/net_policy.h"
#include "tests/engine/download/stand_in_name_server.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

// Puts one byte at index 7 of a hash of 'A's, so its text must appear between seven and twelve
// untouched letters. The cases sit on the edges of the ranges kept as they are: 'Y', 'y' and '8'
// pass, while 'Z', 'z' and '9' are already escaped. A space becomes "+", so a real plus sign has
// to become %2B.
TEST(UrlEscapeHash, EveryByteClass) {
  struct Case {
    uint8_t byte;
    const char* text;
  };
  const Case cases[] = {
      {0x41, "A"},   {0x59, "Y"},   {0x5A, "%5A"}, {0x61, "a"},   {0x79, "y"},   {0x7A, "%7A"},
      {0x30, "0"},   {0x38, "8"},   {0x39, "%39"}, {0x2D, "-"},   {0x2E, "."},   {0x5F, "_"},
      {0x2A, "*"},   {0x20, "+"},   {0x00, "%00"}, {0xFF, "%FF"}, {0x2B, "%2B"}, {0x25, "%25"},
      {0x26, "%26"}, {0x3D, "%3D"}, {0x7E, "%7E"}, {0x2F, "%2F"},
  };
  for (const Case& c : cases) {
    uint8_t bytes[20];
    memset(bytes, 'A', sizeof bytes);
    bytes[7] = c.byte;
    EXPECT_EQ(url_escape_hash(bytes), std::string(7, 'A') + c.text + std::string(12, 'A')) << int(c.byte);
  }
  // An escaped byte takes three characters, so 20 of them give the longest possible text, 3 * 20 =
  // 60.
  uint8_t worst[20];
  memset(worst, 0x9C, sizeof worst);
  EXPECT_EQ(url_escape_hash(worst).size(), 60u);
}

// Compares the URL in two pieces, because the middle of the id from make_peer_id cannot be
// predicted: the head up to the id's fixed prefix, and the tail from the id's last byte on.
TEST(AnnounceUrl, QueryInItsOrder) {
  uint8_t hash[20];
  for (int i = 0; i < 20; ++i) hash[i] = static_cast<uint8_t>(0x41 + i);  // A..T
  uint8_t peerId[kPeerIdLength];
  make_peer_id(peerId);
  AnnounceQuery query;
  query.infoHash = hash;
  query.peerId = peerId;
  query.port = 43342;
  query.uploaded = 7;
  query.downloaded = 5000000000ULL;
  // The largest 64-bit value, which would print as -1 if it were formatted as signed.
  query.left = 18446744073709551615ULL;
  std::string url = build_announce_url("http://127.0.0.1:6969/announce", query);
  const std::string expectedHead = "http://127.0.0.1:6969/announce?info_hash=ABCDEFGHIJKLMNOPQRST&peer_id=-TR300%5A-";
  ASSERT_EQ(url.compare(0, expectedHead.size(), expectedHead), 0) << url;
  // The id ends in a zero byte, escaped as %00, so "%00&" is found where the id stops and the next
  // parameter starts.
  std::string tail = url.substr(url.find("%00&"));
  EXPECT_EQ(tail,
            "%00&port=43342&uploaded=7&downloaded=5000000000&left=18446744073709551615&event=started&key=0"
            "&compact=1&numwant=200");

  // A tracker URL with a query of its own (a key, say) keeps it and goes on with "&".
  EXPECT_EQ(build_announce_url("http://t.test/a.php?key=1", query).rfind("http://t.test/a.php?key=1&info_hash=", 0), 0u);

  uint8_t v6[16] = {0x20, 0x01, 0x0D, 0xB8};
  v6[15] = 1;
  query.ipv6 = v6;
  url = build_announce_url("http://127.0.0.1/announce", query);
  EXPECT_EQ(url.substr(url.size() - 23), "&ipv6=2001%3Adb8%3A%3A1") << url;
}

// The accepted URLs show the defaults and conversions: a missing port becomes 80, for udp as well
// as http, a missing path becomes "/", the scheme is lowered, an IPv6 host loses its brackets and
// a query stays in the target. An empty host and text without a scheme are refused.
TEST(TrackerUrl, PartsAndDefaults) {
  struct Case {
    const char* url;
    bool ok;
    const char* scheme;
    const char* host;
    int port;
    const char* target;
  };
  const Case cases[] = {
      {"http://127.0.0.1:6969/announce", true, "http", "127.0.0.1", 6969, "/announce"},
      {"udp://tracker.test/announce", true, "udp", "tracker.test", 80, "/announce"},
      {"HTTP://t.test", true, "http", "t.test", 80, "/"},
      {"http://[::1]:7000/a?x=1", true, "http", "::1", 7000, "/a?x=1"},
      {"http:///announce", false, "", "", 0, ""},
      {"not a url", false, "", "", 0, ""},
  };
  for (const Case& c : cases) {
    TrackerUrl parsed;
    ASSERT_EQ(parse_tracker_url(c.url, &parsed), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(parsed.scheme, c.scheme);
    EXPECT_EQ(parsed.host, c.host);
    EXPECT_EQ(parsed.port, c.port);
    EXPECT_EQ(parsed.target, c.target);
  }
  TrackerUrl v6;
  ASSERT_TRUE(parse_tracker_url("http://[::1]:7000/a", &v6));
  // The parsed host has no brackets, so the endpoint must put them back to keep the address's
  // colons apart from the one before the port.
  EXPECT_EQ(tracker_endpoint(v6), "[::1]:7000");
}

// A torrent with only "announce" announces there; with an "announce-list", the
// list alone counts.
TEST(TrackerList, TheSingleAnnounceUrlIsTheOnlyTierWithoutAnAnnounceList) {
  EXPECT_EQ(torrent_trackers({}, "http://only/announce"), (std::vector<std::string>{"http://only/announce"}));
  EXPECT_EQ(torrent_trackers({"udp://a:1/announce", "http://b/announce"}, "http://only/announce"),
            (std::vector<std::string>{"udp://a:1/announce", "http://b/announce"}));
  EXPECT_TRUE(torrent_trackers({}, "").empty());
}

// A tracker whose name has an IPv6 address only is announced to: a stand-in name
// server answers AAAA ::1 for it, and a stand-in tracker listens on [::1].
TEST(TrackerRequest, ATrackerReachableOverIpv6OnlyIsAnnouncedTo) {
  set_loopback_only(true);
  test::StandInNameServer names;
  int listener = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int trackerPort = ntohs(address.sin6_port);
  std::atomic<bool> asked{false};
  std::thread tracker([&] {
    pollfd entry{listener, POLLIN, 0};
    // Waits at most ten seconds, so that the join at the end returns even when nothing ever
    // connects.
    if (poll(&entry, 1, 10000) != 1) return;
    int connection = accept(listener, nullptr, nullptr);
    if (connection < 0) return;
    char request[2048];
    ssize_t got = recv(connection, request, sizeof request, 0);
    // Set before the reply goes out, so the flag is already there once the client has its status.
    // The path must open the request, hence a position of 0.
    asked = got > 0 && std::string(request, static_cast<size_t>(got)).find("GET /announce?") == 0;
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nde";
    (void)send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
    close(connection);
  });

  test::TempDir folder;
  std::ofstream(folder.file("resolv.conf")) << "nameserver 127.0.0.1:" << names.port << "\n";
  DownloadLocalServer loop;
  loop.setResolverConfig(folder.file("resolv.conf"));
  loop.start();
  loop.getEventBase();
  // Carries the state between the test thread and the loop. The test polls status, which is atomic
  // and stays -1 until an answer or a failed send replaces it. The request is made and destroyed
  // by functions posted to the loop.
  struct Exchange {
    DownloadLocalServer* loop;
    std::string endpoint;
    std::unique_ptr<ServiceRequest> request;
    std::atomic<int> status{-1};
  } exchange{&loop, "v6only.tracker.test:" + std::to_string(trackerPort), nullptr};
  loop.post(
      [](void* argument) {
        auto* e = static_cast<Exchange*>(argument);
        e->request = make_tracker_request(e->loop, [e](int status, const uint8_t*, size_t) { e->status = status; });
        // A send that fails at once sets status to 0, which ends the wait below early and then
        // fails the check for 200.
        if (e->request->sendGet(e->endpoint, "/announce?info_hash=x", 5000000) != 0) e->status = 0;
      },
      &exchange);
  // EXPECT and not ASSERT, because a return from here would destroy a std::thread that is still
  // joinable, which terminates the whole program.
  EXPECT_TRUE(test::waitFor([&] { return exchange.status.load() != -1; }, std::chrono::seconds(10)));
  EXPECT_EQ(exchange.status.load(), 200);
  EXPECT_TRUE(asked.load());
  // Posted ahead of loopBreak, so the request is released before the loop is told to stop. The
  // posted functions point at locals of this test, so it must not return before the loop is
  // joined.
  loop.post([](void* argument) { static_cast<Exchange*>(argument)->request.reset(); }, &exchange);
  loop.post([](void* server) { static_cast<DownloadLocalServer*>(server)->loopBreak(); }, &loop);
  loop.join();
  // Wakes the tracker thread if it is still in poll, so the join need not sit out the ten seconds.
  // The descriptor is closed only after the join, since the thread may use it until then.
  shutdown(listener, SHUT_RDWR);
  tracker.join();
  close(listener);
}

TEST(TrackerList, OrderAndRotation) {
  // The URLs keep their order and come before the bare hosts. The empty host adds nothing, h1 and
  // ::1 become udp URLs on port 6969, h3 an http URL on port 80, and the IPv6 address gets
  // brackets.
  EXPECT_EQ(build_tracker_list({"http://a/announce"}, {"udp://e:1/announce"}, {"h1", "", "h3", "::1"}),
            (std::vector<std::string>{"http://a/announce", "udp://e:1/announce", "udp://h1:6969/announce",
                                      "http://h3:80/announce", "udp://[::1]:6969/announce"}));

  std::vector<std::string> trackers;
  for (int i = 0; i < 25; ++i) trackers.push_back(std::to_string(i));
  int32_t cursor = 0;
  auto names = [](std::initializer_list<int> indexes) {
    std::vector<std::string> out;
    for (int i : indexes) out.push_back(std::to_string(i));
    return out;
  };
  EXPECT_EQ(take_tracker_round(trackers, &cursor), names({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(take_tracker_round(trackers, &cursor), names({10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
  // A round takes ten by default. This one takes five up to the end and five from the front,
  // leaving the cursor at (20 + 10) % 25 = 5.
  EXPECT_EQ(take_tracker_round(trackers, &cursor), names({20, 21, 22, 23, 24, 0, 1, 2, 3, 4}));
  EXPECT_EQ(cursor, 5);

  std::vector<std::string> three = {"a", "b", "c"};
  // A list shorter than a round is taken whole and without repeats, so the cursor comes back to (2
  // + 3) % 3 = 2.
  cursor = 2;
  EXPECT_EQ(take_tracker_round(three, &cursor), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(cursor, 2);
  EXPECT_TRUE(take_tracker_round({}, &cursor).empty());
}

// A round takes only the trackers that are due, each URL once, and looks through
// the list once at most.
TEST(TrackerList, ARoundTakesTheDueTrackersOnce) {
  std::vector<std::string> trackers;
  for (int i = 0; i < 25; ++i) trackers.push_back(std::to_string(i));
  auto even = [](const std::string& url) { return std::stoi(url) % 2 == 0; };
  // Starting at 3, the round passes over odd numbers and has its ten at "22", so the cursor stops
  // just behind it at 23. The next round takes "24", wraps and ends with "16", which puts the
  // cursor at 17.
  int32_t cursor = 3;
  EXPECT_EQ(take_tracker_round(trackers, &cursor, 10, even),
            (std::vector<std::string>{"4", "6", "8", "10", "12", "14", "16", "18", "20", "22"}));
  EXPECT_EQ(cursor, 23);
  EXPECT_EQ(take_tracker_round(trackers, &cursor, 10, even),
            (std::vector<std::string>{"24", "0", "2", "4", "6", "8", "10", "12", "14", "16"}));
  EXPECT_EQ(cursor, 17);
  // When none is due, the search goes once round all 25 and the cursor ends where it began.
  int32_t none = 5;
  EXPECT_TRUE(take_tracker_round(trackers, &none, 10, [](const std::string&) { return false; }).empty());
  EXPECT_EQ(none, 5);
  int32_t twice = 0;
  EXPECT_EQ(take_tracker_round({"a", "b", "a", "c"}, &twice), (std::vector<std::string>{"a", "b", "c"}));
}

// The event of each announce, and none at all for a regular one.
TEST(AnnounceUrl, TheEventParameter) {
  uint8_t hash[20] = {};
  uint8_t peerId[20] = {};
  AnnounceQuery query;
  query.infoHash = hash;
  query.peerId = peerId;
  // A regular announce leaves the parameter out altogether instead of sending an empty one.
  const std::pair<AnnounceEvent, const char*> cases[] = {
      {AnnounceEvent::Started, "&left=0&event=started&key=0&compact=1&numwant=200"},
      {AnnounceEvent::Completed, "&left=0&event=completed&key=0&compact=1&numwant=200"},
      {AnnounceEvent::Stopped, "&left=0&event=stopped&key=0&compact=1&numwant=200"},
      {AnnounceEvent::None, "&left=0&key=0&compact=1&numwant=200"},
  };
  for (const auto& [event, tail] : cases) {
    query.event = event;
    std::string url = build_announce_url("http://127.0.0.1/announce", query);
    EXPECT_EQ(url.substr(url.find("&left=")), tail);
  }
}

// A reply counts as an answer with status 200 and a dictionary that has no failure reason. The
// failure text is filled when the tracker itself refused, so a silent or broken tracker can be
// told from one that said no.
TEST(AnnounceReply, WhatTheTrackerSays) {
  auto read = [](int status, const std::string& body) {
    return read_announce_reply(status, reinterpret_cast<const uint8_t*>(body.data()), body.size());
  };
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool answered;
    const char* failure;
    int64_t interval, minInterval;
    size_t peers;
  };
  std::string peers1000;
  for (int i = 0; i < 1000; ++i) peers1000 += std::string("\x7F\x02", 2) + char(i >> 8) + char(i & 0xFF) + "\x1A\xE1";
  auto dict = [](std::initializer_list<std::pair<const char*, BValue>> entries) {
    BDict out;
    for (const auto& entry : entries) out[entry.first] = entry.second;
    return BValue::fromDict(out).encode();
  };
  const std::string onePeer("\x7F\x00\x00\x02\x1A\xE1", 6);
  // A refusal keeps its minimum interval but not its peers: "busy" yields the wait of 600 and no
  // peer, although the reply holds one. A reason that is not a string reads as "refused", and a
  // negative interval becomes 0 without spoiling the answer.
  const Case cases[] = {
      {"interval and peers", 200,
       dict({{"interval", BValue::fromInteger(60)}, {"min interval", BValue::fromInteger(30)},
             {"peers", BValue::fromString(onePeer)}}),
       true, "", 60, 30, 1},
      {"a thousand peers", 200, dict({{"interval", BValue::fromInteger(1800)}, {"peers", BValue::fromString(peers1000)}}),
       true, "", 1800, 0, 1000},
      {"a refusal", 200, dict({{"failure reason", BValue::fromString("unregistered")}}), false, "unregistered", 0, 0, 0},
      {"a refusal with a wait", 200,
       dict({{"failure reason", BValue::fromString("busy")}, {"min interval", BValue::fromInteger(600)},
             {"peers", BValue::fromString(onePeer)}}),
       false, "busy", 0, 600, 0},
      {"a refusal without text", 200, dict({{"failure reason", BValue::fromInteger(1)}}), false, "refused", 0, 0, 0},
      {"no reply", 0, "", false, "", 0, 0, 0},
      {"a server error", 503, dict({{"interval", BValue::fromInteger(60)}}), false, "", 0, 0, 0},
      {"not bencode", 200, "<html>", false, "", 0, 0, 0},
      {"a list", 200, "li1ee", false, "", 0, 0, 0},
      {"a negative interval", 200, dict({{"interval", BValue::fromInteger(-5)}}), true, "", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnnounceOutcome outcome = read(c.status, c.body);
    EXPECT_EQ(outcome.answered, c.answered);
    EXPECT_EQ(outcome.failureReason, c.failure);
    EXPECT_EQ(outcome.intervalSeconds, c.interval);
    EXPECT_EQ(outcome.minIntervalSeconds, c.minInterval);
    EXPECT_EQ(outcome.peers.size(), c.peers);
  }
}

std::string reply(const BDict& dict) { return BValue::fromDict(dict).encode(); }

size_t parse(const std::string& body, std::vector<PeerAddress>* peers, size_t limit = kMaxPeersPerTrackerReply) {
  return parse_announce_reply(reinterpret_cast<const uint8_t*>(body.data()), body.size(), limit, peers);
}

TEST(AnnounceReply, CompactPeersAndWhatYieldsNothing) {
  // Two whole six-byte peers and a stray byte: the 13 bytes give two peers and the incomplete rest
  // is ignored.
  std::string two = std::string("\x7F\x00\x00\x02\x1A\xE1", 6) + std::string("\x7F\x00\x00\x03\x1A\xE2", 6) + "z";
  std::string six(16, '\0');
  six[15] = 1;
  six += "\x1A\xE1";
  BDict both;
  both["peers"] = BValue::fromString(two);
  both["peers6"] = BValue::fromString(six);
  both["interval"] = BValue::fromInteger(1800);
  std::vector<PeerAddress> peers;
  EXPECT_EQ(parse(reply(both), &peers), 3u);
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peer_host_text(peers[0]), "127.0.0.2");
  EXPECT_EQ(peers[1].port, 6882);
  EXPECT_TRUE(peers[2].isIPv6);
  EXPECT_EQ(peers[2].port, 6881);

  // One dictionary per peer is well-formed bencode, yet it yields no peer here, unlike the compact
  // strings above.
  BDict listForm;
  BDict entry;
  entry["ip"] = BValue::fromString("127.0.0.2");
  entry["port"] = BValue::fromInteger(6881);
  listForm["peers"] = BValue::fromList({BValue::fromDict(entry)});
  BDict failure;
  failure["failure reason"] = BValue::fromString("unregistered torrent");
  // Besides the list form and a refusal: empty input, a dictionary cut off after its key, values
  // that are not dictionaries, garbage, and a string that claims six bytes where four remain.
  const std::string nothing[] = {
      reply(listForm), reply(failure), "", "d5:peers", "i42e", "l5:peerse", "garbage", "d5:peers6:abce",
  };
  for (const std::string& body : nothing) {
    peers.clear();
    EXPECT_EQ(parse(body, &peers), 0u) << body;
  }
}

TEST(AnnounceReply, AHostileReplyGivesAtMostTheLimit) {
  std::string flood;
  for (int i = 0; i < 5000; ++i) flood += std::string("\x7F\x01", 2) + char(i >> 8) + char(i & 0xFF) + "\x1A\xE1";
  std::string flood6;
  for (int i = 0; i < 1000; ++i) flood6 += std::string(15, '\x20') + char(i) + "\x1A\xE1";
  BDict dict;
  dict["peers"] = BValue::fromString(flood);
  dict["peers6"] = BValue::fromString(flood6);
  std::vector<PeerAddress> peers;
  // Both address families share one limit: 5000 and 1000 entries together still give a single
  // kMaxPeersPerTrackerReply.
  EXPECT_EQ(parse(reply(dict), &peers), kMaxPeersPerTrackerReply);
  EXPECT_EQ(peers.size(), kMaxPeersPerTrackerReply);
  // What was there already is not counted against the reply.
  peers.assign(5, PeerAddress());
  // Five were there and ten may be added, hence 15.
  EXPECT_EQ(parse(reply(dict), &peers, 10), 10u);
  EXPECT_EQ(peers.size(), 15u);
}

}  // namespace
}  // namespace nimbrel
