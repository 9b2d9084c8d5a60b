// Compact peer addresses, peer records, and the torrent task's entry point for
// peers found by any source.
#include "engine/bittorrent/torrent_peer_list.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

#include "engine/bittorrent/incoming_peer_listener.h"
#include "engine/bittorrent/torrent_download_task.h"
#include "engine/common/net_helpers.h"
#include "engine/download/download_resource.h"

namespace nimbrel {

// Converts between compact peer bytes, PeerAddress values and heap-allocated DownloadResource
// records, then filters batches of addresses into a torrent task. Address bytes stay in network
// order throughout and ports in host order, so only the encoder and decoder rearrange port bytes.
// addPeers hands a batch to listPeers, which builds a record for each address that passes the
// first checks and offers it to listRecord; onPeerSourceNews then decides when a dialling pass
// runs.
size_t decode_compact_peers(const std::string& bytes, bool ipv6, size_t limit, std::vector<PeerAddress>* out) {
  const size_t entry = ipv6 ? kCompactPeer6 : kCompactPeer4;
  const size_t addressLength = entry - 2;
  size_t appended = 0;
  // The limit counts entries already in out, so several calls can share one bound. With 13 IPv4
  // bytes, entries start at 0 and 6; 12 + 6 exceeds 13, so the last byte is left.
  for (size_t at = 0; at + entry <= bytes.size() && out->size() < limit; at += entry) {
    PeerAddress peer;
    peer.isIPv6 = ipv6;
    memcpy(peer.address, bytes.data() + at, addressLength);
    const auto* port = reinterpret_cast<const uint8_t*>(bytes.data() + at + addressLength);
    // Reading through uint8_t avoids sign extension: bytes 0x1A 0xE1 give 6881.
    peer.port = static_cast<uint16_t>((port[0] << 8) | port[1]);
    out->push_back(peer);
    ++appended;
  }
  return appended;
}

std::string encode_compact_peer(const PeerAddress& peer) {
  std::string bytes(reinterpret_cast<const char*>(peer.address), peer.isIPv6 ? 16 : 4);
  bytes.push_back(static_cast<char>(peer.port >> 8));
  bytes.push_back(static_cast<char>(peer.port & 0xFF));
  return bytes;
}

std::string peer_host_text(const PeerAddress& peer) {
  if (!peer.isIPv6) {
    uint32_t v4;
    memcpy(&v4, peer.address, 4);
    return ipv4_to_string(v4);
  }
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, peer.address, text, sizeof text);
  return text;
}

std::string peer_key(const std::string& host, uint16_t port) { return host + "|" + std::to_string(port); }

DownloadResource* make_peer_resource(const PeerAddress& peer) {
  auto* resource = new DownloadResource();
  resource->type = RESOURCE_TYPE_BITTORRENT;
  resource->usable = true;
  resource->port = peer.port;
  if (peer.isIPv6) {
    resource->isIPv6 = true;
    memcpy(resource->ipv6, peer.address, 16);
  } else {
    memcpy(&resource->ipv4, peer.address, 4);
  }
  // Bans, duplicate checks and per-address counts all compare this text, so it must be spelled the
  // same way for equal addresses.
  resource->host = peer_host_text(peer);
  return resource;
}

// Fills out even when it returns false. The record's own port counts too, so port 0 fails here
// before a caller can substitute another.
bool peer_address_of(const DownloadResource& resource, PeerAddress* out) {
  *out = PeerAddress();
  out->port = resource.port;
  out->isIPv6 = resource.isIPv6;
  if (resource.isIPv6) {
    memcpy(out->address, resource.ipv6, 16);
  } else {
    memcpy(out->address, &resource.ipv4, 4);
  }
  return !is_unusable_peer(*out);
}

bool is_unusable_peer(const PeerAddress& peer) {
  if (peer.port == 0) return true;
  if (!peer.isIPv6) {
    const uint8_t* a = peer.address;
    if (a[0] == 0) return true;                                           // 0.0.0.0/8
    if (a[0] >= 224) return true;                                         // multicast, reserved, broadcast
    return false;
  }
  static const uint8_t zero[16] = {};
  if (memcmp(peer.address, zero, 16) == 0) return true;  // ::
  if (peer.address[0] == 0xFF) return true;               // multicast
  return false;
}

LocalAddresses::LocalAddresses() {
  PeerAddress loop4;
  loop4.address[0] = 127;
  addresses.push_back(loop4);  // stands for 127.0.0.0/8, see isOwnListener
  PeerAddress loop6;
  loop6.isIPv6 = true;
  loop6.address[15] = 1;
  addresses.push_back(loop6);
  for (const InterfaceAddress& interface : local_interface_addresses()) {
    PeerAddress local;
    local.isIPv6 = interface.isIPv6;
    // Copies 16 bytes for either family, so the interface's byte array must be that large; IPv4
    // comparisons read only the first 4.
    memcpy(local.address, interface.bytes, sizeof local.address);
    addresses.push_back(local);
  }
}

bool LocalAddresses::isOwnListener(const PeerAddress& peer, uint16_t listenPort) const {
  if (listenPort == 0 || peer.port != listenPort) return false;
  if (!peer.isIPv6 && peer.address[0] == 127) return true;  // every 127.x reaches our wildcard listener
  for (const PeerAddress& local : addresses)
    if (local.isIPv6 == peer.isIPv6 && memcmp(local.address, peer.address, peer.isIPv6 ? 16 : 4) == 0) return true;
  return false;
}

// ---- the task's entry point -------------------------------------------------

int TorrentDownloadTask::addPeers(const std::vector<PeerAddress>& peers, size_t limit) {
  bool known = false;
  const int added = listPeers(peers, limit, &known);
  // A source naming a peer we know is news too: its clocks may have run out.
  if (added > 0 || known) onPeerSourceNews();
  return added;
}

int TorrentDownloadTask::listPeers(const std::vector<PeerAddress>& peers, size_t limit, bool* known) {
  if (peers.empty()) return 0;
  // Built once per batch, so the interface list is not fetched for every peer.
  const LocalAddresses local;
  const uint16_t ownPort = static_cast<uint16_t>(IncomingPeerListener::getInstance()->getListenPort());
  int added = 0;
  size_t taken = 0;
  for (const PeerAddress& peer : peers) {
    // Skipped entries use up the limit too: with a limit of 50 and 50 duplicates in front, the
    // 51st is never examined.
    if (taken++ >= limit) break;
    if (is_unusable_peer(peer) || local.isOwnListener(peer, ownPort)) continue;
    std::unique_ptr<DownloadResource> resource(make_peer_resource(peer));
    // Tested before the duplicate check, so a banned peer that is still listed does not set known
    // and trigger a pass.
    if (isBanned(resource->host, resource->port)) continue;
    if (containsResource(resource.get())) {
      *known = true;
      continue;
    }
    // A refusal may concern only this address's quota, so later peers are still tried.
    if (!listRecord(resource.get())) continue;
    // The task's list now holds the raw pointer; keeping ownership here would free a listed
    // record.
    resource.release();
    ++added;
  }
  return added;
}

}  // namespace nimbrel
