#pragma once
// Private to the DHT node (engine/bittorrent/dht_*.cpp): the records of the
// routing table, the searches and the peer store, and the small helpers on ids
// and socket addresses they share.
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace nimbrel::dht {

constexpr int kIdSize = 20;
// A node id or info-hash; compared as a 160-bit unsigned big-endian number.
using Id = std::array<uint8_t, kIdSize>;

// Compact node info: id, address and port in network order.
constexpr int kCompactNode4Size = 26;
constexpr int kCompactNode6Size = 38;
// Compact peer info: address and port in network order.
constexpr int kCompactPeer4Size = 6;
constexpr int kCompactPeer6Size = 18;

constexpr int kBucketSize = 8;
constexpr int kSearchCandidates = 14;
constexpr int kMaxSearches = 1024;
constexpr int kMaxStorageEntries = 16384;
constexpr int kMaxPeersPerEntry = 2048;
constexpr int kMaxTokenSize = 39;
constexpr int kSecretSize = 8;
constexpr int kTokenSize = 8;
constexpr int kBanRingSize = 10;
constexpr int kAllowanceBurst = 400;
constexpr int kAllowancePerSecond = 100;

// Seconds.
constexpr int64_t kGoodReplyAge = 7200;
constexpr int64_t kGoodHeardAge = 900;
constexpr int64_t kPingInterval = 15;
constexpr int64_t kStaleBucketAge = 600;
constexpr int64_t kGrowWindow = 150;
constexpr int64_t kSearchExpiry = 3720;
constexpr int64_t kPeerExpiry = 1920;

inline bool is_zero(const Id& id) {
  for (uint8_t byte : id)
    if (byte) return false;
  return true;
}

// -1, 0 or 1 as a is nearer to, as near as, or farther from target than b (XOR metric).
inline int compare_distance(const Id& a, const Id& b, const Id& target) {
  for (int i = 0; i < kIdSize; ++i) {
    uint8_t x = a[i] ^ target[i], y = b[i] ^ target[i];
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Position of the lowest set bit, 0 being the most significant bit of byte 0;
// -1 for an all-zero id.
inline int lowest_set_bit(const Id& id) {
  for (int i = kIdSize - 1; i >= 0; --i) {
    if (!id[i]) continue;
    int bit = 7;
    while (!(id[i] & (0x80 >> bit))) --bit;
    return i * 8 + bit;
  }
  return -1;
}

inline Id id_from(const uint8_t* bytes) {
  Id id;
  memcpy(id.data(), bytes, kIdSize);
  return id;
}

// An IPv4 or IPv6 socket address; length 0 means none.
struct Address {
  union {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
  };
  socklen_t length = 0;

  Address() { memset(&v6, 0, sizeof v6); }
  // A copy of a socket address of either family; none (length 0) for anything else
  // or a length too short for its family.
  static Address from(const sockaddr* address, socklen_t length);
  // From address bytes (4 or 16) and a port, both in network order.
  static Address fromCompact(int family, const uint8_t* address, const uint8_t* portBytes);

  bool empty() const { return length == 0; }
  int family() const { return length ? any.sa_family : 0; }
  // The 4 or 16 address bytes, network order.
  const uint8_t* bytes() const {
    return family() == AF_INET ? reinterpret_cast<const uint8_t*>(&v4.sin_addr)
                               : reinterpret_cast<const uint8_t*>(&v6.sin6_addr);
  }
  int byteLength() const { return family() == AF_INET ? 4 : 16; }
  // Port in host order.
  uint16_t port() const { return ntohs(family() == AF_INET ? v4.sin_port : v6.sin6_port); }
  // Same family, address bytes and port.
  bool sameAs(const Address& other) const;
  // Writes address and port in network order (6 or 18 bytes); returns the count.
  int writeCompact(uint8_t* out) const;
};

// Table index of a family: 0 for IPv4, 1 for IPv6, -1 otherwise.
inline int family_index(int family) { return family == AF_INET ? 0 : family == AF_INET6 ? 1 : -1; }

// One routing-table entry. Times are seconds; 0 = never.
struct DhtNode {
  Id id{};
  Address address;
  int64_t lastHeard = 0;   // last message of any kind from it
  int64_t lastReply = 0;   // last reply from it
  int64_t lastPinged = 0;  // last query sent to it
  int pingedCount = 0;     // queries sent since its last reply
};

// A range of the id space with at most kBucketSize nodes. The range runs from
// rangeStart to the next bucket's rangeStart (exclusive) or to the end.
struct DhtBucket {
  Id rangeStart{};
  int count = 0;
  int64_t lastChanged = 0;  // last reply from one of its nodes, or inherited on a split
  DhtNode nodes[kBucketSize];
  Address candidate;  // a node that did not fit; empty = none
};

// One candidate of a search.
struct DhtSearchNode {
  Id id{};
  Address address;
  int64_t lastQuery = 0;
  int64_t lastAnswer = 0;
  int pingedCount = 0;
  uint8_t token[kMaxTokenSize] = {};
  int tokenLength = 0;
  bool answered = false;
  bool announced = false;
};

// One get_peers search (and announce) for an info-hash in one family.
struct DhtSearch {
  uint16_t tid = 0;
  int family = 0;
  int64_t lastStep = 0;  // 0 = never stepped
  Id id{};               // the info-hash
  uint16_t port = 0;     // 0 = do not announce
  bool done = false;
  int count = 0;
  DhtSearchNode nodes[kSearchCandidates];  // closest to id first
};

// One peer announced to this node.
struct DhtStoredPeer {
  int64_t lastAnnounce = 0;
  uint8_t address[16] = {};  // IPv4 uses the first 4 bytes
  uint16_t addressLength = 0;  // 4 or 16
  uint16_t port = 0;           // host order
};

// The peers announced to this node for one info-hash. `capacity` grows 2, 4, 8 ...
// up to kMaxPeersPerEntry.
struct DhtStorage {
  Id id{};
  int capacity = 0;
  std::vector<DhtStoredPeer> peers;
};

struct IdHash {
  size_t operator()(const Id& id) const {
    size_t value;
    memcpy(&value, id.data(), sizeof value);
    return value;
  }
};

}  // namespace nimbrel::dht
