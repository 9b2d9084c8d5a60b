// The extension protocol on a peer connection: the extension handshake both ways
// and peer exchange ("ut_pex"), received into the task's peer list and sent once
// per connection.
#include <cstring>

#include "engine/bittorrent/extension_protocol.h"
#include "engine/bittorrent/incoming_peer_listener.h"
#include "engine/bittorrent/torrent_download_task.h"
#include "engine/bittorrent/torrent_peer_connection.h"
#include "engine/download/download_resource.h"

namespace nimbrel {

void TorrentPeerConnection::sendExtended(uint8_t extendedId, const std::string& payload) {
  std::string body;
  body.reserve(payload.size() + 1);
  body.push_back(static_cast<char>(extendedId));
  body += payload;
  sendMessage(PEER_EXTENDED, reinterpret_cast<const uint8_t*>(body.data()), body.size());
}

int TorrentPeerConnection::sendExtensionHandshake() {
  uint16_t listenPort = static_cast<uint16_t>(IncomingPeerListener::getInstance()->getListenPort());
  sendExtended(0, build_extension_handshake(listenPort));
  return 0;
}

uint16_t TorrentPeerConnection::peerListenPort() const {
  if (incoming) return advertisedPort;
  return resource ? resource->port : port;
}

int TorrentPeerConnection::sendPex() {
  if (!task) return 0;
  std::vector<PexPeer> peers;
  // Handshaked peers only, each at the port it listens on: an accepted peer that
  // named no port cannot be reached and is left out.
  for (TorrentPeerConnection* connection : std::vector<TorrentPeerConnection*>(task->getConnections())) {
    if (peers.size() >= kMaxPexPeersSent) break;
    if (!connection->isHandshake() || connection->isClosed() || !connection->getResource()) continue;
    PexPeer peer;
    if (!peer_address_of(*connection->getResource(), &peer.address)) continue;
    peer.address.port = connection->peerListenPort();
    if (is_unusable_peer(peer.address)) continue;
    peer.flags = connection->peerFlags() & static_cast<uint8_t>(~0x08);
    peers.push_back(peer);
  }
  std::string message = build_pex_message(peers);
  if (!message.empty()) sendExtended(static_cast<uint8_t>(peerPexId_), message);
  return 0;
}

void TorrentPeerConnection::onExtended(const uint8_t* payload, uint32_t length) {
  if (length == 0) return;
  uint8_t extendedId = payload[0];
  const uint8_t* body = payload + 1;
  size_t size = length - 1;
  if (extendedId == 0) {
    ExtensionHandshake handshake;
    if (!parse_extension_handshake(body, size, &handshake)) return;  // not bencode: no effect
    if (handshake.encryption) peerFlags_ |= kPexFlagEncryption;
    if (handshake.listenPort != 0) {
      advertisedPort = handshake.listenPort;
      // An accepted peer is known by the first port it names before it is asked for
      // anything; one named later, or another one, does not change who it is.
      if (incoming && evidenceId == 0 && identityPort == 0) {
        identityPort = handshake.listenPort;
        if (task->isBanned(host, identityPort)) {
          close();
          return;
        }
      }
    }
    if (handshake.hasPex) {
      peerPexId_ = handshake.pexId;
      peerEnablePex_ = handshake.pexId != 0;
    }
    // An id above 255 cannot be written in the one-byte extended id.
    if (handshake.hasPex && peerPexId_ != 0 && peerPexId_ <= 255 && !pexSent_) {
      (void)sendExtensionHandshake();
      pexSent_ = true;
      (void)sendPex();
    }
    return;
  }
  if (extendedId != kOurPexId) return;
  peerEnablePex_ = true;
  // One connected peer adds a bounded number of records over its connection's life.
  const int room = TorrentDownloadTask::kMaxPexRecordsPerConnection - pexRecordsAdded;
  if (room <= 0) return;
  std::vector<PeerAddress> peers;
  parse_pex_message(body, size, kMaxPeersPerPexMessage, &peers);
  if (peers.size() > static_cast<size_t>(room)) peers.resize(static_cast<size_t>(room));
  if (!peers.empty()) pexRecordsAdded += task->addPeers(peers, kMaxPeersPerPexMessage);
}

}  // namespace nimbrel
