// The UDP tracker client: connect, announce, the transaction table and the life
// timer of each exchange.
#include "engine/bittorrent/udp_tracker.h"

#include <arpa/inet.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/util.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/bittorrent/torrent_peer_list.h"
#include "engine/common/engine_clock.h"
#include "engine/common/utils.h"
#include "platform/net_policy.h"

namespace nimbrel {

// The cell handed to evdns as the callback argument. It names its request by serial instead of by
// pointer, because the request can be released while the lookup is still running. onResolved frees
// the cell, whether or not the request is still there.
struct UdpTrackerClient::Resolution {
  UdpTrackerClient* client = nullptr;
  uint64_t serial = 0;  // 0 once the request has gone
  evdns_getaddrinfo_request* pending = nullptr;
};

// One exchange from begin to release, owned by the requests map; the transaction table and the
// timer hold plain pointers to it. It passes through lookup, connect and announce under one
// transaction id and one timer.
struct UdpTrackerClient::Request {
  UdpTrackerClient* client = nullptr;
  uint64_t serial = 0;
  // Only compared and passed back to the callbacks, never dereferenced here; null for a detached
  // exchange.
  void* owner = nullptr;
  std::string host;
  uint16_t port = 0;
  uint32_t transactionId = 0;
  // Filled once the host is resolved. Until then addressLength is 0, which makes sameSender turn
  // down every datagram.
  sockaddr_storage address{};
  socklen_t addressLength = 0;
  Resolution* resolution = nullptr;  // while the name is being resolved
  event* timeout = nullptr;
  bool announceSent = false;  // one announce per exchange: later connect replies are dropped
  AnnounceEvent announceEvent = AnnounceEvent::Started;
  bool detached = false;       // announces `fixed`; no owner
  UdpTrackerAnnounce fixed;
  DoneFunction done;
  std::string refusal;  // the text of an error reply
};

namespace {

// Writes in network byte order through memcpy, since a field's place in a datagram need not be
// aligned for its type. 1 becomes the bytes 0, 0, 0, 1.
void putU32(uint8_t* out, uint32_t value) {
  value = htonl(value);
  memcpy(out, &value, 4);
}

void putU64(uint8_t* out, uint64_t value) {
  value = hton64(value);
  memcpy(out, &value, 8);
}

uint32_t getU32(const uint8_t* in) {
  uint32_t value;
  memcpy(&value, in, 4);
  return ntohl(value);
}

}  // namespace

UdpTrackerClient::UdpTrackerClient(event_base* base, evdns_base* dns, SocketFunction sockets,
                                   AnnounceFunction announce, PeersFunction peers)
    : base(base),
      dns(dns),
      sockets(std::move(sockets)),
      announceOf(std::move(announce)),
      deliver(std::move(peers)),
      random(static_cast<uint32_t>(now_us())) {}

// Each release erases its entry from the map, so the loop takes begin() afresh until none is left.
// The done functions are not called.
UdpTrackerClient::~UdpTrackerClient() {
  while (!requests.empty()) release(requests.begin()->second.get());
}

void UdpTrackerClient::buildConnect(uint8_t out[kConnectLength], uint32_t transactionId) {
  putU64(out, kProtocolId);
  putU32(out + 8, kActionConnect);
  putU32(out + 12, transactionId);
}

// The fields fill the datagram without gaps: 16 bytes of header, two 20-byte ids up to 56, three
// 8-byte counters up to 80, four 4-byte fields up to 96 and the 2-byte port, which makes 98,
// kAnnounceLength. The caller's buffer must hold all of it.
void UdpTrackerClient::buildAnnounce(uint8_t out[kAnnounceLength], uint64_t connectionId, uint32_t transactionId,
                                     const UdpTrackerAnnounce& announce) {
  putU64(out, connectionId);
  putU32(out + 8, kActionAnnounce);
  putU32(out + 12, transactionId);
  memcpy(out + 16, announce.infoHash, 20);
  memcpy(out + 36, announce.peerId, 20);
  putU64(out + 56, announce.downloaded);
  putU64(out + 64, announce.left);
  putU64(out + 72, announce.uploaded);
  putU32(out + 80, static_cast<uint32_t>(announce.event));
  putU32(out + 84, 0);  // IP address: the sender's
  putU32(out + 88, 0);  // key
  putU32(out + 92, kNumWant);
  uint16_t port = htons(announce.port);
  memcpy(out + 96, &port, 2);
}

uint32_t UdpTrackerClient::drawTransactionId() {
  if (transactionSource) return transactionSource();
  int64_t seconds = now_us() / 1000000;
  // The distribution includes both of its ends, hence bound - 1: at 100 seconds the ids run from 0
  // to 99. The lower limit of 1 keeps bound - 1 from wrapping below zero; the id is then 0.
  uint32_t bound = seconds > 1 ? static_cast<uint32_t>(seconds) : 1u;
  return std::uniform_int_distribution<uint32_t>(0, bound - 1)(random);
}

void UdpTrackerClient::announceDetached(const UdpTrackerAnnounce& fixed, const char* host, uint16_t port,
                                        DoneFunction done) {
  if (Request* request = begin(nullptr, host, port, fixed.event, std::move(done))) {
    // Set before resolve, which can send the connect request or even end and free the request
    // before it returns.
    request->detached = true;
    request->fixed = fixed;
    resolve(request);
  }
}

// Changes a running exchange in place: transaction id, timer, address and announceEvent stay, and
// the earlier done is replaced without being called. If the announce has already gone out, fixed
// no longer affects what the tracker is told. Only the first match found is taken over.
bool UdpTrackerClient::handOver(void* owner, const std::string& host, uint16_t port, const UdpTrackerAnnounce& fixed,
                                DoneFunction done) {
  std::string bare = host;
  // begin stores hosts without brackets, so "[::1]" has to become "::1" here to compare equal.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  for (auto& entry : requests) {
    Request& request = *entry.second;
    if (!owner || request.owner != owner || request.detached || request.host != bare || request.port != port) continue;
    // With the owner cleared, a later releaseOwner for that owner passes this exchange by, and it
    // can still finish.
    request.owner = nullptr;
    request.detached = true;
    request.fixed = fixed;
    request.done = std::move(done);
    return true;
  }
  return false;
}

void UdpTrackerClient::announce(void* owner, const char* host, uint16_t port, AnnounceEvent event,
                                DoneFunction done) {
  if (Request* request = begin(owner, host, port, event, std::move(done))) resolve(request);
}

UdpTrackerClient::Request* UdpTrackerClient::begin(void* owner, const char* host, uint16_t port,
                                                   AnnounceEvent event, DoneFunction done) {
  if (!host || !*host) return nullptr;
  auto owned = std::make_unique<Request>();
  Request* request = owned.get();
  request->client = this;
  request->serial = nextSerial++;
  request->owner = owner;
  request->announceEvent = event;
  request->done = std::move(done);
  request->host = host;
  if (request->host.size() >= 2 && request->host.front() == '[' && request->host.back() == ']')
    request->host = request->host.substr(1, request->host.size() - 2);
  request->port = port;
  request->transactionId = drawTransactionId();
  request->timeout = evtimer_new(base, onTimeout, request);
  uint64_t serial = request->serial;
  requests[serial] = std::move(owned);
  // A newer request under the same id takes the replies; the older one lives on
  // until its own time-out.
  transactions[request->transactionId] = request;
  // Splits milliseconds into seconds and microseconds: 10000 gives 10 s and 0, 1500 gives 1 s and
  // 500000. The timer starts before the lookup, so this one span covers lookup, connect and
  // announce together.
  timeval life{static_cast<time_t>(lifeTime.count() / 1000), static_cast<suseconds_t>(lifeTime.count() % 1000 * 1000)};
  evtimer_add(request->timeout, &life);
  return request;
}

void UdpTrackerClient::resolve(Request* request) {
  // Copied first, because the callback may run inside evdns_getaddrinfo and free the request;
  // afterwards only the serial can be used to ask whether it still exists.
  const uint64_t serial = request->serial;
  evutil_addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  // Without a resolver only numeric addresses are accepted, so the engine loop never blocks on a
  // name lookup. A name fails at once and ends the exchange through resolved.
  if (!dns) {
    hints.ai_flags = EVUTIL_AI_NUMERICHOST;
    evutil_addrinfo* answer = nullptr;
    int error = evutil_getaddrinfo(request->host.c_str(), nullptr, &hints, &answer);
    resolved(request, error, answer);
    return;
  }
  auto* resolution = new Resolution{this, serial, nullptr};
  request->resolution = resolution;
  evdns_getaddrinfo_request* pending =
      evdns_getaddrinfo(dns, request->host.c_str(), nullptr, &hints, onResolved, resolution);
  // A numeric host answers before evdns_getaddrinfo returns, which then gives null;
  // the request may be gone by now.
  if (pending && requests.count(serial)) resolution->pending = pending;
}

// Runs once for each lookup, cancelled ones included. It copies what it needs and frees the cell,
// then looks the request up by serial; if that has gone, only the address list remains to be
// freed. Serials start at 1, which leaves 0 free as the mark of a released request.
void UdpTrackerClient::onResolved(int error, addrinfo* addresses, void* cell) {
  auto* resolution = static_cast<Resolution*>(cell);
  UdpTrackerClient* client = resolution->client;
  uint64_t serial = resolution->serial;
  delete resolution;
  auto it = serial ? client->requests.find(serial) : client->requests.end();
  if (serial == 0 || it == client->requests.end()) {
    if (addresses) evutil_freeaddrinfo(addresses);
    return;
  }
  // The cell is already freed, and resolved may call release, which would otherwise write to it.
  it->second->resolution = nullptr;
  client->resolved(it->second.get(), error, addresses);
}

// Takes over the address list and frees it on both paths. The first IPv4 or IPv6 entry that fits
// the storage is used and the others are not tried. On failure the exchange ends right away,
// without waiting for the timer.
void UdpTrackerClient::resolved(Request* request, int error, addrinfo* addresses) {
  const evutil_addrinfo* first = nullptr;
  for (const evutil_addrinfo* a = error == 0 ? addresses : nullptr; a; a = a->ai_next) {
    if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) && a->ai_addrlen <= sizeof(sockaddr_storage)) {
      first = a;
      break;
    }
  }
  if (!first) {
    if (addresses) evutil_freeaddrinfo(addresses);
    // Moved out before release destroys the request. The default outcome has neither an answer nor
    // a refusal text, the same as a time-out without an error reply.
    DoneFunction done = std::move(request->done);
    release(request);
    if (done) done(AnnounceOutcome());
    return;
  }
  memcpy(&request->address, first->ai_addr, first->ai_addrlen);
  request->addressLength = static_cast<socklen_t>(first->ai_addrlen);
  evutil_freeaddrinfo(addresses);
  // The lookup was made without a service, so the tracker's port is filled in here. sameSender
  // later compares replies with this port too.
  if (request->address.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&request->address)->sin_port = htons(request->port);
  else
    reinterpret_cast<sockaddr_in6*>(&request->address)->sin6_port = htons(request->port);
  uint8_t connect[kConnectLength];
  buildConnect(connect, request->transactionId);
  // A send error is left to the time-out.
  sendTo(*request, connect, sizeof connect);
}

// Asks for the socket at every send, so no descriptor is kept between connect and announce. When
// the family has no socket nothing is sent, and the exchange runs into its time-out.
void UdpTrackerClient::sendTo(const Request& request, const uint8_t* data, size_t length) {
  int fd = sockets ? sockets(request.address.ss_family) : -1;
  if (fd < 0) return;
  (void)policy_sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(&request.address),
                      request.addressLength, "udp tracker");
}

// Compares family, port and address only, since other fields of the structures, such as an IPv6
// flow label, need not match. The length is checked before each cast so that a short sender
// address is not read past its end.
bool UdpTrackerClient::sameSender(const Request& request, const sockaddr* from, socklen_t fromLength) const {
  if (!from || request.addressLength == 0 || from->sa_family != request.address.ss_family) return false;
  if (from->sa_family == AF_INET) {
    if (fromLength < static_cast<socklen_t>(sizeof(sockaddr_in))) return false;
    const auto* a = reinterpret_cast<const sockaddr_in*>(from);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&request.address);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (fromLength < static_cast<socklen_t>(sizeof(sockaddr_in6))) return false;
  const auto* a = reinterpret_cast<const sockaddr_in6*>(from);
  const auto* b = reinterpret_cast<const sockaddr_in6*>(&request.address);
  return a->sin6_port == b->sin6_port && memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0;
}

int UdpTrackerClient::handleReply(const uint8_t* data, size_t length, const sockaddr* from, socklen_t fromLength) {
  // Every reply begins with a 4-byte action and the 4-byte transaction id; the length each action
  // needs is checked in its own branch.
  if (!data || length < 8) return 0;
  uint32_t action = getU32(data);
  auto it = transactions.find(getU32(data + 4));
  if (it == transactions.end()) return 0;
  Request* request = it->second;
  if (!sameSender(*request, from, fromLength)) return 0;
  if (action == kActionConnect) {
    if (length < static_cast<size_t>(kConnectLength)) return 0;
    if (request->announceSent) return 1;  // a repeated or forged connect reply
    uint64_t connectionId;
    memcpy(&connectionId, data + 8, 8);
    // Converted to host order here and back in buildAnnounce, so the tracker gets the same eight
    // bytes it sent.
    connectionId = ntoh64(connectionId);
    UdpTrackerAnnounce announce;
    if (request->detached) {
      announce = request->fixed;
    } else if (!announceOf || !announceOf(request->owner, &announce)) {
      // announceSent is still false here, so a further connect reply within the exchange's life
      // asks the owner again.
      return 0;
    }
    // The event fixed when the exchange began replaces whatever the owner or the fixed counters
    // carry, so the caller knows which event was reported.
    announce.event = request->announceEvent;
    uint8_t out[kAnnounceLength];
    buildAnnounce(out, connectionId, request->transactionId, announce);
    // The exchange keeps the time-out of the call.
    request->announceSent = true;
    sendTo(*request, out, sizeof out);
    return 1;
  }
  if (action == kActionAnnounce) {
    if (length < static_cast<size_t>(kAnnounceHeader)) return 0;
    int family = from->sa_family;
    // An entry is an address plus a 2-byte port: 4 + 2 or 16 + 2 bytes, chosen by the sender's
    // family. The division drops a partial last entry: 15 bytes of IPv4 peers give 15 / 6 * 6 =
    // 12, two peers.
    size_t entry = family == AF_INET6 ? 18 : 6;
    size_t peers = (length - kAnnounceHeader) / entry * entry;
    // What is needed later is copied out now, as release frees the request. The peers themselves
    // lie in the caller's buffer and stay readable.
    void* owner = request->owner;
    const bool detached = request->detached;
    DoneFunction done = std::move(request->done);
    // Released first: delivering peers may end the owner's requests.
    release(request);
    if (detached && !done) return 1;
    if (done) {
      AnnounceOutcome outcome;
      outcome.answered = true;
      outcome.intervalSeconds = getU32(data + 8);
      decode_compact_peers(std::string(reinterpret_cast<const char*>(data + kAnnounceHeader), peers),
                           family == AF_INET6, peers / entry, &outcome.peers);
      done(outcome);
      return 1;
    }
    if (peers > 0 && deliver) deliver(owner, family, data + kAnnounceHeader, peers);
    return 1;
  }
  // An error reply is kept as the refusal the exchange ends with (at its time-out,
  // unless an announce reply comes first); scrape replies change nothing.
  if (action == kActionError) {
    // The text follows the 8-byte header and is cut at 256 bytes. An error of exactly 8 bytes has
    // no text and is stored as "refused", because an empty failureReason means that nothing was
    // refused. A later error reply replaces the text.
    size_t textLength = std::min<size_t>(length - 8, 256);
    request->refusal.assign(reinterpret_cast<const char*>(data + 8), textLength);
    if (request->refusal.empty()) request->refusal = "refused";
  }
  return 1;
}

void UdpTrackerClient::onTimeout(int, short, void* cell) {
  auto* request = static_cast<Request*>(cell);
  UdpTrackerClient* client = request->client;
  // Callback and refusal are taken out before release frees the request. done runs last, when the
  // exchange is no longer listed, so it may start a new one.
  DoneFunction done = std::move(request->done);
  AnnounceOutcome outcome;
  outcome.failureReason = request->refusal;
  client->release(request);
  if (done) done(outcome);
}

// Frees everything the exchange holds and then the request itself, so callers must not use the
// pointer afterwards. It does not call done; callers that report an outcome move it out first.
void UdpTrackerClient::release(Request* request) {
  auto entry = transactions.find(request->transactionId);
  // A newer request may have taken over the same id; its entry must stay, or its replies would no
  // longer be found.
  if (entry != transactions.end() && entry->second == request) transactions.erase(entry);
  if (request->timeout) event_free(request->timeout);
  request->timeout = nullptr;
  if (Resolution* resolution = request->resolution) {
    request->resolution = nullptr;
    // Set before the cancel, so that the callback finds no request to continue, whenever it runs.
    resolution->serial = 0;
    // The cancelled resolution's callback runs and frees the cell.
    if (resolution->pending) evdns_getaddrinfo_cancel(resolution->pending);
  }
  requests.erase(request->serial);
}

void UdpTrackerClient::releaseOwner(void* owner) {
  // Collected first, because release erases from requests and would invalidate the iterator of a
  // loop still running over it.
  std::vector<Request*> doomed;
  for (auto& entry : requests)
    if (entry.second->owner == owner) doomed.push_back(entry.second.get());
  for (Request* request : doomed) release(request);
}

}  // namespace nimbrel
