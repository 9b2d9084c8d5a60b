// The DHT manager's node upkeep: health levels, pings, DHT_NODE saves and the
// bootstrap thread that pings the saved nodes at start.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include "engine/bittorrent/dht_manager.h"
#include "engine/common/state_tables.h"

namespace nimbrel {
namespace {

// Appends the packed entries (address, port, network order) of a "host:port" or
// "[v6]:port" setting; names are resolved here, on the bootstrap thread.
void appendSettingNode(const std::string& text, std::string* nodes, std::string* nodes6) {
  // Each path that can't parse or resolve the setting returns with both lists untouched, so one
  // bad setting costs only itself.
  std::string host, port;
  if (!text.empty() && text.front() == '[') {
    // The bracket form needs a colon right after the closing bracket and at least that one
    // character beyond it; an empty port is caught further down with the empty host.
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    // Exactly one colon may appear: "node:6881" splits at index 4, while a bare IPv6 literal has
    // several and is refused, because its port could not be told from its last group.
    if (colon == std::string::npos || text.find(':') != colon) return;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty() || port.empty()) return;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* answer = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &answer) != 0) return;
  // Only the first IPv4 or IPv6 answer is taken, so a name with many addresses still adds a single
  // entry. The loop ends by break rather than return so that the answer list is freed.
  for (const addrinfo* a = answer; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      nodes->append(reinterpret_cast<const char*>(&v4->sin_addr), 4);
      nodes->append(reinterpret_cast<const char*>(&v4->sin_port), 2);
      break;
    }
    if (a->ai_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      nodes6->append(reinterpret_cast<const char*>(&v6->sin6_addr), 16);
      nodes6->append(reinterpret_cast<const char*>(&v6->sin6_port), 2);
      break;
    }
  }
  freeaddrinfo(answer);
}

// entries (of size bytes each) followed by those of older not already among them,
// cut to limit entries.
std::string mergeEntries(const std::string& entries, const std::string& older, size_t size, size_t limit) {
  // Entries come first and are cut to the limit. With limit 3, entries A B and older B C D, the
  // merge starts as A B, skips B as known, adds C and stops before D. Duplicates inside entries
  // itself are kept.
  std::string merged = entries.substr(0, limit * size);
  for (size_t at = 0; at + size <= older.size() && merged.size() < limit * size; at += size) {
    std::string entry = older.substr(at, size);
    bool known = false;
    for (size_t m = 0; m + size <= merged.size() && !known; m += size) known = merged.compare(m, size, entry) == 0;
    if (!known) merged += entry;
  }
  return merged;
}

}  // namespace

// Levels run from 1 (worst) to 4. 4 good and 4 dubious nodes make 8, still level 1; a fifth
// dubious one gives 2. From 40 good nodes on, the incoming count decides: 7 gives 3, 8 gives 4.
int DHTManager::healthFromCounts(int good, int dubious, int incoming) {
  if (good <= 3 || good + dubious <= 8) return 1;
  if (good < 40) return 2;
  return incoming < 8 ? 3 : 4;
}

// The first eight nodes (i from 0 to 7) follow each other after 1000 to 2999 ms, later ones after
// 7500 to 22499 ms. A draw of 0.5 gives 2000 ms at i = 7 and 15000 ms at i = 8. Draws outside 0 to
// 1 are clamped first, which keeps these bounds.
std::chrono::milliseconds DHTManager::bootstrapPause(int i, double draw) {
  if (draw < 0) draw = 0;
  if (draw >= 1) draw = 0.999999;
  if (i <= 7) return std::chrono::milliseconds(1000 + static_cast<int>(draw * 2000));
  return std::chrono::milliseconds(7500 + static_cast<int>(draw * 15000));
}

// The caller must hold dhtLock. The mutex is not recursive, so taking it here would deadlock
// pingLocked and the other callers.
int DHTManager::healthLocked(int family) {
  int good = 0, dubious = 0, incoming = 0;
  dht.countNodes(family, &good, &dubious, nullptr, &incoming);
  return healthFromCounts(good, dubious, incoming);
}

// The caller sets health.family before the call; count and health are filled in from one
// consistent reading under the lock.
void DHTManager::getDhtHealth(DhtHealth& health) {
  int good = 0, dubious = 0, incoming = 0;
  {
    std::lock_guard<std::mutex> guard(dhtLock);
    dht.countNodes(health.family, &good, &dubious, nullptr, &incoming);
  }
  health.count = good + dubious;
  health.health = healthFromCounts(good, dubious, incoming);
}

// The address is taken in network order but the port in host order, so callers holding a packed
// entry convert only the port.
int DHTManager::pingNodeV4(uint32_t address, uint16_t port, bool onlyWhenPoor) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  to.sin_port = htons(port);
  std::lock_guard<std::mutex> guard(dhtLock);
  return pingLocked(reinterpret_cast<sockaddr*>(&to), sizeof to, AF_INET, onlyWhenPoor);
}

int DHTManager::pingNodeV6(const uint8_t address[16], uint16_t port, bool onlyWhenPoor) {
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  memcpy(&to.sin6_addr, address, 16);
  to.sin6_port = htons(port);
  std::lock_guard<std::mutex> guard(dhtLock);
  return pingLocked(reinterpret_cast<sockaddr*>(&to), sizeof to, AF_INET6, onlyWhenPoor);
}

// Runs under dhtLock. Returns 1 only when this ping also triggered a save, so 0 does not mean that
// no ping was sent.
int DHTManager::pingLocked(const sockaddr* to, socklen_t length, int family, bool onlyWhenPoor) {
  if (!dht.isSetUp()) return 0;
  if (onlyWhenPoor && healthLocked(family) > 2) return 0;
  (void)dht.sendPing(to, length);  // a send error is ignored
  int64_t now = unixNow();
  // Each family has its own save clock, although saveLocked writes both lists. The clock is set
  // before saving, so a failed write is not tried again until the interval has passed.
  int64_t& last = family == AF_INET ? lastSave4 : lastSave6;
  if (now - last < kSaveIntervalSeconds) return 0;
  last = now;
  saveLocked();
  return 1;
}

void DHTManager::saveLocked() {
  sockaddr_in nodes4[kMaxSavedNodes];
  sockaddr_in6 nodes6[kMaxSavedNodes];
  // The counts go in as array capacities and come back as the number of nodes filled in, which
  // bounds the two loops below.
  int count4 = kMaxSavedNodes, count6 = kMaxSavedNodes;
  dht.collectGoodNodes(nodes4, &count4, nodes6, &count6);
  std::string packed, packed6;
  for (int i = 0; i < count4; ++i) {
    packed.append(reinterpret_cast<const char*>(&nodes4[i].sin_addr), 4);
    packed.append(reinterpret_cast<const char*>(&nodes4[i].sin_port), 2);
  }
  for (int i = 0; i < count6; ++i) {
    packed6.append(reinterpret_cast<const char*>(&nodes6[i].sin6_addr), 16);
    packed6.append(reinterpret_cast<const char*>(&nodes6[i].sin6_port), 2);
  }
  // The good nodes first, then the earlier saved ones: a save made while the table
  // is still filling (the first bootstrap ping) keeps the nodes it was started from.
  savedNodes = mergeEntries(packed, savedNodes, 6, kMaxSavedNodes);
  savedNodes6 = mergeEntries(packed6, savedNodes6, 18, kMaxSavedNodes);
  // Only a write that reports 0 counts as a save; the merged lists stay in memory either way.
  if (db_save_dht_state(nodeId, savedNodes, savedNodes6) == 0) ++saves;
}

// ---- the bootstrap thread ---------------------------------------------------

bool DHTManager::pause(std::chrono::milliseconds time) {
  if (options.pause) {
    // The hook runs without stopLock, so stopBootstrap can set the flag meanwhile; the flag is
    // read afterwards and overrides a hook that says to go on.
    bool goOn = options.pause(time);
    std::lock_guard<std::mutex> guard(stopLock);
    return goOn && !stopping;
  }
  std::unique_lock<std::mutex> guard(stopLock);
  // The predicate covers spurious wakeups and a stop requested before the wait began. wait_for
  // yields the flag's value, so a plain timeout returns true here and a stop returns false.
  return !stopSignal.wait_for(guard, time, [this] { return stopping; });
}

void DHTManager::stopBootstrap() {
  {
    // Set under the lock that pause waits with; otherwise the signal could fall between its check
    // and its sleep, and the join would last the whole pause.
    std::lock_guard<std::mutex> guard(stopLock);
    stopping = true;
  }
  stopSignal.notify_all();
  if (bootstrapThread.joinable()) bootstrapThread.join();
}

// Lets the thread run to its own end, unlike stopBootstrap, which cuts its pauses short.
void DHTManager::waitForBootstrap() {
  if (bootstrapThread.joinable()) bootstrapThread.join();
}

void DHTManager::bootstrapNodes() {
  std::string nodes, nodes6;
  {
    // Works on copies, because saveLocked rewrites both lists while this loop is still pinging.
    std::lock_guard<std::mutex> guard(dhtLock);
    nodes = savedNodes;
    nodes6 = savedNodes6;
  }
  for (const std::string& setting : options.bootstrapNodes) appendSettingNode(setting, &nodes, &nodes6);
  int num = static_cast<int>(nodes.size() / 6);
  int num6 = static_cast<int>(nodes6.size() / 18);
  // Both families advance in step: 3 IPv4 and 5 IPv6 entries make 5 rounds, the last two with IPv6
  // only.
  int count = num > num6 ? num : num6;
  for (int i = 0; i < count; ++i) {
    if (i < num) {
      uint32_t address;
      uint16_t port;
      // Copied bytewise, since packed entries have no alignment.
      memcpy(&address, nodes.data() + i * 6, 4);
      memcpy(&port, nodes.data() + i * 6 + 4, 2);
      int health;
      {
        // The lock ends with this block because pingNodeV4 takes it again. Health may change in
        // between, which is why the ping is told to check it once more.
        std::lock_guard<std::mutex> guard(dhtLock);
        health = healthLocked(AF_INET);
      }
      if (health == 1 || health == 2) pingNodeV4(address, ntohs(port), true);
    }
    if (i < num6) {
      uint16_t port;
      memcpy(&port, nodes6.data() + i * 18 + 16, 2);
      int health;
      {
        std::lock_guard<std::mutex> guard(dhtLock);
        health = healthLocked(AF_INET6);
      }
      if (health == 1 || health == 2)
        pingNodeV6(reinterpret_cast<const uint8_t*>(nodes6.data() + i * 18), ntohs(port), true);
    }
    // Sleeps with dhtLock released, so the event loop can handle the replies that raise the health
    // level.
    if (!pause(bootstrapPause(i, randomBelow(1000000) / 1e6))) return;
    std::lock_guard<std::mutex> guard(dhtLock);
    if (healthLocked(AF_INET6) >= 3) return;
  }
}

}  // namespace nimbrel
