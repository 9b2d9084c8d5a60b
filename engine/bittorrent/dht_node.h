#pragma once
// The DHT node: a Kademlia node of the BitTorrent mainline DHT (BEP 5) over IPv4
// and IPv6. It keeps a routing table per address family, answers ping,
// find_node, get_peers and announce_peer, runs get_peers searches that end with
// announce_peer, hands out and checks tokens, and stores the peers other nodes
// announce to it.
//
// The node does no input of its own and no timing: its owner receives the
// datagrams and feeds them to periodicStep, and calls periodicStep again when the
// wait it returned has passed. Every datagram the node sends goes through the send
// hook (by default sendto on the socket of the destination's family, through the
// network policy). Times are whole seconds of the node's clock, read once at the
// start of each entry point.
//
// Not thread-safe: the owner calls every entry point under one lock (or from one
// thread). Failures return -1 with errno set.
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <unordered_map>
#include <vector>

#include "engine/bittorrent/detail/dht_message.h"
#include "engine/bittorrent/detail/dht_types.h"

namespace nimbrel {

// Events of DhtCallback.
constexpr int kDhtEventValues = 1;       // IPv4 peers of one reply: data holds 6-byte entries
constexpr int kDhtEventValues6 = 2;      // IPv6 peers of one reply: 18-byte entries
constexpr int kDhtEventSearchDone = 3;   // an IPv4 search finished (no data)
constexpr int kDhtEventSearchDone6 = 4;  // an IPv6 search finished (no data)

// Results of searches. infoHash is the 20 bytes of the search; data and length as
// the event says (address and port of each peer in network order).
using DhtCallback = void (*)(void* closure, int event, const uint8_t* infoHash, const void* data,
                             size_t length);
// Sends one datagram; returns the bytes sent or -1 with errno set.
using DhtSendHook = std::function<ssize_t(const void* data, size_t length, const sockaddr* to, socklen_t toLength)>;
// The node's clock: whole seconds.
using DhtClock = std::function<int64_t()>;

class Dht {
 public:
  Dht();
  ~Dht();
  Dht(const Dht&) = delete;
  Dht& operator=(const Dht&) = delete;

  // Seams. The hook replaces sendto (null restores it); the clock replaces the
  // engine clock (null restores it); seedRandom makes the node's choices
  // (timer jitter, refresh targets, token rotation times) repeatable.
  void setSendHook(DhtSendHook hook);
  void setClock(DhtClock clock);
  void seedRandom(uint64_t seed);
  // Tests only (off by default): lets 127.0.0.0/8 and ::1 pass the filter of bogus
  // addresses, so nodes on loopback can talk to each other.
  void setAllowLoopback(bool allow) { allowLoopback = allow; }

  // Starts the node on the open sockets (-1 leaves a family out: no routing table
  // for it) with its 20-byte id and an optional 4-byte version tag sent in every
  // message (null: none). The sockets are made non-blocking. Returns 1; -1 with
  // EBUSY when already set up, or the error of fcntl.
  [[nodiscard]] int setup(int socket4, int socket6, const uint8_t* id, const uint8_t* versionTag4);

  // Handles one received datagram (when message is not null and length > 0) from
  // `from`, then runs the timed work that is due, and writes to *wait the seconds
  // until it wants to be called again. Peers found by searches go to callback with
  // closure. Datagrams from bogus (martian) or banned addresses, malformed ones and
  // queries beyond the allowance (400 in a burst, then 100 a second) are dropped
  // unanswered. Returns 1; -1 with EINVAL before setup.
  [[nodiscard]] int periodicStep(const void* message, size_t length, const sockaddr* from, socklen_t fromLength,
                                 time_t* wait, DhtCallback callback, void* closure);

  // Sends a ping to the address. Returns the bytes sent or -1 (errno: EAFNOSUPPORT
  // when the family's socket is not open).
  int sendPing(const sockaddr* to, socklen_t length);

  // Good + dubious nodes of the family's table (AF_INET, anything else means IPv6;
  // a missing table counts 0). Each output may be null: candidates counts buckets
  // holding a candidate, incoming the good nodes that contacted us after our last
  // query to them.
  int countNodes(int family, int* good, int* dubious, int* candidates, int* incoming) const;

  // Copies up to *count4 good IPv4 and *count6 good IPv6 node addresses (own bucket
  // first, then the others in order) and replaces the counts with the numbers
  // copied. Returns *count4 + *count6.
  int collectGoodNodes(sockaddr_in* nodes4, int* count4, sockaddr_in6* nodes6, int* count6) const;

  // Starts (or restarts) the get_peers search of the 20-byte info-hash in family
  // (AF_INET or AF_INET6). A non-zero port makes it announce this client on that
  // port to the closest nodes that answered. Peers arrive through the callback of
  // periodicStep; the end (kDhtEventSearchDone or kDhtEventSearchDone6) through the
  // callback of the call that makes the last step, which may be this one. Returns
  // 1; -1 with EAFNOSUPPORT when the family has no table, ENOSPC when 1024 searches
  // are running, EINVAL before setup.
  [[nodiscard]] int startSearch(const uint8_t* infoHash, int port, int family, DhtCallback callback,
                                void* closure);

  // Inspection for diagnostics and tests.
  bool isSetUp() const { return setUp; }
  const uint8_t* ownId() const { return own.data(); }
  int bucketCount(int family) const;
  int searchCount() const { return static_cast<int>(searches.size()); }
  int storageCount() const { return static_cast<int>(storage.size()); }
  // Peers stored for the info-hash (both families).
  int storedPeerCount(const uint8_t* infoHash) const;
  // The tables, searches and stored peers as text.
  void dump(FILE* out) const;

 private:
  struct Table {
    bool present = false;
    std::vector<dht::DhtBucket> buckets;  // sorted by rangeStart
  };

  int64_t now() const;
  uint64_t randomBits();
  int random(int bound) { return static_cast<int>(randomBits() % static_cast<uint64_t>(bound)); }
  void fillRandom(uint8_t* out, size_t length);
  bool isBogus(const dht::Address& address) const;
  bool isBanned(const dht::Address& address) const;
  Table* table(int family);
  const Table* table(int family) const;
  dht::Envelope envelope(const uint8_t* tid, int tidLength) const;
  ssize_t send(const uint8_t* data, int length, const dht::Address& to);

  // Receiving.
  void handleMessage(const uint8_t* data, size_t length, const dht::Address& from, int64_t time,
                     DhtCallback callback, void* closure);
  bool takeAllowance(int64_t time);
  void handleReply(const dht::Message& message, const dht::Address& from, int64_t time, DhtCallback callback,
                   void* closure);
  void answerGetPeers(const dht::Message& message, const dht::Address& from, int64_t time);
  void answerAnnouncePeer(const dht::Message& message, const dht::Address& from, int64_t time);
  void sendError(const dht::Message& message, const dht::Address& from, const char* text);

  // Routing table (dht_routing.cpp).
  int findBucket(const Table& t, const dht::Id& id) const;
  bool inBucket(const Table& t, int index, const dht::Id& id) const;
  int splitBit(const Table& t, int index) const;
  static bool isGood(const dht::DhtNode& node, int64_t time);
  void noteNode(const dht::Id& id, const dht::Address& address, int level, int64_t time);
  bool splitBucket(Table& t, int index, int64_t time);
  void markQueried(dht::DhtNode& node, dht::DhtBucket& bucket, int64_t time);
  void markQueriedById(const dht::Id& id, int family, int64_t time);
  void pingCandidate(dht::DhtBucket& bucket);
  void banNode(const dht::Id& id, const dht::Address& address, int64_t time);
  void expireTables(int64_t time);
  int refreshStaleBucket(int family, int64_t time);
  int refreshNeighbourhood(int family, int64_t time);
  int pickBucketToAsk(const Table& t, int index);
  int wantForRefresh(int family, const dht::Id& target);
  void sendFindNode(const dht::Address& to, const dht::Id& target, int want);
  void sendPingTo(const dht::Address& to);
  // Compact node infos of the up to 8 good nodes closest to target; returns bytes.
  int closestNodes(int family, const dht::Id& target, uint8_t* out, int64_t time) const;
  void replyClosest(const dht::Message& message, const dht::Address& from, const uint8_t* token, int tokenLength,
                    const dht::DhtStorage* peers, int64_t time);

  // Searches (dht_search.cpp).
  dht::DhtSearch* findSearch(uint16_t tid, int family);
  void addCandidate(dht::DhtSearch& search, const dht::Id& id, const dht::Address& address, bool answered,
                    const uint8_t* token, int tokenLength, int64_t time);
  void removeCandidate(const dht::Id& id);
  void searchAdvance(dht::DhtSearch& search, int64_t time, DhtCallback callback, void* closure);
  void searchSendGetPeers(dht::DhtSearch& search, dht::DhtSearchNode& node, int64_t time);
  void searchAskOneMore(dht::DhtSearch& search, int64_t time);
  void stepSearches(int64_t time, DhtCallback callback, void* closure);
  void expireSearches(int64_t time);

  // Tokens and stored peers (dht_storage.cpp).
  void rotateSecrets(int64_t time);
  void makeToken(const dht::Address& address, const uint8_t* secret, uint8_t* out) const;
  bool tokenValid(const uint8_t* token, int length, const dht::Address& address) const;
  const dht::DhtStorage* findStorage(const dht::Id& id) const;
  void storePeer(const dht::Id& id, const dht::Address& address, uint16_t port, int64_t time);
  void expireStorage(int64_t time);

  DhtSendHook sendHook;
  DhtClock clock;
  uint64_t randomState[4] = {};
  bool allowLoopback = false;

  bool setUp = false;
  int socket4 = -1;
  int socket6 = -1;
  dht::Id own{};
  bool haveVersion = false;
  uint8_t version[4] = {};
  Table tables[2];  // IPv4, IPv6

  dht::Address banned[dht::kBanRingSize];
  int nextBan = 0;
  int allowance = dht::kAllowanceBurst;
  int64_t allowanceTime = 0;
  int64_t ownBucketGrew[2] = {0, 0};
  int64_t nextTableCheck = 0;
  int64_t nextExpiry = 0;
  int64_t nextRotation = 0;
  int64_t nextSearchStep = 0;  // 0 = none scheduled
  uint16_t searchCounter = 0;

  std::vector<dht::DhtSearch> searches;
  uint8_t currentSecret[dht::kSecretSize] = {};
  uint8_t previousSecret[dht::kSecretSize] = {};
  std::unordered_map<dht::Id, dht::DhtStorage, dht::IdHash> storage;
};

// The node of the process, for the DHT manager: the same entry points over one
// process-wide Dht.
Dht& dht_process_node();
[[nodiscard]] int dht_setup(int socket4, int socket6, const uint8_t* id, const uint8_t* versionTag4);
[[nodiscard]] int dht_periodic_step(const void* message, size_t length, const sockaddr* from, socklen_t fromLength,
                                    time_t* wait, DhtCallback callback, void* closure);
int dht_send_ping(const sockaddr* to, socklen_t length);
int dht_count_nodes(int family, int* good, int* dubious, int* candidates, int* incoming);
int dht_collect_good_nodes(sockaddr_in* nodes4, int* count4, sockaddr_in6* nodes6, int* count6);
[[nodiscard]] int dht_start_search(const uint8_t* infoHash, int port, int family, DhtCallback callback,
                                   void* closure);

// Services the node takes from the engine.
// SHA-1 over the concatenation of `count` (pointer, length) parts into out (20 bytes).
void sha1_pairs(uint8_t* out, const void* const* parts, const size_t* lengths, int count);
// Zero-fills out (outLength bytes), then copies the first min(outLength, 20) bytes
// of the SHA-1 of the three parts into it.
void dht_digest(uint8_t* out, size_t outLength, const void* part1, size_t length1, const void* part2,
                size_t length2, const void* part3, size_t length3);
// Bytes from the cryptographic random generator. Returns 0, -1 on failure.
[[nodiscard]] int dht_fill_random(uint8_t* buffer, size_t length);

}  // namespace nimbrel
