// The torrent task's peers: the peer list, the scheduling pass that opens outgoing
// connections within the limit, accepted incoming connections, and connections
// leaving the task.
#include <arpa/inet.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "engine/bittorrent/torrent_download_task.h"
#include "engine/bittorrent/torrent_peer_connection.h"
#include "engine/common/engine_clock.h"
#include "engine/common/engine_config.h"
#include "engine/download/download_local_server.h"
#include "engine/download/download_resource.h"
#include "engine/download/engine_manager.h"

namespace nimbrel {
namespace {

int64_t unixSeconds() { return now_us() / 1000000; }

// Fills the address fields of resource from a socket address; false for another family.
bool fillAddress(DownloadResource* resource, const sockaddr* address, socklen_t length) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    resource->ipv4 = v4->sin_addr.s_addr;
    resource->port = ntohs(v4->sin_port);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    resource->isIPv6 = true;
    memcpy(resource->ipv6, &v6->sin6_addr, 16);
    resource->port = ntohs(v6->sin6_port);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  } else {
    return false;
  }
  resource->host = text;
  return true;
}

}  // namespace

bool TorrentDownloadTask::containsResource(const DownloadResource* resource) const {
  switch (resource->type) {
    case RESOURCE_TYPE_BITTORRENT:
    case RESOURCE_TYPE_TARN:
      return peerKeys.count(peer_key(resource->host, resource->port)) != 0;
    case RESOURCE_TYPE_HTTP:
      for (const DownloadResource* listed : resources)
        if (listed->url == resource->url) return true;
      return false;
    default:
      return false;
  }
}

void TorrentDownloadTask::addResource(DownloadResource* resource) {
  if (!resource) return;
  if (isBanned(resource->host, resource->port) || !listRecord(resource)) {
    delete resource;
    return;
  }
  if (!stopped && currentState() == TASK_STATE_RUNNING) schedulePeers();
}

bool TorrentDownloadTask::listRecord(DownloadResource* record) {
  const bool peer = record->type == RESOURCE_TYPE_BITTORRENT || record->type == RESOURCE_TYPE_TARN;
  if (peer) {
    auto found = recordsPerHost.find(record->host);
    if (found != recordsPerHost.end() && found->second >= kMaxRecordsPerAddress && !evictStaleRecord(&record->host))
      return false;
  }
  if (resources.size() >= kMaxPeerRecords && !evictStaleRecord()) return false;
  resources.push_back(record);
  if (peer) {
    peerKeys[peer_key(record->host, record->port)] += 1;
    recordsPerHost[record->host] += 1;
  }
  return true;
}

void TorrentDownloadTask::unlistRecord(DownloadResource* record) {
  auto it = std::find(resources.begin(), resources.end(), record);
  if (it == resources.end()) return;
  resources.erase(it);
  if (record->type == RESOURCE_TYPE_BITTORRENT || record->type == RESOURCE_TYPE_TARN) {
    auto key = peerKeys.find(peer_key(record->host, record->port));
    if (key != peerKeys.end() && --key->second <= 0) peerKeys.erase(key);
    auto count = recordsPerHost.find(record->host);
    if (count != recordsPerHost.end() && --count->second <= 0) recordsPerHost.erase(count);
  }
}

bool TorrentDownloadTask::evictStaleRecord(const std::string* host) {
  DownloadResource* stalest = nullptr;
  int64_t stalestTime = 0;
  for (DownloadResource* record : resources) {
    if (record->state != 0 || record->activeConnections != 0) continue;
    if (host && record->host != *host) continue;
    int64_t since;
    if (record->rejected || isBanned(record->host, record->port)) {
      since = 0;  // banned records go first
    } else if (record->failures > 0) {
      since = record->lastFailureTime;
    } else if (!record->usable) {
      since = record->disabledAt;
    } else {
      continue;
    }
    if (!stalest || since < stalestTime) {
      stalest = record;
      stalestTime = since;
    }
  }
  if (!stalest) return false;
  unlistRecord(stalest);
  delete stalest;
  return true;
}

int TorrentDownloadTask::addPeerAddress(const std::string& host, uint16_t port) {
  std::string text = host;
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  sockaddr_storage address{};
  socklen_t length;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    return -1;
  }
  if (port == 0) return -1;
  auto resource = std::make_unique<DownloadResource>();
  resource->type = RESOURCE_TYPE_BITTORRENT;
  if (!fillAddress(resource.get(), reinterpret_cast<sockaddr*>(&address), length)) return -1;
  if (containsResource(resource.get()) || isBanned(resource->host, resource->port)) return -1;
  addResource(resource.release());
  return 0;
}

int TorrentDownloadTask::acceptIncoming(int accepted, const sockaddr* address, socklen_t length,
                                        const uint8_t* handshake) {
  auto resource = std::make_unique<DownloadResource>();
  resource->type = RESOURCE_TYPE_BITTORRENT;
  resource->incoming = true;
  resource->state = 2;
  resource->activeConnections = 1;
  if (address) (void)fillAddress(resource.get(), address, length);
  // The record lives as long as the connection (see removeConnection).
  // The source port names nobody: a banned peer that comes back is known once it
  // named its listen port, or once it is asked for blocks (the connection's
  // settleIdentity).
  if (!started || stopped || isAddressBanned(resource->host) || !listRecord(resource.get())) {
    ::close(accepted);
    return -1;
  }
  DownloadResource* peer = resource.release();
  auto* connection = new TorrentPeerConnection(this, peer, accepted);
  // Listed before it parses anything, so that a close while parsing finds it.
  addConnection(connection);
  connection->processInput(handshake, kHandshakeLength);
  if (!connection->isClosed()) connection->onReadable();
  return 0;
}

void TorrentDownloadTask::addConnection(TorrentPeerConnection* connection) {
  if (connection) connections.push_back(connection);
}

void TorrentDownloadTask::scheduleIfRunning(TorrentPeerConnection*) {
  if (!stopped && currentState() == TASK_STATE_RUNNING) schedulePeers();
}

void TorrentDownloadTask::onConnectionFailed(TorrentPeerConnection* connection) {
  removeConnection(connection);
  scheduleIfRunning(connection);
}

void TorrentDownloadTask::onConnectionClosed(TorrentPeerConnection* connection) {
  removeConnection(connection);
  scheduleIfRunning(connection);
}

void TorrentDownloadTask::onPeerSourceNews() {
  if (stopped || currentState() != TASK_STATE_RUNNING) return;
  const int64_t now = now_us();
  const int64_t since = now - lastSourcePassUs;
  // A clock that went back does not hold passes off.
  if (lastSourcePassUs == 0 || since < 0 || since >= kSourcePassIntervalUs) {
    sourcePassPending = true;
    schedulePeers();
    return;
  }
  if (sourcePassPending) return;
  sourcePassPending = true;
  const int64_t due = lastSourcePassUs + kSourcePassIntervalUs;
  if (peerWakeAtUs == 0 || peerWakeAtUs > due) armPeerWake(due);
}

void TorrentDownloadTask::schedulePeers() {
  if (stopped || !bitfield || currentState() != TASK_STATE_RUNNING) return;
  if (sourcePassPending) {
    // This pass looks at what the sources brought too.
    sourcePassPending = false;
    lastSourcePassUs = now_us();
    sourcePasses += 1;
  }
  int64_t now = unixSeconds();
  // The same order for passes within one second.
  std::minstd_rand order(static_cast<uint32_t>(now));
  for (size_t i = 1; i < resources.size(); ++i) std::swap(resources[i], resources[order() % (i + 1)]);
  // The earliest second at which a record skipped for its clocks becomes eligible.
  int64_t wakeAt = 0;
  bool full = dialRecords(0, now, &wakeAt);
  // Every record listed is dialled, connected or waiting for its clocks, and there
  // is room for more connections: the peers kept from tracker replies are listed
  // and dialled now, not at the trackers' next announces. Each round lists new
  // records (appended last) from the bounded keep, so the rounds end.
  while (!full) {
    const int added = listKeptTrackerPeers();
    if (added == 0) break;
    full = dialRecords(resources.size() - static_cast<size_t>(added), now, &wakeAt);
  }
  armPeerWake(full || wakeAt == 0 ? 0 : wakeAt * 1000000);
}

bool TorrentDownloadTask::dialRecords(size_t from, int64_t now, int64_t* wakeAt) {
  auto wakeFor = [wakeAt](int64_t at) {
    if (*wakeAt == 0 || at < *wakeAt) *wakeAt = at;
  };
  for (size_t index = from; index < resources.size(); ++index) {
    DownloadResource* peer = resources[index];
    const bool dialable = peer->type == RESOURCE_TYPE_BITTORRENT && !peer->incoming && !peer->rejected;
    int64_t eligibleAt = 0;  // > now: skipped for a clock
    if (now - peer->disabledAt > 600) {
      peer->usable = true;
      peer->disabledAt = 0;
    } else if (!peer->usable) {
      eligibleAt = peer->disabledAt + 601;
    }
    if (now - peer->lastAttemptTime < 60) eligibleAt = std::max(eligibleAt, peer->lastAttemptTime + 60);
    if (peer->failures != 0) {
      if (peer->failures > 0 && now - peer->lastFailureTime > 300) {
        if (eligibleAt == 0) {
          peer->failures = 0;
          peer->lastFailureTime = 0;
        }
      } else {
        eligibleAt = std::max(eligibleAt, peer->failures > 0 ? peer->lastFailureTime + 301 : 0);
        if (peer->failures < 0) continue;
      }
    }
    if (eligibleAt != 0) {
      if (dialable && peer->state == 0) wakeFor(eligibleAt);
      continue;
    }
    if (!dialable) continue;
    if (outgoingCount >= kMaxOutgoingConnections) return true;  // a connection leaving runs the next pass
    if (peer->state != 0) continue;
    auto* connection = new TorrentPeerConnection(this, peer);
    peer->attempts += 1;
    if (connection->connect() != 0) {
      peer->failures += 1;
      peer->lastFailureTime = now;
      wakeFor(now + 301);
      delete connection;
      continue;
    }
    connection->setCounted(true);
    outgoingCount += 1;
    peer->state = 1;
    peer->activeConnections += 1;
    connections.push_back(connection);
  }
  return false;
}

void TorrentDownloadTask::armPeerWake(int64_t atUs) {
  if (atUs == 0) {
    if (peerWakeTimer) evtimer_del(peerWakeTimer);
    peerWakeAtUs = 0;
    return;
  }
  if (!peerWakeTimer) {
    peerWakeTimer = evtimer_new(EngineManager::getInstance()->getLocalServer()->getEventBase(), peerWakeCallback, this);
    if (!peerWakeTimer) return;
  }
  peerWakeAtUs = atUs;
  const int64_t scale = std::max<int64_t>(1, EngineConfig::getInstance()->peerRetryMicrosecondsPerSecond);
  // Engine-clock microseconds until then, in loop time.
  const int64_t left = std::max<int64_t>(0, atUs - now_us());
  const int64_t micros = left / 1000000 * scale + left % 1000000 * scale / 1000000;
  timeval delay{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  evtimer_add(peerWakeTimer, &delay);
}

void TorrentDownloadTask::peerWakeCallback(int, short, void* argument) {
  auto* task = static_cast<TorrentDownloadTask*>(argument);
  // The loop's timer ran ahead of the engine clock: wait for the clock.
  if (task->peerWakeAtUs != 0 && now_us() < task->peerWakeAtUs) {
    task->armPeerWake(task->peerWakeAtUs);
    return;
  }
  task->peerWakeAtUs = 0;
  task->scheduleIfRunning(nullptr);
}

void TorrentDownloadTask::removeConnection(TorrentPeerConnection* connection) {
  if (!connection || !connection->isAlive()) return;
  auto it = std::find(connections.begin(), connections.end(), connection);
  if (it == connections.end()) return;
  connections.erase(it);
  forgetEvidenceOf(connection);
  DownloadResource* retired = nullptr;
  if (DownloadResource* peer = connection->getResource()) {
    peer->state = 0;
    if (peer->activeConnections > 0) peer->activeConnections -= 1;
    if (peer->incoming && peer->activeConnections == 0) {
      // An accepted peer's record leaves with its connection; what stays is a
      // record of the port it listens on, when it named one and it is new.
      unlistRecord(peer);
      PeerAddress listening;
      const uint16_t advertised = connection->peerListenPort();
      bool keep = advertised != 0 && !isBanned(peer->host, advertised) && !peer->rejected && peer_address_of(*peer, &listening);
      if (keep) {
        listening.port = advertised;
        keep = !is_unusable_peer(listening) && peerKeys.count(peer_key(peer->host, advertised)) == 0;
      }
      if (keep) {
        auto* record = make_peer_resource(listening);
        record->lastAttemptTime = unixSeconds();  // it was just connected
        if (!listRecord(record)) delete record;
      }
      retired = peer;  // the connection may still read it until it is deleted
    }
  }
  if (connection->isCounted()) outgoingCount -= 1;
  // Never deleted inside its own callback.
  timeval delay{0, 30};
  auto* leaving = new std::pair<TorrentPeerConnection*, DownloadResource*>(connection, retired);
  event_base_once(EngineManager::getInstance()->getLocalServer()->getEventBase(), -1, EV_TIMEOUT,
                  deleteConnectionCallback, leaving, &delay);
}

void TorrentDownloadTask::deleteConnectionCallback(int, short, void* argument) {
  auto* leaving = static_cast<std::pair<TorrentPeerConnection*, DownloadResource*>*>(argument);
  delete leaving->first;
  delete leaving->second;
  delete leaving;
}

}  // namespace nimbrel
