// The DHT node against libtorrent: a private DHT of 12 libtorrent nodes on
// 127.0.0.x (tests/engine/bittorrent/dht_swarm.py). Our node joins it on a real
// UDP socket, finds the peer a libtorrent node announced, and announces itself so
// that a libtorrent node finds it.
//
// Our node's clock runs with the wall clock and skips ahead whenever the node is
// idle, so its 15-second search waves do not make the test wait.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>

#include "engine/bittorrent/dht_node.h"
#include "engine/common/utils.h"
#include "tests/support/line_process.h"
#include "tests/support/test_support.h"

namespace nimbrel::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kSwarmSize = 12;

std::string hexOf(const uint8_t* bytes, int length) {
  std::string text(2 * length + 1, '\0');
  hex_encode(&text[0], bytes, length);
  text.resize(2 * length);
  for (char& c : text) c = static_cast<char>(tolower(c));
  return text;
}

sockaddr_in parseEndpoint(const std::string& text) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  size_t colon = text.rfind(':');
  inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr);
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(text.substr(colon + 1))));
  return address;
}

std::string endpointText(const uint8_t* compact) {
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, compact, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string((compact[4] << 8) | compact[5]);
}

// Our node on 127.0.0.1, driven the way the DHT manager drives it.
class LoopbackNode {
 public:
  LoopbackNode() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    started = Clock::now();
    lastActivity = started;
    dht.setClock([this] { return now(); });
    dht.setAllowLoopback(true);
    uint8_t id[20];
    RAND_bytes(id, sizeof id);
    setupResult = dht.setup(fd, -1, id, nullptr);
  }
  ~LoopbackNode() { close(fd); }

  int64_t now() const {
    return 1700000000 + std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count() + skew;
  }

  // Runs the node (and reads the helper's lines) until done() or the time-out.
  bool runUntil(const std::function<bool()>& done, milliseconds timeout, LineProcess& helper) {
    auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      pollfd fds[2] = {{fd, POLLIN, 0}, {helper.outputFd(), POLLIN, 0}};
      poll(fds, 2, 20);
      uint8_t buffer[4096];
      while (true) {
        sockaddr_storage from;
        socklen_t fromLength = sizeof from;
        ssize_t n = recvfrom(fd, buffer, sizeof buffer - 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                             &fromLength);
        if (n <= 0) break;
        lastActivity = Clock::now();
        step(buffer, static_cast<size_t>(n), reinterpret_cast<sockaddr*>(&from), fromLength);
      }
      std::string line;
      while (helper.pollLine(&line)) lines.push_back(line);
      if (now() >= nextDue) {
        step(nullptr, 0, nullptr, 0);
      } else if (Clock::now() - lastActivity > milliseconds(300)) {
        // Idle: nothing is on its way, so the node's next timer can come now.
        skew += nextDue - now();
        lastActivity = Clock::now();
        step(nullptr, 0, nullptr, 0);
      }
    }
    return true;
  }

  int startSearch(const uint8_t* infoHash, int port) {
    return dht.startSearch(infoHash, port, AF_INET, &LoopbackNode::record, this);
  }

  bool sawLine(const std::string& prefix, std::string* line = nullptr) const {
    for (const std::string& l : lines) {
      if (l.compare(0, prefix.size(), prefix) == 0) {
        if (line) *line = l;
        return true;
      }
    }
    return false;
  }

  std::string tableText() const {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    dht.dump(out);
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
  }

  int fd = -1;
  int setupResult = 0;
  Dht dht;
  std::vector<std::string> lines;
  std::vector<std::string> peersFound;  // "ip:port" of every IPv4 value received
  int searchesDone = 0;

 private:
  void step(const uint8_t* message, size_t length, const sockaddr* from, socklen_t fromLength) {
    time_t wait = 1;
    if (dht.periodicStep(message, length, from, fromLength, &wait, &LoopbackNode::record, this) < 0) wait = 1;
    nextDue = now() + wait;
  }

  static void record(void* closure, int event, const uint8_t*, const void* data, size_t length) {
    auto* self = static_cast<LoopbackNode*>(closure);
    if (event == kDhtEventValues) {
      for (size_t i = 0; i + 6 <= length; i += 6)
        self->peersFound.push_back(endpointText(static_cast<const uint8_t*>(data) + i));
    } else if (event == kDhtEventSearchDone) {
      ++self->searchesDone;
    }
  }

  Clock::time_point started;
  Clock::time_point lastActivity;
  int64_t skew = 0;
  int64_t nextDue = 0;
};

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
  ASSERT_TRUE(swarm.writeLine("announce " + hexOf(theirHash, 20)));

  // Join: ping a few nodes, as the DHT manager pings its saved nodes; the node
  // learns the rest by itself.
  LoopbackNode node;
  ASSERT_EQ(node.setupResult, 1);
  for (int i = 0; i < 3; ++i)
    node.dht.sendPing(reinterpret_cast<const sockaddr*>(&endpoints[i]), sizeof endpoints[i]);
  int good = 0, dubious = 0;
  bool joined = node.runUntil(
      [&] {
        node.dht.countNodes(AF_INET, &good, &dubious, nullptr, nullptr);
        return good >= 4 && good + dubious >= 9;
      },
      milliseconds(20000), swarm);
  ASSERT_TRUE(joined) << "good " << good << ", dubious " << dubious << "\n" << node.tableText();

  // The peer a libtorrent node announced.
  std::string announced;
  ASSERT_TRUE(node.runUntil([&] { return node.sawLine("ANNOUNCED ", &announced); }, milliseconds(20000), swarm))
      << "libtorrent's own announce was not found by libtorrent";
  std::string theirPeer = announced.substr(announced.rfind(' ') + 1);
  ASSERT_EQ(node.startSearch(theirHash, 0), 1);
  int restarts = 0;
  bool found = node.runUntil(
      [&] {
        if (std::find(node.peersFound.begin(), node.peersFound.end(), theirPeer) != node.peersFound.end()) return true;
        if (node.searchesDone > restarts) {  // finished without it: look again
          ++restarts;
          EXPECT_EQ(node.startSearch(theirHash, 0), 1);
        }
        return false;
      },
      milliseconds(20000), swarm);
  ASSERT_TRUE(found) << "peer " << theirPeer << " not found after " << restarts << " searches\n" << node.tableText();

  // Our own announce, looked up by a libtorrent node.
  const int ourPort = 45678;
  int doneBefore = node.searchesDone;
  ASSERT_EQ(node.startSearch(ourHash, ourPort), 1);
  ASSERT_TRUE(node.runUntil([&] { return node.searchesDone > doneBefore; }, milliseconds(20000), swarm))
      << node.tableText();
  std::string expected = "127.0.0.1:" + std::to_string(ourPort);
  auto lastLookup = Clock::now() - milliseconds(5000);
  bool seen = node.runUntil(
      [&] {
        for (const std::string& l : node.lines)
          if (l.compare(0, 6, "PEERS ") == 0 && l.find(hexOf(ourHash, 20)) != std::string::npos &&
              l.find(expected) != std::string::npos)
            return true;
        if (Clock::now() - lastLookup > milliseconds(2000)) {
          swarm.writeLine("get_peers " + hexOf(ourHash, 20));
          lastLookup = Clock::now();
        }
        return false;
      },
      milliseconds(20000), swarm);
  EXPECT_TRUE(seen) << "libtorrent did not find " << expected;
  swarm.writeLine("quit");
}

}  // namespace
}  // namespace nimbrel::test
