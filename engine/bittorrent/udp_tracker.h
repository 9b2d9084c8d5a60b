#pragma once
// The UDP tracker client (BEP 15): one call is one connect + announce exchange
// with a 10-second life, no retransmission and no kept connection id. An error
// reply is kept as the exchange's refusal; the exchange still ends at its reply or
// its time-out. The client owns no socket: requests leave through the sockets its
// owner hands it (the DHT manager's), whose read handler passes tracker replies to
// handleReply. Replies are taken only when their transaction id is pending, their
// sender is the address the request went to and their length fits the action.
//
// Engine loop thread only.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>

#include "engine/bittorrent/tracker_schedule.h"

struct event_base;
struct evdns_base;
struct addrinfo;

namespace nimbrel {

// The counters of one announce, read when the connect reply arrives.
struct UdpTrackerAnnounce {
  uint8_t infoHash[20] = {};
  uint8_t peerId[20] = {};
  uint64_t downloaded = 0;
  uint64_t left = 0;
  uint64_t uploaded = 0;
  uint16_t port = 0;  // the TCP port peers connect to, host order
  AnnounceEvent event = AnnounceEvent::Started;
};

class UdpTrackerClient {
 public:
  static constexpr uint64_t kProtocolId = 0x41727101980ULL;
  static constexpr int kActionConnect = 0;
  static constexpr int kActionAnnounce = 1;
  static constexpr int kActionError = 3;
  static constexpr int kConnectLength = 16;
  static constexpr int kAnnounceLength = 98;
  static constexpr int kAnnounceHeader = 20;  // action, transaction, interval, leechers, seeders
  static constexpr int kNumWant = 200;
  static constexpr std::chrono::milliseconds kLife{10000};

  // The open socket of a family (AF_INET, AF_INET6), -1 when none.
  using SocketFunction = std::function<int(int family)>;
  // Fills the announce of owner; false when there is nothing to announce (no
  // info-hash or peer id): the request then stays until its time-out.
  using AnnounceFunction = std::function<bool(void* owner, UdpTrackerAnnounce* announce)>;
  // The compact peers of a reply: 6-byte entries (AF_INET) or 18-byte entries
  // (AF_INET6), whole entries only, address and port in network order.
  using PeersFunction = std::function<void(void* owner, int family, const uint8_t* peers, size_t length)>;
  // The end of one exchange that was given one: answered (with the reply's
  // interval and its peers), refused (the error reply's text) or neither (time-out).
  using DoneFunction = std::function<void(const AnnounceOutcome& outcome)>;

  UdpTrackerClient(event_base* base, evdns_base* dns, SocketFunction sockets, AnnounceFunction announce,
                   PeersFunction peers);
  ~UdpTrackerClient();
  UdpTrackerClient(const UdpTrackerClient&) = delete;
  UdpTrackerClient& operator=(const UdpTrackerClient&) = delete;

  // Starts one exchange for owner with the tracker host (a name or a numeric
  // address) and port (host order), its announce carrying event. Without done,
  // peers arrive later through PeersFunction; with done, the outcome (peers
  // included) goes there instead, once, unless the owner is released first.
  void announce(void* owner, const char* host, uint16_t port, AnnounceEvent event = AnnounceEvent::Started,
                DoneFunction done = nullptr);
  // Starts one exchange that belongs to no owner, announcing `fixed` as it stands
  // (the last announces of a torrent that is going away); its reply delivers no
  // peers, and its end goes to done when given.
  void announceDetached(const UdpTrackerAnnounce& fixed, const char* host, uint16_t port,
                        DoneFunction done = nullptr);
  // Takes the pending exchange of owner with host and port away from its owner:
  // it announces fixed's counters from now on (with its own event) and its end
  // goes to done. False when owner has no such exchange.
  bool handOver(void* owner, const std::string& host, uint16_t port, const UdpTrackerAnnounce& fixed,
                DoneFunction done);
  // A datagram from a UDP socket, with its sender. 1 when it was taken as a tracker
  // reply, 0 when not (unknown transaction, another sender, too short).
  int handleReply(const uint8_t* data, size_t length, const sockaddr* from, socklen_t fromLength);
  // Ends every pending exchange of owner; its peers are never delivered.
  void releaseOwner(void* owner);

  // Pending exchanges (inspection).
  size_t pendingCount() const { return requests.size(); }
  // True when transaction id points at a pending request.
  bool hasTransaction(uint32_t id) const { return transactions.count(id) != 0; }
  // Seams: the life of an exchange, and the draw of transaction ids (by default
  // uniform in [0, current Unix seconds)).
  void setLife(std::chrono::milliseconds life) { lifeTime = life; }
  void setTransactionIdSource(std::function<uint32_t()> source) { transactionSource = std::move(source); }

  // Builds the connect and announce datagrams (exposed for tests).
  static void buildConnect(uint8_t out[kConnectLength], uint32_t transactionId);
  static void buildAnnounce(uint8_t out[kAnnounceLength], uint64_t connectionId, uint32_t transactionId,
                            const UdpTrackerAnnounce& announce);

 private:
  struct Request;
  struct Resolution;
  static void onResolved(int error, addrinfo* addresses, void* resolution);
  static void onTimeout(int, short, void* request);
  // Lists a new request with its transaction id and life timer; null without a host.
  Request* begin(void* owner, const char* host, uint16_t port, AnnounceEvent event, DoneFunction done);
  // Resolves its host; the connect request follows.
  void resolve(Request* request);
  void resolved(Request* request, int error, addrinfo* addresses);
  void release(Request* request);
  bool sameSender(const Request& request, const sockaddr* from, socklen_t fromLength) const;
  void sendTo(const Request& request, const uint8_t* data, size_t length);
  uint32_t drawTransactionId();

  event_base* base;
  evdns_base* dns;
  SocketFunction sockets;
  AnnounceFunction announceOf;
  PeersFunction deliver;
  std::chrono::milliseconds lifeTime = kLife;
  std::function<uint32_t()> transactionSource;
  std::mt19937 random;
  uint64_t nextSerial = 1;
  // Every pending request by serial (owned), and the transaction table.
  std::unordered_map<uint64_t, std::unique_ptr<Request>> requests;
  std::unordered_map<uint32_t, Request*> transactions;
};

}  // namespace nimbrel
