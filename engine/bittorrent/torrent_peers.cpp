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
  if (isBanned(resource->host, resource->port) || resources.size() >= kMaxPeerRecords) {
    delete resource;
    return;
  }
  resources.push_back(resource);
  if (resource->type == RESOURCE_TYPE_BITTORRENT || resource->type == RESOURCE_TYPE_TARN)
    peerKeys.insert(peer_key(resource->host, resource->port));
  if (!stopped && currentState() == TASK_STATE_RUNNING) schedulePeers();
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
  if (!started || stopped || isBanned(resource->host, resource->port) || resources.size() >= kMaxPeerRecords) {
    ::close(accepted);
    return -1;
  }
  DownloadResource* peer = resource.release();
  resources.push_back(peer);
  peerKeys.insert(peer_key(peer->host, peer->port));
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

void TorrentDownloadTask::schedulePeers() {
  if (stopped || !bitfield || currentState() != TASK_STATE_RUNNING) return;
  int64_t now = unixSeconds();
  // The same order for passes within one second.
  std::minstd_rand order(static_cast<uint32_t>(now));
  for (size_t i = 1; i < resources.size(); ++i) std::swap(resources[i], resources[order() % (i + 1)]);
  for (DownloadResource* peer : resources) {
    if (now - peer->disabledAt > 600) {
      peer->usable = true;
      peer->disabledAt = 0;
    } else if (!peer->usable) {
      continue;
    }
    if (now - peer->lastAttemptTime < 60) continue;
    if (peer->failures != 0) {
      if (peer->failures > 0 && now - peer->lastFailureTime > 300) {
        peer->failures = 0;
        peer->lastFailureTime = 0;
      } else {
        continue;
      }
    }
    if (peer->type != RESOURCE_TYPE_BITTORRENT || peer->incoming || peer->rejected) continue;
    if (outgoingCount >= kMaxOutgoingConnections) return;
    if (peer->state != 0) continue;
    auto* connection = new TorrentPeerConnection(this, peer);
    peer->attempts += 1;
    if (connection->connect() != 0) {
      peer->failures += 1;
      peer->lastFailureTime = now;
      delete connection;
      continue;
    }
    connection->setCounted(true);
    outgoingCount += 1;
    peer->state = 1;
    peer->activeConnections += 1;
    connections.push_back(connection);
  }
}

void TorrentDownloadTask::removeConnection(TorrentPeerConnection* connection) {
  if (!connection || !connection->isAlive()) return;
  auto it = std::find(connections.begin(), connections.end(), connection);
  if (it == connections.end()) return;
  connections.erase(it);
  if (DownloadResource* peer = connection->getResource()) {
    peer->state = 0;
    if (peer->activeConnections > 0) peer->activeConnections -= 1;
  }
  if (connection->isCounted()) outgoingCount -= 1;
  // Never deleted inside its own callback.
  timeval delay{0, 30};
  event_base_once(EngineManager::getInstance()->getLocalServer()->getEventBase(), -1, EV_TIMEOUT,
                  deleteConnectionCallback, connection, &delay);
}

void TorrentDownloadTask::deleteConnectionCallback(int, short, void* connection) {
  delete static_cast<TorrentPeerConnection*>(connection);
}

}  // namespace nimbrel
