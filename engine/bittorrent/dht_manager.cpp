// The DHT manager: sockets, datagram routing, the periodic step, the announce
// pass, search results and the UDP tracker glue.
#include "engine/bittorrent/dht_manager.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>

#include "engine/bittorrent/incoming_peer_listener.h"
#include "engine/bittorrent/torrent_download_task.h"
#include "engine/bittorrent/torrent_peer_list.h"
#include "engine/bittorrent/torrent_registry.h"
#include "engine/bittorrent/udp_tracker.h"
#include "engine/common/engine_clock.h"
#include "engine/common/engine_config.h"
#include "engine/common/engine_log.h"
#include "engine/common/net_helpers.h"
#include "engine/common/state_tables.h"
#include "engine/download/download_local_server.h"
#include "engine/download/download_resource.h"
#include "engine/download/engine_manager.h"
#include "platform/net_policy.h"

namespace nimbrel {
namespace {

DHTManager* processManager = nullptr;  // the singleton, once built
DHTManager* hookedManager = nullptr;   // the manager the torrent tasks' DHT hooks reach

}  // namespace

// A search result, delivered once the DHT lock is released.
struct DHTManager::SearchResult {
  // One of the four kDhtEvent codes that onSearchResult lets through; the code also tells the
  // address family.
  int event;
  uint8_t infoHash[20];
  // A copy of the compact peer entries, as the node's buffer is only lent for the callback; empty
  // when the event brought no data.
  std::string data;
};

namespace {
// Set only around periodicStep and startSearch, always under dhtLock, and points at a vector on
// the caller's stack. It must be cleared before that vector goes away; while it is null,
// onSearchResult drops what it gets.
thread_local std::vector<DHTManager::SearchResult>* collecting = nullptr;
// Seconds of the normal wait between two searches of a torrent (at least).
constexpr int kNormalSearchWait = 1500;
}  // namespace

// Builds, starts and hooks up the manager on the first call. The hooks are installed even when the
// node could not start, since the UDP tracker path does not need the node.
DHTManager* DHTManager::getInstance() {
  if (!processManager) {
    EngineConfig* config = EngineConfig::getInstance();
    DownloadLocalServer* server = EngineManager::getInstance()->getLocalServer();
    Options options;
    options.dhtPort = static_cast<uint16_t>(config->dhtPort);
    options.bindLoopback = loopback_only();
    options.allowLoopbackNodes = loopback_only();
    options.bootstrapNodes = config->dhtBootstrapNodes;
    // Never destroyed: loop callbacks may reach it until the process ends.
    processManager = new DHTManager(server->getEventBase(), server->getDnsBase(), options);
    if (processManager->start() != 0) engine_log("dht: the node could not start; no DHT activity");
    // Peers learn the DHT port in the handshake and "port" messages, and their
    // "port" messages ping their nodes.
    hookedManager = processManager;
    TorrentDownloadTask::setDhtHooks(hookedDhtPort, hookedPing);
    TorrentDownloadTask::setUdpTrackerHook(hookedUdpAnnounce);
    TorrentDownloadTask::setUdpFarewellHook(hookedUdpFarewell);
  }
  return processManager;
}

// Unlike getInstance this never builds the manager, so the result is null until someone has.
DHTManager* DHTManager::existingInstance() { return processManager; }

void DHTManager::stopBootstrapIfBuilt() {
  if (processManager) processManager->stopBootstrap();
}

DHTManager::DHTManager(event_base* base, evdns_base* dns, Options options, TorrentRegistry* torrents)
    : base(base),
      dns(dns),
      options(std::move(options)),
      torrents(torrents ? torrents : TorrentRegistry::getInstance()),
      random(static_cast<uint64_t>(now_us())) {
  // The sockets are not open yet, so the tracker client gets a callback for them instead of
  // descriptors. Its owner pointers are the torrent tasks, cast back in the two other callbacks.
  tracker = std::make_unique<UdpTrackerClient>(
      base, dns, [this](int family) { return getSocket(family); },
      [this](void* owner, UdpTrackerAnnounce* announce) {
        return fillAnnounce(static_cast<TorrentDownloadTask*>(owner), announce);
      },
      [](void* owner, int family, const uint8_t* peers, size_t length) {
        addCompactPeers(static_cast<TorrentDownloadTask*>(owner), family, peers, length);
      });
  // The constructor's parameter has the same name as the member and was moved from above, so
  // "this->" is needed to read the real options.
  if (this->options.sendHook) dht.setSendHook(this->options.sendHook);
  dht.setAllowLoopback(this->options.allowLoopbackNodes);
}

DHTManager::~DHTManager() {
  // The thread uses the node, the options and the locks, so it must be joined before anything is
  // torn down; destroying a joinable std::thread would also end the process.
  stopBootstrap();
  // Only the manager the hooks point at may clear them; another instance going away must leave
  // them in place.
  if (hookedManager == this) {
    hookedManager = nullptr;
    TorrentDownloadTask::setDhtHooks(nullptr, nullptr);
    TorrentDownloadTask::setUdpTrackerHook(nullptr);
    TorrentDownloadTask::setUdpFarewellHook(nullptr);
  }
  tracker.reset();
  // Events are freed before their descriptors are closed, so the loop never watches a closed or
  // reused descriptor. Members that start never reached are skipped as null or -1.
  for (event* e : {read4, read6, periodicTimer, announceTimer})
    if (e) event_free(e);
  if (udpSocket4 >= 0) ::close(udpSocket4);
  if (udpSocket6 >= 0) ::close(udpSocket6);
}

// ---- sockets and start ------------------------------------------------------

int DHTManager::openSocket(int family, uint16_t port) {
  // Returns a bound, non-blocking descriptor or -1. Only IPv4 failures are printed, as a host
  // without IPv6 is an ordinary case.
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (family == AF_INET) perror("socket()");
    return -1;
  }
  sockaddr_storage address{};
  socklen_t length;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = htonl(options.bindLoopback ? INADDR_LOOPBACK : INADDR_ANY);
    length = sizeof(sockaddr_in);
  } else {
    // v6-only: mapped IPv4 datagrams belong to the IPv4 socket.
    int one = 1;
    // Without this option a wildcard IPv6 socket would, on Linux, also claim the IPv4 port and
    // clash with the IPv4 socket already bound to the same number. A socket that can't be
    // restricted is therefore given up.
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
      ::close(fd);
      return -1;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    v6->sin6_addr = options.bindLoopback ? in6addr_loopback : in6addr_any;
    length = sizeof(sockaddr_in6);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    if (family == AF_INET) perror("bind()");
    ::close(fd);
    return -1;
  }
  return fd;
}

int DHTManager::start() {
  // A repeated call opens nothing and just reports whether the node was set up the first time.
  if (started) return dht.isSetUp() ? 0 : -1;
  started = true;
  // Both families on one port; a taken port (another instance) falls back to a
  // free one, which the peers learn through the "port" message.
  uint16_t wanted = options.dhtPort;
  udpSocket4 = openSocket(AF_INET, wanted);
  // Port 0 asks the system for a free port; when 0 was already wanted, a second try would be the
  // same request.
  if (udpSocket4 < 0 && wanted != 0) udpSocket4 = openSocket(AF_INET, 0);
  if (udpSocket4 >= 0) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // Read back from the socket, because after a bind to port 0 only the system knows the number.
    if (getsockname(udpSocket4, reinterpret_cast<sockaddr*>(&bound), &length) == 0) dhtPort = ntohs(bound.sin_port);
    printf("bind() success – [%s] [%u]\n", options.bindLoopback ? "127.0.0.1" : "0.0.0.0", dhtPort);
  }
  if (options.openIpv6) {
    // Follows the port IPv4 really got, not the wanted one, so that one number serves both
    // families where possible.
    udpSocket6 = openSocket(AF_INET6, dhtPort ? dhtPort : wanted);
    if (udpSocket6 < 0) udpSocket6 = openSocket(AF_INET6, 0);
    // dhtPort names the IPv4 port whenever there is one; the IPv6 port stands in only if IPv4
    // failed.
    if (udpSocket6 >= 0 && dhtPort == 0) {
      sockaddr_in6 bound{};
      socklen_t length = sizeof bound;
      if (getsockname(udpSocket6, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
        dhtPort = ntohs(bound.sin6_port);
    }
  }
  if (udpSocket4 >= 0) {
    read4 = event_new(base, udpSocket4, EV_READ | EV_PERSIST, onUdpRead, this);
    if (!read4 || event_add(read4, nullptr) != 0) fprintf(stderr, "event_add() failed\n");
  }
  if (udpSocket6 >= 0) {
    read6 = event_new(base, udpSocket6, EV_READ | EV_PERSIST, onUdpRead, this);
    if (read6) event_add(read6, nullptr);
  }
  // Both timers must exist before initialiseDht, whose armPeriodic call does nothing without
  // periodicTimer.
  periodicTimer = evtimer_new(base, onPeriodicTimer, this);
  announceTimer = evtimer_new(base, onAnnounceTimer, this);
  // Splits milliseconds into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
  timeval interval{static_cast<time_t>(options.announceInterval.count() / 1000),
                   static_cast<suseconds_t>(options.announceInterval.count() % 1000 * 1000)};
  evtimer_add(announceTimer, &interval);

  initialiseDht();
  if (options.startListener) IncomingPeerListener::getInstance()->start();
  return dht.isSetUp() ? 0 : -1;
}

void DHTManager::initialiseDht() {
  std::string nodes, nodes6;
  // Without a stored state the node gets a fresh random id and no nodes; the next successful save
  // makes that id permanent.
  if (db_load_dht_state(nodeId, &nodes, &nodes6) != 1) {
    nodes.clear();
    nodes6.clear();
    if (dht_fill_random(nodeId, sizeof nodeId) != 0) return;
  }
  {
    std::lock_guard<std::mutex> guard(dhtLock);
    savedNodes = nodes.substr(0, kMaxSavedNodes * 6);
    savedNodes6 = nodes6.substr(0, kMaxSavedNodes * 18);
    // A failed setup leaves before the thread starts and the timer is armed, so neither ever runs
    // on a node that is not set up.
    if (dht.setup(udpSocket4, udpSocket6, nodeId, nullptr) < 0) return;
  }
  // Set before the thread exists: a thread that finished quickly would otherwise clear the flag
  // first and leave it true for good.
  bootstrapActive = true;
  bootstrapThread = std::thread([this] {
    bootstrapNodes();
    bootstrapActive = false;
  });
  armPeriodic(0);
}

// The port peers should connect to, not the DHT port. The listener's actual port wins when it has
// one, then the configured port, then the default.
uint16_t DHTManager::getListenPort() const {
  if (options.startListener) {
    int port = IncomingPeerListener::getInstance()->getListenPort();
    if (port > 0) return static_cast<uint16_t>(port);
  }
  int configured = EngineConfig::getInstance()->btListenPort;
  return static_cast<uint16_t>(configured > 0 ? configured : IncomingPeerListener::kDefaultPort);
}

// ---- datagrams and the periodic step -----------------------------------------

DHTManager::Route DHTManager::routeDatagram(const uint8_t* data, size_t length) {
  // DHT messages are bencoded dictionaries and so start with 'd'. UDP tracker replies start with a
  // big-endian 32-bit action from 0 to 3 and a 32-bit transaction id, hence three zero bytes and a
  // minimum of 8. The first byte alone keeps the two apart on the shared socket.
  if (length >= 1 && data[0] == 'd') return kRouteDht;
  if (length >= 8 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] <= 3) return kRouteTracker;
  return kRouteDrop;
}

void DHTManager::onUdpRead(int fd, short, void* argument) {
  auto* self = static_cast<DHTManager*>(argument);
  uint8_t buffer[4096];
  sockaddr_storage from{};
  socklen_t fromLength = sizeof from;
  // Reads one datagram per call; the persistent event fires again while more are waiting. One byte
  // of the buffer is held back for the terminating zero written below.
  ssize_t got = recvfrom(fd, buffer, sizeof buffer - 1, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (got < 0) {
    // These codes only mean that there is nothing to read now or that a signal came in; the next
    // event tries again.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) perror("recvfrom()");
    return;
  }
  if (got == 0) return;
  buffer[got] = 0;
  auto length = static_cast<size_t>(got);
  switch (routeDatagram(buffer, length)) {
    case kRouteDht:
      self->runPeriodic(buffer, length, reinterpret_cast<sockaddr*>(&from), fromLength);
      break;
    case kRouteTracker:
      self->handleTrackerReply(buffer, length, reinterpret_cast<sockaddr*>(&from), fromLength);
      break;
    case kRouteDrop:
      break;
  }
}

// A step without a packet lets the node do its timed work when no datagram arrives.
void DHTManager::onPeriodicTimer(int, short, void* self) {
  static_cast<DHTManager*>(self)->runPeriodic(nullptr, 0, nullptr, 0);
}

// Every step of the node goes through here, from a datagram or from the timer. The node says how
// long it can wait, the timer is set again to that, and the results go out last, with the lock
// released.
void DHTManager::runPeriodic(const uint8_t* packet, size_t length, const sockaddr* from, socklen_t fromLength) {
  if (!dht.isSetUp()) return;
  std::vector<SearchResult> results;
  time_t wait = 0;
  int result;
  {
    std::lock_guard<std::mutex> guard(dhtLock);
    collecting = &results;
    result = dht.periodicStep(packet, length, from, fromLength, &wait, onSearchResult, this);
    collecting = nullptr;
  }
  // After an error the returned wait is not used: an interrupted call is repeated soon, other
  // errors after at least a second.
  if (result < 0) wait = errno == EINTR ? 0 : 1;
  armPeriodic(wait);
  deliverResults(results);
}

void DHTManager::deliverResults(const std::vector<SearchResult>& results) {
  // Results keep the order in which the node reported them, so peers mark a search as successful
  // before its end is judged by onSearchDone.
  for (const SearchResult& r : results) {
    // The torrent may have been removed while its search was running; its results are then
    // dropped.
    TorrentDownloadTask* task = findTorrentByInfoHash(r.infoHash);
    if (!task) continue;
    // Index 0 stands for IPv4 and 1 for IPv6 in the arrays of SearchRecord.
    const int index = r.event == kDhtEventValues6 || r.event == kDhtEventSearchDone6 ? 1 : 0;
    const std::string key(reinterpret_cast<const char*>(r.infoHash), 20);
    if (r.event == kDhtEventValues || r.event == kDhtEventValues6) {
      // Our own announce comes back in later searches: it is no peer found.
      std::vector<PeerAddress> peers;
      decode_compact_peers(r.data, index == 1, kMaxPeersPerTrackerReply, &peers);
      const LocalAddresses local;
      const uint16_t own = getListenPort();
      for (const PeerAddress& peer : peers)
        if (!is_unusable_peer(peer) && !local.isOwnListener(peer, own)) searchRecords[key].found[index] = true;
      addCompactPeers(task, index ? AF_INET6 : AF_INET, reinterpret_cast<const uint8_t*>(r.data.data()),
                      r.data.size());
    } else {
      onSearchDone(task, index);
    }
  }
}

void DHTManager::onSearchDone(TorrentDownloadTask* task, int index) {
  const uint8_t* hash = task->getInfoHash();
  if (!hash) return;
  SearchRecord& record = searchRecords[std::string(reinterpret_cast<const char*>(hash), 20)];
  // Ignores an end for which no search is on record, so that one search is not counted twice.
  if (!record.running[index]) return;
  record.running[index] = false;
  if (record.found[index]) {
    record.emptyWait[index] = 0;
    return;
  }
  // Counts both families together, and also counts searches that need no early retry.
  record.emptyCount += 1;
  // Nobody found: a torrent that still needs peers looks again soon.
  if (!task->getConnections().empty() || task->getLeftBytes() == 0) return;
  const int first = std::max(1, EngineConfig::getInstance()->dhtEmptySearchRetrySeconds);
  // The wait doubles with each empty search of this family: starting from 30 s it goes 30, 60,
  // 120, 240, 480, 960 and then stays at 1500. A search that finds someone resets it to 0, which
  // means starting over.
  int wait = record.emptyWait[index] > 0 ? record.emptyWait[index] : first;
  record.emptyWait[index] = std::min(wait * 2, kNormalSearchWait);
  const auto next = static_cast<uint32_t>(unixNow() + wait);
  // The time is only ever brought forward; an earlier one already set stays.
  if (index == 0 && task->getDhtAnnounceTime4() > next) task->setDhtAnnounceTime4(next);
  if (index == 1 && task->getDhtAnnounceTime6() > next) task->setDhtAnnounceTime6(next);
}

void DHTManager::armPeriodic(time_t seconds) {
  if (!periodicTimer) return;
  // Adds up to a second of chance, so even a wait of 0 fires somewhere within the next second.
  // Adding a timer that is already pending replaces its old time, so only one step is ever
  // scheduled.
  timeval delay{seconds < 0 ? 0 : seconds, static_cast<suseconds_t>(randomBelow(1000000))};
  evtimer_add(periodicTimer, &delay);
}

void DHTManager::onSearchResult(void*, int event, const uint8_t* infoHash, const void* data, size_t length) {
  // Called by the node under the DHT lock: kept until the lock is released, so that
  // handing peers to a torrent never runs under it.
  if (!collecting || (event != kDhtEventValues && event != kDhtEventValues6 && event != kDhtEventSearchDone &&
                      event != kDhtEventSearchDone6))
    return;
  // The hash and data are copied because the node's pointers are not kept past this call.
  SearchResult result;
  result.event = event;
  memcpy(result.infoHash, infoHash, 20);
  if (data && length) result.data.assign(static_cast<const char*>(data), length);
  collecting->push_back(std::move(result));
}

// Shared by DHT results and UDP tracker replies; the family decides how the entries are decoded.
int DHTManager::addCompactPeers(TorrentDownloadTask* task, int family, const uint8_t* data, size_t length) {
  if (!task || !data) return 0;
  std::vector<PeerAddress> peers;
  decode_compact_peers(std::string(reinterpret_cast<const char*>(data), length), family == AF_INET6,
                       kMaxPeersPerTrackerReply, &peers);
  return task->addPeers(peers, kMaxPeersPerTrackerReply);
}

// ---- torrents and announces ---------------------------------------------------

int DHTManager::addTorrent(TorrentDownloadTask* task) {
  torrents->addTorrent(task);
  return 0;
}

int DHTManager::removeTorrent(TorrentDownloadTask* task) {
  // The tracker client holds the task as a bare owner pointer, so it has to let go before the
  // caller may free the task.
  tracker->releaseOwner(task);
  if (const uint8_t* hash = task->getInfoHash()) searchRecords.erase(std::string(reinterpret_cast<const char*>(hash), 20));
  torrents->removeTorrent(task);
  return 0;
}

int DHTManager::emptySearches(const uint8_t* infoHash) const {
  // Uses find rather than the index operator, so that asking about an unknown torrent creates no
  // record.
  auto found = searchRecords.find(std::string(reinterpret_cast<const char*>(infoHash), 20));
  return found == searchRecords.end() ? 0 : found->second.emptyCount;
}

int DHTManager::searchesStarted(const uint8_t* infoHash) const {
  auto found = searchRecords.find(std::string(reinterpret_cast<const char*>(infoHash), 20));
  return found == searchRecords.end() ? 0 : found->second.startedCount;
}

TorrentDownloadTask* DHTManager::findTorrentByInfoHash(const uint8_t* hash) const {
  return torrents->findTorrentByInfoHash(hash);
}

// Returns false with the announce untouched while the task lacks its info hash or peer id.
bool DHTManager::fillAnnounce(TorrentDownloadTask* task, UdpTrackerAnnounce* announce) const {
  const uint8_t* hash = task->getInfoHash();
  const uint8_t* peer = task->getPeerId();
  if (!hash || !peer) return false;
  memcpy(announce->infoHash, hash, 20);
  memcpy(announce->peerId, peer, 20);
  announce->downloaded = task->getDownloadedBytes();
  // What is still missing on disk: a resumed or finished torrent is not
  // reported as needing everything again.
  announce->left = task->getLeftBytes();
  announce->uploaded = task->getUploadedBytes();
  announce->port = getListenPort();
  return true;
}

void DHTManager::announceToUdpTracker(TorrentDownloadTask* task, const char* host, uint16_t port,
                                      AnnounceEvent event, std::function<void(const AnnounceOutcome&)> done) {
  // A stopped torrent's numbers are copied out now and sent without an owner, so the request does
  // not depend on the task staying alive.
  if (event == AnnounceEvent::Stopped) {
    UdpTrackerAnnounce fixed;
    if (!fillAnnounce(task, &fixed)) return;
    fixed.event = event;
    tracker->announceDetached(fixed, host, port);
    return;
  }
  tracker->announce(task, host, port, event, std::move(done));
}

int DHTManager::handleTrackerReply(const uint8_t* data, size_t length, const sockaddr* from, socklen_t fromLength) {
  return tracker->handleReply(data, length, from, fromLength);
}

void DHTManager::onAnnounceTimer(int, short, void* argument) {
  auto* self = static_cast<DHTManager*>(argument);
  self->announceDueTorrents();
  timeval interval{static_cast<time_t>(self->options.announceInterval.count() / 1000),
                   static_cast<suseconds_t>(self->options.announceInterval.count() % 1000 * 1000)};
  // The timer fires once per add and is added again only after the pass, so passes never overlap
  // and the interval counts from the end of one.
  evtimer_add(self->announceTimer, &interval);
}

void DHTManager::announceDueTorrents() {
  int64_t now = unixNow();
  // Iterates over its own copy of the list, so a change in the registry during the pass does not
  // disturb the loop.
  std::vector<TorrentDownloadTask*> list = torrents->getTorrents();
  for (TorrentDownloadTask* task : list) {
    if (!task->getInfoHash()) continue;
    // The next time is set before the search starts: a search that ends at once
    // (no node to ask) may bring it forward.
    if (task->getDhtAnnounceTime4() <= now) {
      // At now = 1000 the next search falls between 2500 and 2679; the random part keeps torrents
      // from all searching at once. If the search is refused, the next try comes between 1005 and
      // 1009.
      task->setDhtAnnounceTime4(static_cast<uint32_t>(now + kNormalSearchWait + randomBelow(180)));
      if (!announceTorrent(task, AF_INET, true)) task->setDhtAnnounceTime4(static_cast<uint32_t>(now + 5 + randomBelow(5)));
    }
    if (task->getDhtAnnounceTime6() <= now) {
      task->setDhtAnnounceTime6(static_cast<uint32_t>(now + kNormalSearchWait + randomBelow(180)));
      if (!announceTorrent(task, AF_INET6, true)) task->setDhtAnnounceTime6(static_cast<uint32_t>(now + 5 + randomBelow(5)));
    }
  }
}

// Returns 1 if the node accepted the search. With announce false the port passed is 0, which makes
// it a search without an announce.
int DHTManager::announceTorrent(TorrentDownloadTask* task, int family, bool announce) {
  const uint8_t* hash = task ? task->getInfoHash() : nullptr;
  if (!hash || !dht.isSetUp()) return 0;
  std::vector<SearchResult> results;
  int accepted;
  {
    std::lock_guard<std::mutex> guard(dhtLock);
    // At health level 1 there are too few nodes to ask; the 0 makes announceDueTorrents try again
    // within seconds.
    if (healthLocked(family) <= 1) return 0;
    collecting = &results;
    accepted = dht.startSearch(hash, announce ? getListenPort() : 0, family, onSearchResult, this);
    collecting = nullptr;
  }
  if (accepted > 0) {
    // The record must be marked before deliverResults: a search that ended inside startSearch has
    // its end waiting in results, and onSearchDone would ignore it if running were still false.
    SearchRecord& record = searchRecords[std::string(reinterpret_cast<const char*>(hash), 20)];
    const int index = family == AF_INET6 ? 1 : 0;
    record.running[index] = true;
    record.found[index] = false;
    record.startedCount += 1;
  }
  deliverResults(results);
  return accepted > 0 ? 1 : 0;
}

// ---- time and chance --------------------------------------------------------

int64_t DHTManager::unixNow() const { return options.clock ? options.clock() : now_us() / 1000000; }

int DHTManager::randomBelow(int n) {
  if (n <= 0) return 0;
  // Both the event loop and the bootstrap thread draw numbers, and the generator's state is not
  // made for concurrent use. This lock is separate from dhtLock, so drawing is allowed with or
  // without that one held.
  std::lock_guard<std::mutex> guard(randomLock);
  return static_cast<int>(random() % static_cast<uint64_t>(n));
}

// ---- the torrent tasks' DHT hooks ------------------------------------------

uint16_t DHTManager::hookedDhtPort() { return hookedManager ? hookedManager->getDhtPort() : 0; }

// The port is the one the peer named for its DHT node, in host order. Passing false pings whatever
// the health level is, unlike the bootstrap pings.
void DHTManager::hookedPing(const DownloadResource* peer, uint16_t port) {
  if (!hookedManager || !peer || port == 0) return;
  if (peer->isIPv6)
    hookedManager->pingNodeV6(peer->ipv6, port, false);
  else
    hookedManager->pingNodeV4(peer->ipv4, port, false);
}

// Without a hooked manager the request is dropped and done is not called.
void DHTManager::hookedUdpAnnounce(TorrentDownloadTask* task, const std::string& host, uint16_t port,
                                   AnnounceEvent event, std::function<void(const AnnounceOutcome&)> done) {
  if (hookedManager) hookedManager->announceToUdpTracker(task, host.c_str(), port, event, std::move(done));
}

// Takes a farewell whose numbers are already fixed. With an owner the client's handOver decides
// the result; without one it is sent detached and counts as taken. False tells the caller that no
// manager is hooked or that handOver declined.
bool DHTManager::hookedUdpFarewell(void* owner, const UdpTrackerAnnounce& fixed, const std::string& host,
                                   uint16_t port, std::function<void(const AnnounceOutcome&)> done) {
  if (!hookedManager) return false;
  if (owner) return hookedManager->tracker->handOver(owner, host, port, fixed, std::move(done));
  hookedManager->tracker->announceDetached(fixed, host.c_str(), port, std::move(done));
  return true;
}

}  // namespace nimbrel
