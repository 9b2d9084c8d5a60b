// The DHT node's entry points, the receive path, sending and the timed work.
#include "engine/bittorrent/dht_node.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "engine/common/engine_clock.h"
#include "engine/common/utils.h"
#include "platform/net_policy.h"

namespace nimbrel {

using namespace dht;

namespace {

// Buffer sizes of sent messages, in bytes.
constexpr size_t kQueryBufferSize = 512;
// Fifty IPv6 peers alone take 50 * (3 + 18) = 1050 bytes in a reply, more than the query buffer
// holds.
constexpr size_t kReplyBufferSize = 2048;

// Stretches one seed over several state words. Its output differs for successive states, so even a
// seed of 0 cannot fill the generator with zeros, a state xoshiro never leaves.
uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// k must be 1 to 63; with 0 the right shift would be by 64 bits, which is undefined.
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// A negative descriptor stands for a family without a socket and counts as success.
int setNonBlocking(int fd) {
  if (fd < 0) return 0;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
  return 0;
}

}  // namespace

// Copies the address only when length covers the family's whole structure. Otherwise the result
// stays empty, which callers test with empty().
Address Address::from(const sockaddr* address, socklen_t length) {
  Address result;
  if (!address) return result;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    memcpy(&result.v4, address, sizeof(sockaddr_in));
    result.length = sizeof(sockaddr_in);
  } else if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    memcpy(&result.v6, address, sizeof(sockaddr_in6));
    result.length = sizeof(sockaddr_in6);
  }
  return result;
}

// Compact entries already hold address and port in network order, as sockaddr does, so the bytes
// are copied without conversion. Another family gives an empty Address.
Address Address::fromCompact(int family, const uint8_t* address, const uint8_t* portBytes) {
  Address result;
  if (family == AF_INET) {
    result.v4.sin_family = AF_INET;
    memcpy(&result.v4.sin_addr, address, 4);
    memcpy(&result.v4.sin_port, portBytes, 2);
    result.length = sizeof(sockaddr_in);
  } else if (family == AF_INET6) {
    result.v6.sin6_family = AF_INET6;
    memcpy(&result.v6.sin6_addr, address, 16);
    memcpy(&result.v6.sin6_port, portBytes, 2);
    result.length = sizeof(sockaddr_in6);
  }
  return result;
}

// An address without a family equals nothing, not even another empty one, so unused slots of the
// ban ring match no sender.
bool Address::sameAs(const Address& other) const {
  return family() == other.family() && family() != 0 && port() == other.port() &&
         memcmp(bytes(), other.bytes(), byteLength()) == 0;
}

// out needs room for 6 bytes with IPv4 and 18 with IPv6, the count returned. The port stays in
// network order.
int Address::writeCompact(uint8_t* out) const {
  int n = byteLength();
  memcpy(out, bytes(), n);
  const void* portBytes = family() == AF_INET ? static_cast<const void*>(&v4.sin_port)
                                              : static_cast<const void*>(&v6.sin6_port);
  memcpy(out + n, portBytes, 2);
  return n + 2;
}

Dht::Dht() {
  uint64_t seed = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1)
    seed = static_cast<uint64_t>(now_us());
  seedRandom(seed);
}

Dht::~Dht() = default;

void Dht::setSendHook(DhtSendHook hook) { sendHook = std::move(hook); }
void Dht::setClock(DhtClock source) { clock = std::move(source); }

// The same seed gives the same sequence of randomBits draws, so a run can be repeated.
void Dht::seedRandom(uint64_t seed) {
  uint64_t state = seed;
  for (uint64_t& word : randomState) word = splitmix64(state);
}

// xoshiro256**
uint64_t Dht::randomBits() {
  // The old s[1] feeds both the result and t, so both must be computed before the xors below
  // change it.
  uint64_t* s = randomState;
  uint64_t result = rotl(s[1] * 5, 7) * 9;
  uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  return result;
}

void Dht::fillRandom(uint8_t* out, size_t length) {
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(randomBits() >> 56);
}

int64_t Dht::now() const { return clock ? clock() : now_us() / 1000000; }

// Null for an unknown family and for one without a socket, so callers use it to ask whether a
// family is in use at all.
Dht::Table* Dht::table(int family) {
  int index = family_index(family);
  return index >= 0 && tables[index].present ? &tables[index] : nullptr;
}

const Dht::Table* Dht::table(int family) const {
  int index = family_index(family);
  return index >= 0 && tables[index].present ? &tables[index] : nullptr;
}

// Refuses addresses that cannot belong to a usable remote node: port 0, IPv4 0.x and everything
// from 224 up, IPv6 multicast and an empty address. Loopback passes only with allowLoopback.
bool Dht::isBogus(const Address& address) const {
  if (address.family() == AF_INET) {
    const uint8_t* a = address.bytes();
    if (address.port() == 0 || a[0] == 0 || a[0] >= 224) return true;
    return a[0] == 127 && !allowLoopback;
  }
  if (address.family() == AF_INET6) {
    const uint8_t* a = address.bytes();
    static const uint8_t zeros[16] = {};
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (address.port() == 0 || a[0] == 0xff) return true;
    // Link-local fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf
    // match and fec0 does not.
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;
    // With 15 leading zero bytes the last byte decides: 0 is the unspecified address, 1 is
    // loopback, and a value such as 2 passes.
    if (memcmp(a, zeros, 15) == 0) return a[15] == 0 || (a[15] == 1 && !allowLoopback);
    // IPv4 addresses written as IPv6 (::ffff:a.b.c.d) are refused here, since IPv4 nodes have a
    // table and socket of their own.
    return memcmp(a, mapped, 12) == 0;
  }
  return true;
}

// The port is part of the comparison, so another node on the same host is not affected by a ban.
bool Dht::isBanned(const Address& address) const {
  for (const Address& entry : banned)
    if (entry.sameAs(address)) return true;
  return false;
}

// The envelope only points at the id, tid and version, so the tid must stay alive until the
// message is written.
Envelope Dht::envelope(const uint8_t* tid, int tidLength) const {
  return Envelope{&own, tid, tidLength, haveVersion ? version : nullptr};
}

// length is meant to come straight from a write function: its -1 for a message that did not fit
// ends here as ENOSPC, so callers need no check of their own. Returns what the hook or the socket
// call returns.
ssize_t Dht::send(const uint8_t* data, int length, const Address& to) {
  if (length < 0) {
    errno = ENOSPC;
    return -1;
  }
  int fd = to.family() == AF_INET ? socket4 : to.family() == AF_INET6 ? socket6 : -1;
  if (fd < 0) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  // The hook comes after the socket check, so a family without a socket fails the same way with or
  // without it.
  if (sendHook) return sendHook(data, static_cast<size_t>(length), &to.any, to.length);
  return policy_sendto(fd, data, static_cast<size_t>(length), 0, &to.any, to.length, "dht");
}

// Works once per node: a second call fails with EBUSY. The sockets are switched to non-blocking
// before any state changes, so a failure there leaves the node as it was and setup can be tried
// again. A negative socket leaves that family without a table. id must have kIdSize bytes and the
// version tag, if given, 4; both are copied.
int Dht::setup(int newSocket4, int newSocket6, const uint8_t* id, const uint8_t* versionTag4) {
  if (setUp) {
    errno = EBUSY;
    return -1;
  }
  if (setNonBlocking(newSocket4) < 0 || setNonBlocking(newSocket6) < 0) return -1;
  int64_t time = now();
  socket4 = newSocket4;
  socket6 = newSocket6;
  for (int i = 0; i < 2; ++i) {
    Table& t = tables[i];
    t.present = (i == 0 ? socket4 : socket6) >= 0;
    t.buckets.clear();
    if (t.present) t.buckets.emplace_back();
  }
  memcpy(own.data(), id, kIdSize);
  haveVersion = versionTag4 != nullptr;
  if (versionTag4) memcpy(version, versionTag4, 4);
  ownBucketGrew[0] = ownBucketGrew[1] = time;
  nextTableCheck = time + random(3);
  searchCounter = static_cast<uint16_t>(randomBits() >> 48);
  nextSearchStep = 0;
  for (Address& entry : banned) entry = Address();
  nextBan = 0;
  allowance = kAllowanceBurst;
  allowanceTime = time;
  // Both secrets are drawn, so that no token made with a known secret is valid.
  rotateSecrets(time);
  rotateSecrets(time);
  expireTables(time);
  setUp = true;
  return 1;
}

// Handles one datagram, if there is one, and then the timed work that is due. A null message or
// length 0 runs the timed work alone. On success it returns 1 and puts into *wait the seconds
// until the caller should call again without a datagram; before setup it returns -1 with EINVAL.
int Dht::periodicStep(const void* message, size_t length, const sockaddr* from, socklen_t fromLength,
                      time_t* wait, DhtCallback callback, void* closure) {
  if (!setUp) {
    errno = EINVAL;
    return -1;
  }
  int64_t time = now();
  if (message && length > 0) {
    Address sender = Address::from(from, fromLength);
    // A datagram without a usable sender address is dropped, but the timed work below still runs.
    if (!sender.empty())
      handleMessage(static_cast<const uint8_t*>(message), length, sender, time, callback, closure);
  }

  if (time >= nextRotation) rotateSecrets(time);
  if (time >= nextExpiry) expireTables(time);
  if (nextSearchStep && time >= nextSearchStep) stepSearches(time, callback, closure);
  if (time >= nextTableCheck) {
    int sent = refreshStaleBucket(AF_INET, time);
    // The compound assignment does not short-circuit, so IPv6 gets its refresh even when IPv4 has
    // just sent one.
    sent |= refreshStaleBucket(AF_INET6, time);
    if (!sent) {
      for (int family : {AF_INET, AF_INET6}) {
        // Reached only when no stale bucket needed a query, and only for a family whose own bucket
        // grew within the last kGrowWindow seconds.
        if (ownBucketGrew[family_index(family)] >= time - kGrowWindow) sent |= refreshNeighbourhood(family, time);
      }
    }
    // After a query the next check follows within seconds, otherwise after a minute or more. The
    // random part keeps checks from falling into a fixed rhythm.
    nextTableCheck = sent ? time + 5 + random(20) : time + 60 + random(120);
  }

  // Overdue work gives 0, not a negative wait. With the table check 40 seconds away and a search
  // step 3 seconds away, the wait is 3. Secret rotation and expiry do not shorten it; they are
  // tested on whichever call comes next.
  int64_t seconds = std::max<int64_t>(0, nextTableCheck - time);
  if (nextSearchStep) seconds = std::min(seconds, std::max<int64_t>(0, nextSearchStep - time));
  if (wait) *wait = static_cast<time_t>(seconds);
  return 1;
}

// The filters run in order of cost: sender address first, then parsing, then the id. A message
// bearing the node's own id is dropped so that the node never enters its own tables. Only queries
// draw on the allowance, because replies follow from queries this node chose to send.
void Dht::handleMessage(const uint8_t* data, size_t length, const Address& from, int64_t time,
                        DhtCallback callback, void* closure) {
  if (isBogus(from) || isBanned(from)) return;
  Message message;
  MessageKind kind = parse_message(data, length, &message);
  if (kind == MessageKind::Unparseable || kind == MessageKind::Error) return;
  if (is_zero(message.id) || message.id == own) return;
  if (kind != MessageKind::Reply && !takeAllowance(time)) return;

  switch (kind) {
    case MessageKind::Reply:
      handleReply(message, from, time, callback, closure);
      break;
    case MessageKind::Ping: {
      // The third argument of noteNode grades the evidence: 2 for a node that answered a query of
      // ours, 1 for one that merely sent something, 0 for one only named by another node.
      noteNode(message.id, from, 1, time);
      uint8_t buffer[kQueryBufferSize];
      send(buffer, write_pong(buffer, sizeof buffer, envelope(message.tid, message.tidLength)), from);
      break;
    }
    case MessageKind::FindNode:
      noteNode(message.id, from, 1, time);
      replyClosest(message, from, nullptr, 0, nullptr, time);
      break;
    case MessageKind::GetPeers:
      answerGetPeers(message, from, time);
      break;
    case MessageKind::AnnouncePeer:
      answerAnnouncePeer(message, from, time);
      break;
    default:
      break;
  }
}

// A token bucket that refills only once it is empty. The refill is the seconds since the last one
// times kAllowancePerSecond, capped at kAllowanceBurst; within the same second it is 0 and the
// query is dropped. If the clock went back the refill is also 0, and counting resumes from the new
// time.
bool Dht::takeAllowance(int64_t time) {
  if (allowance <= 0) {
    int64_t refill = std::min<int64_t>(kAllowanceBurst, kAllowancePerSecond * std::max<int64_t>(0, time - allowanceTime));
    allowance = static_cast<int>(refill);
    allowanceTime = time;
    if (allowance <= 0) return false;
  }
  --allowance;
  return true;
}

// The tid is the link between a reply and its query: two letters name the query (pn ping, fn
// find_node, gp get_peers, ap announce_peer) and the last two bytes name the search. The tables
// learn from replies of each sort, but only a gp reply with a live search feeds candidates and
// peers to that search.
void Dht::handleReply(const Message& message, const Address& from, int64_t time, DhtCallback callback,
                      void* closure) {
  // The node's queries carry a 4-byte tid, so a reply with another length cannot be echoing one of
  // them.
  if (message.tidLength != 4) {
    banNode(message.id, from, time);
    return;
  }
  const uint8_t* tid = message.tid;
  uint16_t searchTid;
  memcpy(&searchTid, tid + 2, 2);
  if (tid[0] == 'p' && tid[1] == 'n') {
    noteNode(message.id, from, 2, time);
    return;
  }
  if (tid[0] == 'a' && tid[1] == 'p') {
    DhtSearch* search = findSearch(searchTid, from.family());
    // The search may have ended before its answer came. The sender is still noted, but as merely
    // heard from.
    if (!search) {
      noteNode(message.id, from, 1, time);
      return;
    }
    noteNode(message.id, from, 2, time);
    for (int i = 0; i < search->count; ++i) {
      DhtSearchNode& node = search->nodes[i];
      // The answer is matched by node id, not by address, and updates each entry with that id.
      if (node.id != message.id) continue;
      node.lastQuery = 0;
      node.lastAnswer = time;
      node.announced = true;
      node.pingedCount = 0;
    }
    searchAskOneMore(*search, time);
    return;
  }
  bool getPeers = tid[0] == 'g' && tid[1] == 'p';
  if (!getPeers && !(tid[0] == 'f' && tid[1] == 'n')) return;

  DhtSearch* search = getPeers ? findSearch(searchTid, from.family()) : nullptr;
  // Entries are 26 bytes for IPv4 (20 + 4 + 2) and 38 for IPv6. A nodes length of 53 leaves 53 %
  // 26 = 1, and neither list is then used. An absent list has length 0 and passes.
  bool badLists = message.nodesLength % kCompactNode4Size != 0 || message.nodes6Length % kCompactNode6Size != 0;
  if (badLists) {
    banNode(message.id, from, time);
  } else if (getPeers && !search) {
    noteNode(message.id, from, 1, time);
    return;
  } else {
    noteNode(message.id, from, 2, time);
    struct List {
      int family;
      const uint8_t* data;
      int length;
      int entrySize;
    } lists[2] = {{AF_INET, message.nodes, message.nodesLength, kCompactNode4Size},
                  {AF_INET6, message.nodes6, message.nodes6Length, kCompactNode6Size}};
    for (const List& list : lists) {
      for (int offset = 0; offset + list.entrySize <= list.length; offset += list.entrySize) {
        const uint8_t* entry = list.data + offset;
        Id id = id_from(entry);
        if (id == own) continue;
        // An entry is id, address, port, so the port is found from the end: at offset 24 of 26
        // bytes for IPv4 and 36 of 38 for IPv6.
        Address address = Address::fromCompact(list.family, entry + kIdSize, entry + list.entrySize - 2);
        noteNode(id, address, 0, time);
        // Both lists feed the routing tables, but a search takes only candidates of its own
        // family.
        if (search && search->family == list.family && !isBogus(address))
          addCandidate(*search, id, address, false, nullptr, 0, time);
      }
    }
    // Runs after the listed nodes have been offered to the search, so the next query can go to one
    // just learned.
    if (search) searchAskOneMore(*search, time);
  }
  if (!search) return;
  // The token is kept with the node because a later announce_peer to it must present that token.
  addCandidate(*search, message.id, from, true, message.token, message.tokenLength, time);
  if (callback) {
    // A copy of the hash stays valid whatever the callback does to the searches. The peer data
    // lies in the Message on the caller's stack, so a receiver must copy what it keeps. One reply
    // can cause two calls, one per family.
    Id infoHash = search->id;
    if (message.valuesLength > 0)
      callback(closure, kDhtEventValues, infoHash.data(), message.values, static_cast<size_t>(message.valuesLength));
    if (message.values6Length > 0)
      callback(closure, kDhtEventValues6, infoHash.data(), message.values6,
               static_cast<size_t>(message.values6Length));
  }
}

// 203 is the protocol error code of BEP 5, which covers invalid arguments and bad tokens.
void Dht::sendError(const Message& message, const Address& from, const char* text) {
  uint8_t buffer[kQueryBufferSize];
  send(buffer, write_error(buffer, sizeof buffer, envelope(message.tid, message.tidLength), 203, text), from);
}

void Dht::answerGetPeers(const Message& message, const Address& from, int64_t time) {
  noteNode(message.id, from, 1, time);
  if (is_zero(message.infoHash)) {
    sendError(message, from, "Get_peers with no info_hash");
    return;
  }
  uint8_t token[kTokenSize];
  makeToken(from, currentSecret, token);
  // With nothing stored for the hash the peers pointer is null, and the reply carries just the
  // token and the closest nodes.
  replyClosest(message, from, token, kTokenSize, findStorage(message.infoHash), time);
}

void Dht::answerAnnouncePeer(const Message& message, const Address& from, int64_t time) {
  noteNode(message.id, from, 1, time);
  if (is_zero(message.infoHash)) {
    sendError(message, from, "Announce_peer with no info_hash");
    return;
  }
  // This check must stay ahead of storePeer: the token is tied to the sender's address, so an
  // announce counts only from an address that was given one by an earlier get_peers.
  if (!tokenValid(message.token, message.tokenLength, from)) {
    sendError(message, from, "Announce_peer with wrong token");
    return;
  }
  // BEP 5: a non-zero implied_port asks to store the port the query came from.
  int port = message.impliedPort ? from.port() : message.port;
  // Port 0 means it was missing or out of range. For a query sent from port 6881 that names port
  // 7000, a set implied_port gives 6881 and otherwise 7000 is stored.
  if (port == 0) {
    sendError(message, from, "Announce_peer with forbidden port number");
    return;
  }
  storePeer(message.infoHash, from, static_cast<uint16_t>(port), time);
  uint8_t buffer[kQueryBufferSize];
  send(buffer, write_pong(buffer, sizeof buffer, envelope(message.tid, message.tidLength)), from);
}

// Answers find_node, with neither token nor peers, and get_peers, with a token and perhaps peers.
// A family the sender asked for is left out when this node has no table for it. The reply only
// points at the local arrays, so it must be sent before this method returns.
void Dht::replyClosest(const Message& message, const Address& from, const uint8_t* token, int tokenLength,
                       const DhtStorage* peers, int64_t time) {
  int want = message.want;
  if (want == 0) want = from.family() == AF_INET ? kWantNodes4 : kWantNodes6;
  // get_peers names its target "info_hash".
  const Id& target = message.kind == MessageKind::GetPeers ? message.infoHash : message.target;
  uint8_t nodes[kBucketSize * kCompactNode4Size];
  uint8_t nodes6[kBucketSize * kCompactNode6Size];
  NodesReply reply;
  if ((want & kWantNodes4) && table(AF_INET)) {
    reply.nodesLength = closestNodes(AF_INET, target, nodes, time);
    reply.nodes = nodes;
  }
  if ((want & kWantNodes6) && table(AF_INET6)) {
    reply.nodes6Length = closestNodes(AF_INET6, target, nodes6, time);
    reply.nodes6 = nodes6;
  }
  reply.token = token;
  reply.tokenLength = tokenLength;

  constexpr int kMaxValues = 50;
  uint8_t values[kMaxValues * kCompactPeer6Size];
  if (peers) {
    int addressLength = from.family() == AF_INET ? 4 : 16;
    int size = static_cast<int>(peers->peers.size());
    // The random start gives different askers different parts of a large list. With 120 peers of
    // one family and start 100, the walk takes 100 to 119 and then 0 to 29, which makes 50.
    int start = size > 0 ? random(size) : 0;
    int count = 0;
    for (int i = 0; i < size && count < kMaxValues; ++i) {
      const DhtStoredPeer& peer = peers->peers[(start + i) % size];
      // A reply has one entry size for its values, so peers of the other family are passed over
      // and do not count towards the limit.
      if (peer.addressLength != addressLength) continue;
      uint8_t* out = values + count * (addressLength + 2);
      memcpy(out, peer.address, addressLength);
      out[addressLength] = static_cast<uint8_t>(peer.port >> 8);
      out[addressLength + 1] = static_cast<uint8_t>(peer.port & 0xff);
      ++count;
    }
    reply.values = values;
    reply.valueCount = count;
    reply.valueSize = addressLength + 2;
  }
  uint8_t buffer[kReplyBufferSize];
  send(buffer, write_nodes_reply(buffer, sizeof buffer, envelope(message.tid, message.tidLength), reply), from);
}

// Returns the result of the send, or -1 with errno set. The answer arrives later through
// periodicStep.
int Dht::sendPing(const sockaddr* to, socklen_t length) {
  Address address = Address::from(to, length);
  if (address.empty()) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  // A ping belongs to no search, so the last two bytes stay zero; the reply handler recognises it
  // by "pn" alone.
  static const uint8_t tid[4] = {'p', 'n', 0, 0};
  uint8_t buffer[kQueryBufferSize];
  return static_cast<int>(send(buffer, write_ping(buffer, sizeof buffer, envelope(tid, 4)), address));
}

void Dht::sendPingTo(const Address& to) {
  static const uint8_t tid[4] = {'p', 'n', 0, 0};
  uint8_t buffer[kQueryBufferSize];
  send(buffer, write_ping(buffer, sizeof buffer, envelope(tid, 4)), to);
}

// The answer carries no search number, so the nodes it lists go to the routing tables only.
void Dht::sendFindNode(const Address& to, const Id& target, int want) {
  static const uint8_t tid[4] = {'f', 'n', 0, 0};
  uint8_t buffer[kQueryBufferSize];
  send(buffer, write_find_node(buffer, sizeof buffer, envelope(tid, 4), target, want), to);
}

// A banned node keeps its bucket slot but is marked as pinged 4 times just now, and the bucket's
// candidate is pinged as a possible successor. The ban itself is on the address, so it also works
// for a node that is in no bucket.
void Dht::banNode(const Id& id, const Address& address, int64_t time) {
  if (Table* t = table(address.family())) {
    int index = findBucket(*t, id);
    if (index >= 0) {
      DhtBucket& bucket = t->buckets[index];
      for (int i = 0; i < bucket.count; ++i) {
        if (bucket.nodes[i].id != id) continue;
        bucket.nodes[i].pingedCount = 4;
        bucket.nodes[i].lastPinged = time;
        pingCandidate(bucket);
      }
    }
  }
  removeCandidate(id);
  // The ring overwrites its oldest entry, so a ban lasts until kBanRingSize further bans have been
  // made.
  banned[nextBan] = address;
  nextBan = (nextBan + 1) % kBanRingSize;
}

int Dht::storedPeerCount(const uint8_t* infoHash) const {
  const DhtStorage* entry = findStorage(id_from(infoHash));
  return entry ? static_cast<int>(entry->peers.size()) : 0;
}

void Dht::dump(FILE* out) const {
  int64_t time = now();
  char hex[2 * kIdSize + 1];
  // idText writes into the one shared hex buffer, so a single fprintf may use it only once; a
  // second call would overwrite the first text.
  auto idText = [&hex](const Id& id) { return hex_encode(hex, id.data(), kIdSize); };
  fprintf(out, "My id %s\n", idText(own));
  for (int f = 0; f < 2; ++f) {
    if (!tables[f].present) continue;
    for (const DhtBucket& bucket : tables[f].buckets) {
      fprintf(out, "Bucket %s count %d age %lld%s%s:\n", idText(bucket.rangeStart), bucket.count,
              static_cast<long long>(time - bucket.lastChanged), f == 0 ? " (IPv4)" : " (IPv6)",
              bucket.candidate.empty() ? "" : " (candidate)");
      for (int i = 0; i < bucket.count; ++i) {
        const DhtNode& node = bucket.nodes[i];
        // An age of -1 means the node was never heard from or never replied.
        fprintf(out, "    Node %s port %u heard %lld reply %lld pinged %d%s\n", idText(node.id), node.address.port(),
                static_cast<long long>(node.lastHeard ? time - node.lastHeard : -1),
                static_cast<long long>(node.lastReply ? time - node.lastReply : -1), node.pingedCount,
                isGood(node, time) ? " (good)" : "");
      }
    }
  }
  for (const DhtSearch& search : searches) {
    fprintf(out, "Search%s id %s age %lld%s\n", search.family == AF_INET ? "" : " (IPv6)", idText(search.id),
            static_cast<long long>(time - search.lastStep), search.done ? " (done)" : "");
    for (int i = 0; i < search.count; ++i) {
      const DhtSearchNode& node = search.nodes[i];
      fprintf(out, "  Node %d id %s port %u pinged %d%s%s\n", i, idText(node.id), node.address.port(),
              node.pingedCount, node.answered ? " (answered)" : "", node.announced ? " (announced)" : "");
    }
  }
  for (const auto& entry : storage)
    fprintf(out, "Storage %s %d/%d peers\n", idText(entry.first), static_cast<int>(entry.second.peers.size()),
            entry.second.capacity);
  fflush(out);
}

// Built on the first call, which C++ guards against concurrent threads. The node's methods take no
// lock here, so callers on several threads must serialise their calls. The dht_ functions below
// that forward to it share this one node; a Dht built elsewhere, such as DHTManager's member, has
// its own state.
Dht& dht_process_node() {
  static Dht node;
  return node;
}

int dht_setup(int socket4, int socket6, const uint8_t* id, const uint8_t* versionTag4) {
  return dht_process_node().setup(socket4, socket6, id, versionTag4);
}

int dht_periodic_step(const void* message, size_t length, const sockaddr* from, socklen_t fromLength, time_t* wait,
                      DhtCallback callback, void* closure) {
  return dht_process_node().periodicStep(message, length, from, fromLength, wait, callback, closure);
}

int dht_send_ping(const sockaddr* to, socklen_t length) { return dht_process_node().sendPing(to, length); }

int dht_count_nodes(int family, int* good, int* dubious, int* candidates, int* incoming) {
  return dht_process_node().countNodes(family, good, dubious, candidates, incoming);
}

int dht_collect_good_nodes(sockaddr_in* nodes4, int* count4, sockaddr_in6* nodes6, int* count6) {
  return dht_process_node().collectGoodNodes(nodes4, count4, nodes6, count6);
}

int dht_start_search(const uint8_t* infoHash, int port, int family, DhtCallback callback, void* closure) {
  return dht_process_node().startSearch(infoHash, port, family, callback, closure);
}

// Hashes the parts as if they were joined into one block; out needs 20 bytes. Each thread keeps
// one context and reuses it, which saves an allocation per digest and needs no lock.
void sha1_pairs(uint8_t* out, const void* const* parts, const size_t* lengths, int count) {
  struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  thread_local std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  static const EVP_MD* sha1 = EVP_sha1();
  EVP_DigestInit_ex(context.get(), sha1, nullptr);
  for (int i = 0; i < count; ++i) EVP_DigestUpdate(context.get(), parts[i], lengths[i]);
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), out, &length);
}

// Fits the 20-byte SHA-1 to the wanted length: an outLength of 8 gets the first 8 bytes, and 32
// gets the 20 bytes followed by 12 zeros.
void dht_digest(uint8_t* out, size_t outLength, const void* part1, size_t length1, const void* part2,
                size_t length2, const void* part3, size_t length3) {
  const void* parts[3] = {part1, part2, part3};
  size_t lengths[3] = {length1, length2, length3};
  uint8_t digest[kIdSize];
  sha1_pairs(digest, parts, lengths, 3);
  memset(out, 0, outLength);
  memcpy(out, digest, std::min<size_t>(outLength, kIdSize));
}

// Draws from OpenSSL, not from the node's seeded generator, so seedRandom has no effect here.
// length must fit an int. After -1 the buffer must not be used as random data.
int dht_fill_random(uint8_t* buffer, size_t length) {
  return RAND_bytes(buffer, static_cast<int>(length)) == 1 ? 0 : -1;
}

}  // namespace nimbrel
