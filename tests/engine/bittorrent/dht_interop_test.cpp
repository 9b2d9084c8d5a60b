// The DHT node against libtorrent: a private DHT of 12 libtorrent nodes on
// 127.0.0.x (tests/engine/bittorrent/dht_swarm.py). Our node joins it on a real
// UDP socket, finds the peer a libtorrent node announced, and announces itself so
// that a libtorrent node finds it.
#include <gtest/gtest.h>

#include <sstream>

#include "engine/common/utils.h"
#include "tests/engine/bittorrent/dht_loopback_node.h"
#include "tests/support/test_support.h"

namespace nimbrel::test {
namespace {

using std::chrono::milliseconds;

// Both the --count given to the helper and the number of addresses expected back, so a swarm that
// came up only in part fails before any DHT traffic.
constexpr int kSwarmSize = 12;

// The buffer is one character longer than the 2 * length digits and is cut back afterwards,
// leaving room for a terminator. The digits are lowered because the test looks for this text in
// the helper's PEERS lines, and that comparison depends on case.
std::string hexOf(const uint8_t* bytes, int length) {
  std::string text(2 * length + 1, '\0');
  hex_encode(&text[0], bytes, length);
  text.resize(2 * length);
  for (char& c : text) c = static_cast<char>(tolower(c));
  return text;
}

// Splits at the last colon and expects a dotted IPv4 address before it. Port and address end up in
// network byte order, ready for sendPing; std::stoi throws when no number follows the colon.
sockaddr_in parseEndpoint(const std::string& text) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  size_t colon = text.rfind(':');
  inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr);
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(text.substr(colon + 1))));
  return address;
}

// Returns the first line that starts with prefix; *found is left as it was when there is none. A
// line shorter than prefix simply compares unequal.
bool sawLine(const std::vector<std::string>& lines, const std::string& prefix, std::string* found = nullptr) {
  for (const std::string& line : lines) {
    if (line.compare(0, prefix.size(), prefix) == 0) {
      if (found) *found = line;
      return true;
    }
  }
  return false;
}

TEST(DhtInteropTest, JoinsALibtorrentDhtAndFindsAndAnnouncesPeers) {
  LineProcess swarm({"/usr/bin/python3", sourceDir() + "/tests/engine/bittorrent/dht_swarm.py", "--count",
                     std::to_string(kSwarmSize), "--base-ip", "60", "--time", "120"});
  ASSERT_TRUE(swarm.running());
  std::string line;
  ASSERT_TRUE(swarm.readLine(&line, milliseconds(20000))) << "the libtorrent swarm did not start";
  ASSERT_EQ(line.compare(0, 6, "NODES "), 0) << line;
  std::vector<sockaddr_in> endpoints;
  std::stringstream list(line.substr(6));
  for (std::string item; std::getline(list, item, ',');) endpoints.push_back(parseEndpoint(item));
  ASSERT_EQ(endpoints.size(), static_cast<size_t>(kSwarmSize));

  uint8_t theirHash[20], ourHash[20];
  RAND_bytes(theirHash, sizeof theirHash);
  RAND_bytes(ourHash, sizeof ourHash);
  // Sent before our node joins, so the helper can announce meanwhile. Its ANNOUNCED line may then
  // arrive during the join, which is why each run_until below gets the same lines vector.
  ASSERT_TRUE(swarm.writeLine("announce " + hexOf(theirHash, 20)));

  // Join: ping a few nodes, as the DHT manager pings its saved nodes; the node
  // learns the rest by itself.
  LoopbackClock clock;
  LoopbackNode node(clock, /*ipv4=*/true, /*ipv6=*/false);
  ASSERT_EQ(node.setupResult, 1);
  std::vector<LoopbackNode*> nodes = {&node};
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) node.ping(endpoints[i]);
  int good = 0, dubious = 0;
  bool joined = run_until(
      nodes, clock,
      [&] {
        node.dht.countNodes(AF_INET, &good, &dubious, nullptr, nullptr);
        // Only three nodes were pinged, so a fourth good one must have been learned from the
        // others. These are also the smallest counts that lift the manager's health above 1: 4
        // good and 5 dubious give 2.
        return good >= 4 && good + dubious >= 9;
      },
      milliseconds(20000), &swarm, &lines);
  ASSERT_TRUE(joined) << "good " << good << ", dubious " << dubious << "\n" << node.tableText();

  // The peer a libtorrent node announced.
  std::string announced;
  ASSERT_TRUE(run_until(nodes, clock, [&] { return sawLine(lines, "ANNOUNCED ", &announced); }, milliseconds(20000),
                        &swarm, &lines))
      << "libtorrent's own announce was not found by libtorrent";
  // The last word of the line must have the "ip:port" form that peerText produces, because found()
  // compares whole strings.
  std::string theirPeer = announced.substr(announced.rfind(' ') + 1);
  ASSERT_EQ(node.startSearch(theirHash, 0, AF_INET), 1);
  int restarts = 0;
  bool found = run_until(
      nodes, clock,
      [&] {
        if (node.found(theirPeer)) return true;
        // searchesDone only grows, and restarts follows it by one per new search, so each finished
        // search starts exactly one more.
        if (node.searchesDone > restarts) {  // finished without it: look again
          ++restarts;
          EXPECT_EQ(node.startSearch(theirHash, 0, AF_INET), 1);
        }
        return false;
      },
      milliseconds(20000), &swarm, &lines);
  ASSERT_TRUE(found) << "peer " << theirPeer << " not found after " << restarts << " searches\n" << node.tableText();

  // Our own announce, looked up by a libtorrent node.
  const int ourPort = 45678;
  // Read before the search starts, because the searches for the other hash have already raised the
  // counter.
  int doneBefore = node.searchesDone;
  ASSERT_EQ(node.startSearch(ourHash, ourPort, AF_INET), 1);
  ASSERT_TRUE(run_until(nodes, clock, [&] { return node.searchesDone > doneBefore; }, milliseconds(20000), &swarm,
                        &lines))
      << node.tableText();
  std::string expected = "127.0.0.1:" + std::to_string(ourPort);
  // Set 5 s back, past the 2 s spacing, so the first look asks at once. The spacing uses the
  // steady clock, since LoopbackClock may skip ahead of the real libtorrent nodes.
  auto lastLookup = std::chrono::steady_clock::now() - milliseconds(5000);
  bool seen = run_until(
      nodes, clock,
      [&] {
        // One line must hold both the hash and our endpoint, so a PEERS answer that lacks us does
        // not end the wait and the question is asked again.
        for (const std::string& l : lines)
          if (l.compare(0, 6, "PEERS ") == 0 && l.find(hexOf(ourHash, 20)) != std::string::npos &&
              l.find(expected) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() - lastLookup > milliseconds(2000)) {
          swarm.writeLine("get_peers " + hexOf(ourHash, 20));
          lastLookup = std::chrono::steady_clock::now();
        }
        return false;
      },
      milliseconds(20000), &swarm, &lines);
  EXPECT_TRUE(seen) << "libtorrent did not find " << expected;
  swarm.writeLine("quit");
}

}  // namespace
}  // namespace nimbrel::test
