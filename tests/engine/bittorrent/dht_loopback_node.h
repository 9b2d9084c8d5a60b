#pragma once
// DHT nodes on real UDP sockets on 127.0.0.1 and ::1, driven the way the DHT
// manager drives one: datagrams fed to the periodic step as they arrive, and the
// step run again when its wait has passed.
//
// The nodes' clock runs with the wall clock and skips ahead whenever every node is
// idle (nothing received for 50 ms), so 15-second search waves do not make a
// test wait while the network itself runs at its real pace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/bittorrent/dht_node.h"
#include "tests/support/line_process.h"

namespace nimbrel::test {

class LoopbackClock {
 public:
  int64_t now() const {
    return 1700000000 +
           std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count() + skew;
  }
  void skipTo(int64_t time) { skew += std::max<int64_t>(0, time - now()); }

 private:
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  int64_t skew = 0;
};

// "ip:port" of a compact peer (6 or 18 bytes); IPv6 in brackets.
inline std::string peerText(const uint8_t* compact, size_t length) {
  char ip[INET6_ADDRSTRLEN];
  bool six = length == 18;
  inet_ntop(six ? AF_INET6 : AF_INET, compact, ip, sizeof ip);
  int at = six ? 16 : 4;
  std::string port = std::to_string((compact[at] << 8) | compact[at + 1]);
  return six ? "[" + std::string(ip) + "]:" + port : std::string(ip) + ":" + port;
}

class LoopbackNode {
 public:
  LoopbackNode(LoopbackClock& clock, bool ipv4, bool ipv6) : clock(clock) {
    if (ipv4) {
      socket4 = socket(AF_INET, SOCK_DGRAM, 0);
      address4.sin_family = AF_INET;
      address4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bindAndName(socket4, reinterpret_cast<sockaddr*>(&address4), sizeof address4);
    }
    if (ipv6) {
      socket6 = socket(AF_INET6, SOCK_DGRAM, 0);
      int only = 1;
      setsockopt(socket6, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      address6.sin6_family = AF_INET6;
      address6.sin6_addr = in6addr_loopback;
      bindAndName(socket6, reinterpret_cast<sockaddr*>(&address6), sizeof address6);
    }
    dht.setClock([&clock] { return clock.now(); });
    dht.setAllowLoopback(true);
    uint8_t id[20];
    RAND_bytes(id, sizeof id);
    setupResult = dht.setup(socket4, socket6, id, nullptr);
  }
  ~LoopbackNode() {
    if (socket4 >= 0) close(socket4);
    if (socket6 >= 0) close(socket6);
  }
  LoopbackNode(const LoopbackNode&) = delete;
  LoopbackNode& operator=(const LoopbackNode&) = delete;

  int ping(const sockaddr_in& to) { return dht.sendPing(reinterpret_cast<const sockaddr*>(&to), sizeof to); }
  int ping(const sockaddr_in6& to) { return dht.sendPing(reinterpret_cast<const sockaddr*>(&to), sizeof to); }
  int startSearch(const uint8_t* infoHash, int port, int family) {
    return dht.startSearch(infoHash, port, family, &LoopbackNode::record, this);
  }
  bool found(const std::string& peer) const {
    return std::find(peersFound.begin(), peersFound.end(), peer) != peersFound.end();
  }

  // Feeds what has arrived; runs the step when due. True when a datagram arrived.
  bool service() {
    bool received = false;
    for (int fd : {socket4, socket6}) {
      if (fd < 0) continue;
      uint8_t buffer[4096];
      while (true) {
        sockaddr_storage from;
        socklen_t fromLength = sizeof from;
        ssize_t n = recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n <= 0) break;
        received = true;
        step(buffer, static_cast<size_t>(n), reinterpret_cast<sockaddr*>(&from), fromLength);
      }
    }
    if (clock.now() >= nextDue) step(nullptr, 0, nullptr, 0);
    return received;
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

  LoopbackClock& clock;
  int socket4 = -1, socket6 = -1;
  sockaddr_in address4{};
  sockaddr_in6 address6{};
  int setupResult = 0;
  int64_t nextDue = 0;
  Dht dht;
  std::vector<std::string> peersFound;  // every value received, as peerText
  int searchesDone = 0;                 // kDhtEventSearchDone and kDhtEventSearchDone6 events

 private:
  static void bindAndName(int fd, sockaddr* address, socklen_t length) {
    bind(fd, address, length);
    getsockname(fd, address, &length);
  }

  void step(const uint8_t* message, size_t length, const sockaddr* from, socklen_t fromLength) {
    time_t wait = 1;
    if (dht.periodicStep(message, length, from, fromLength, &wait, &LoopbackNode::record, this) < 0) wait = 1;
    nextDue = clock.now() + wait;
  }

  static void record(void* closure, int event, const uint8_t*, const void* data, size_t length) {
    auto* self = static_cast<LoopbackNode*>(closure);
    size_t size = event == kDhtEventValues ? 6 : event == kDhtEventValues6 ? 18 : 0;
    for (size_t i = 0; size && i + size <= length; i += size)
      self->peersFound.push_back(peerText(static_cast<const uint8_t*>(data) + i, size));
    if (event == kDhtEventSearchDone || event == kDhtEventSearchDone6) ++self->searchesDone;
  }
};

// Runs the nodes, and collects the helper's output lines when there is a helper,
// until done() holds or the time-out passes.
inline bool run_until(const std::vector<LoopbackNode*>& nodes, LoopbackClock& clock,
                      const std::function<bool()>& done, std::chrono::milliseconds timeout,
                      LineProcess* helper = nullptr, std::vector<std::string>* lines = nullptr) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + timeout;
  auto lastActivity = Clock::now();
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::vector<pollfd> fds;
    for (LoopbackNode* node : nodes)
      for (int fd : {node->socket4, node->socket6})
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    if (helper) fds.push_back({helper->outputFd(), POLLIN, 0});
    poll(fds.data(), fds.size(), 20);
    for (LoopbackNode* node : nodes)
      if (node->service()) lastActivity = Clock::now();
    std::string line;
    while (helper && helper->pollLine(&line))
      if (lines) lines->push_back(line);
    if (Clock::now() - lastActivity > std::chrono::milliseconds(50)) {
      // Idle: nothing is on its way, so the earliest timer can come now.
      int64_t next = nodes.empty() ? 0 : nodes[0]->nextDue;
      for (LoopbackNode* node : nodes) next = std::min(next, node->nextDue);
      clock.skipTo(next);
      lastActivity = Clock::now();
    }
  }
  return true;
}

}  // namespace nimbrel::test
