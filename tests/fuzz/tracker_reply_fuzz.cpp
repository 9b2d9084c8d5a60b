// Feeds arbitrary bytes to both kinds of tracker reply: as the body of an HTTP
// tracker's reply (a bencoded dictionary with compact "peers" and "peers6"), and
// as a datagram to the UDP tracker client with an exchange pending, once as it
// stands and once carrying the pending transaction id, from the tracker's address
// (IPv4 or IPv6, as the first byte says). Checks the peers each hands on.
#include <arpa/inet.h>
#include <event2/event.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/bittorrent/http_tracker.h"
#include "engine/bittorrent/udp_tracker.h"
#include "platform/net_policy.h"

namespace {

using namespace nimbrel;

constexpr uint32_t kTransaction = 0x5A17C0DE;
constexpr uint16_t kTrackerPort = 6969;
int owner;  // the owner of every exchange

void onPeers(void* who, int family, const uint8_t* peers, size_t length) {
  size_t entry = family == AF_INET6 ? 18 : 6;
  if (who != &owner || !peers || length == 0 || length % entry != 0) __builtin_trap();
  if (family != AF_INET && family != AF_INET6) __builtin_trap();
}

UdpTrackerClient* makeClient() {
  set_loopback_only(true);
  event_base* base = event_base_new();  // never run: exchanges end when released
  auto* client = new UdpTrackerClient(
      base, nullptr, [](int) { return -1; },  // nothing is sent
      [](void*, UdpTrackerAnnounce* announce) {
        memset(announce->infoHash, 0x11, sizeof announce->infoHash);
        memset(announce->peerId, 0x22, sizeof announce->peerId);
        announce->port = 6881;
        return true;
      },
      onPeers);
  client->setTransactionIdSource([] { return kTransaction; });
  return client;
}

void udpReply(UdpTrackerClient* client, const uint8_t* data, size_t size, bool ipv6) {
  sockaddr_storage from{};
  socklen_t fromLength;
  if (ipv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&from);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(kTrackerPort);
    fromLength = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&from);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(kTrackerPort);
    fromLength = sizeof *v4;
  }
  client->announce(&owner, ipv6 ? "::1" : "127.0.0.1", kTrackerPort);
  if (client->pendingCount() != 1 || !client->hasTransaction(kTransaction)) __builtin_trap();
  int taken = client->handleReply(data, size, reinterpret_cast<sockaddr*>(&from), fromLength);
  if (taken != 0 && taken != 1) __builtin_trap();
  // The same bytes carrying the pending transaction id, so they reach the action's reader.
  if (size >= 8 && client->hasTransaction(kTransaction)) {
    std::vector<uint8_t> patched(data, data + size);
    uint32_t id = htonl(kTransaction);
    memcpy(patched.data() + 4, &id, 4);
    taken = client->handleReply(patched.data(), patched.size(), reinterpret_cast<sockaddr*>(&from), fromLength);
    if (taken != 0 && taken != 1) __builtin_trap();
  }
  client->releaseOwner(&owner);
  if (client->pendingCount() != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<PeerAddress> peers;
  size_t count = parse_announce_reply(data, size, kMaxPeersPerTrackerReply, &peers);
  if (count != peers.size() || count > kMaxPeersPerTrackerReply) __builtin_trap();

  static UdpTrackerClient* client = makeClient();
  udpReply(client, data, size, size > 0 && (data[0] & 1));
  return 0;
}
