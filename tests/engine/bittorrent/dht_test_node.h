#pragma once
// A DHT node under test: a Dht on a clock the test turns, whose datagrams are
// captured instead of sent, with builders for the KRPC messages a test feeds it.
// Messages are built and read with the engine's bencode codec, not with the
// node's own reader and writers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/bittorrent/dht_node.h"
#include "engine/common/bencode.h"

namespace nimbrel::test {

using dht::Address;

inline Address v4(const char* ip, uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &in.sin_addr);
  in.sin_port = htons(port);
  return Address::from(reinterpret_cast<sockaddr*>(&in), sizeof in);
}

inline Address v6(const char* ip, uint16_t port) {
  sockaddr_in6 in{};
  in.sin6_family = AF_INET6;
  inet_pton(AF_INET6, ip, &in.sin6_addr);
  in.sin6_port = htons(port);
  return Address::from(reinterpret_cast<sockaddr*>(&in), sizeof in);
}

// A 20-byte id: the given leading bytes, then fill.
inline std::string makeId(std::initializer_list<uint8_t> leading, uint8_t fill = 0) {
  std::string id(20, static_cast<char>(fill));
  size_t i = 0;
  for (uint8_t byte : leading) id[i++] = static_cast<char>(byte);
  return id;
}

// Address and port of a socket address in network order (6 or 18 bytes).
inline std::string compactPeer(const Address& address) {
  uint8_t out[18];
  int n = address.writeCompact(out);
  return std::string(reinterpret_cast<char*>(out), n);
}

inline std::string compactNode(const std::string& id, const Address& address) { return id + compactPeer(address); }

inline BValue str(const std::string& s) { return BValue::fromString(s); }
inline BValue num(int64_t n) { return BValue::fromInteger(n); }

inline std::string query(const std::string& method, const std::string& tid, BDict arguments) {
  BDict top;
  top["a"] = BValue::fromDict(std::move(arguments));
  top["q"] = str(method);
  top["t"] = str(tid);
  top["y"] = str("q");
  return BValue::fromDict(std::move(top)).encode();
}

inline std::string ping(const std::string& tid, const std::string& id) { return query("ping", tid, {{"id", str(id)}}); }

inline std::string findNode(const std::string& tid, const std::string& id, const std::string& target,
                            const std::vector<std::string>& want = {}) {
  BDict arguments{{"id", str(id)}, {"target", str(target)}};
  if (!want.empty()) {
    BList list;
    for (const std::string& w : want) list.push_back(str(w));
    arguments["want"] = BValue::fromList(list);
  }
  return query("find_node", tid, std::move(arguments));
}

inline std::string getPeers(const std::string& tid, const std::string& id, const std::string& infoHash) {
  return query("get_peers", tid, {{"id", str(id)}, {"info_hash", str(infoHash)}});
}

inline std::string announcePeer(const std::string& tid, const std::string& id, const std::string& infoHash,
                                int64_t port, const std::string& token) {
  return query("announce_peer", tid,
               {{"id", str(id)}, {"info_hash", str(infoHash)}, {"port", num(port)}, {"token", str(token)}});
}

// A reply: "r" holds the id and the extra entries.
inline std::string reply(const std::string& tid, const std::string& id, BDict extra = {}) {
  extra["id"] = str(id);
  BDict top;
  top["r"] = BValue::fromDict(std::move(extra));
  top["t"] = str(tid);
  top["y"] = str("r");
  return BValue::fromDict(std::move(top)).encode();
}

inline BValue valuesList(const std::vector<Address>& peers) {
  BList list;
  for (const Address& peer : peers) list.push_back(str(compactPeer(peer)));
  return BValue::fromList(list);
}

inline BValue decode(const std::string& bytes) {
  std::istringstream in(bytes);
  BValue value;
  in >> value;
  return value;
}

// Entry of a dictionary, or an empty value (type String, str null) when absent.
inline const BValue& entry(const BValue& dict, const std::string& key) {
  static const BValue none;
  const BDict& d = dict.getDict();
  auto found = d.find(key);
  return found == d.end() ? none : found->second;
}
inline bool has(const BValue& dict, const std::string& key) { return dict.getDict().count(key) > 0; }

struct SentDatagram {
  std::string bytes;
  Address to;
  BValue message;
  std::string tid() const { return entry(message, "t").getString(); }
  std::string kind() const { return entry(message, "y").getString(); }
  std::string method() const { return entry(message, "q").getString(); }
  const BValue& arguments() const { return entry(message, "a"); }
  const BValue& result() const { return entry(message, "r"); }
};

struct DhtEvent {
  int event;
  std::string infoHash;
  std::string data;
};

class DhtTestNode {
 public:
  // Node id: ownId. Families: IPv4 always, IPv6 when withIpv6.
  explicit DhtTestNode(const std::string& ownId = makeId({0x10}, 0x55), bool withIpv6 = true) : id(ownId) {
    socket4 = socket(AF_INET, SOCK_DGRAM, 0);
    socket6 = withIpv6 ? socket(AF_INET6, SOCK_DGRAM, 0) : -1;
    dht.seedRandom(7);
    dht.setClock([this] { return time; });
    dht.setSendHook([this](const void* data, size_t length, const sockaddr* to, socklen_t toLength) {
      SentDatagram d;
      d.bytes.assign(static_cast<const char*>(data), length);
      d.to = Address::from(to, toLength);
      d.message = decode(d.bytes);
      sent.push_back(d);
      return static_cast<ssize_t>(length);
    });
    setupResult = dht.setup(socket4, socket6, reinterpret_cast<const uint8_t*>(id.data()), nullptr);
  }
  ~DhtTestNode() {
    if (socket4 >= 0) close(socket4);
    if (socket6 >= 0) close(socket6);
  }

  // Feeds one datagram from `from`; returns the result of the periodic step.
  int feed(const std::string& bytes, const Address& from) {
    // An exact-size copy, so a read past the end shows under AddressSanitizer.
    std::vector<uint8_t> exact(bytes.begin(), bytes.end());
    return dht.periodicStep(exact.data(), exact.size(), &from.any, from.length, &wait, &DhtTestNode::record, this);
  }
  // Runs the timed work at the current time.
  int step() { return dht.periodicStep(nullptr, 0, nullptr, 0, &wait, &DhtTestNode::record, this); }
  int startSearch(const std::string& infoHash, int port, int family = AF_INET) {
    return dht.startSearch(reinterpret_cast<const uint8_t*>(infoHash.data()), port, family, &DhtTestNode::record,
                           this);
  }

  // Takes the datagrams sent so far.
  std::vector<SentDatagram> takeSent() {
    std::vector<SentDatagram> out;
    out.swap(sent);
    return out;
  }
  // Takes the datagrams sent so far and returns the answers among them (replies
  // and errors); the node's own queries from its timed work are left out.
  std::vector<SentDatagram> takeAnswers() {
    std::vector<SentDatagram> out;
    for (SentDatagram& d : takeSent())
      if (d.kind() != "q") out.push_back(std::move(d));
    return out;
  }
  // The datagrams sent so far that are queries of method.
  std::vector<SentDatagram> sentQueries(const std::string& method) const {
    std::vector<SentDatagram> out;
    for (const SentDatagram& d : sent)
      if (d.kind() == "q" && d.method() == method) out.push_back(d);
    return out;
  }

  // Makes `address` a good node: it answers a ping of ours.
  void addGoodNode(const std::string& nodeId, const Address& address) {
    feed(reply(std::string("pn\0\0", 4), nodeId), address);
  }

  int good(int family = AF_INET) const {
    int count = 0;
    dht.countNodes(family, &count, nullptr, nullptr, nullptr);
    return count;
  }

  static void record(void* closure, int event, const uint8_t* infoHash, const void* data, size_t length) {
    auto* self = static_cast<DhtTestNode*>(closure);
    self->events.push_back({event, std::string(reinterpret_cast<const char*>(infoHash), 20),
                            std::string(static_cast<const char*>(data ? data : ""), data ? length : 0)});
  }

  std::string id;
  int64_t time = 1700000000;
  time_t wait = 0;
  int socket4 = -1;
  int socket6 = -1;
  int setupResult = 0;
  Dht dht;
  std::vector<SentDatagram> sent;
  std::vector<DhtEvent> events;
};

}  // namespace nimbrel::test
