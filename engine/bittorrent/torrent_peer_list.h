#pragma once
// Peer addresses as the peer sources of a torrent hand them over (trackers, peer
// exchange, the DHT, UDP trackers), the compact forms they arrive in, and the
// bounds that keep an untrusted source from flooding a torrent's peer list.
// TorrentDownloadTask::addPeers is the one entry point through which every source
// feeds the task.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel {

struct DownloadResource;

// One peer address: 4 or 16 address bytes (network order) and a port (host order).
struct PeerAddress {
  bool isIPv6 = false;
  uint8_t address[16] = {};
  uint16_t port = 0;
};

// Peers taken from one source message at most; the rest of the message is ignored.
constexpr size_t kMaxPeersPerTrackerReply = 200;
constexpr size_t kMaxPeersPerPexMessage = 50;
// Peer records a torrent keeps at most (every source together, accepted peers included).
constexpr size_t kMaxPeerRecords = 2000;
// Peer records of one address (host text) at most, whatever their ports and sources.
constexpr int kMaxRecordsPerAddress = 50;

// Bytes of one compact entry: 4 or 16 address bytes and a 2-byte big-endian port.
constexpr size_t kCompactPeer4 = 6;
constexpr size_t kCompactPeer6 = 18;

// Appends the whole entries of a compact peer string (a trailing partial entry is
// ignored), at most `limit` of them in total in out; returns how many were appended.
size_t decode_compact_peers(const std::string& bytes, bool ipv6, size_t limit, std::vector<PeerAddress>* out);
// The compact form of one address (6 or 18 bytes).
std::string encode_compact_peer(const PeerAddress& peer);

// Text form of the address: dotted quad, or the standard IPv6 form.
std::string peer_host_text(const PeerAddress& peer);
// The key under which a peer list finds a peer: host text and port.
std::string peer_key(const std::string& host, uint16_t port);
// A new BitTorrent peer record for the address (usable, idle). Owned by the caller.
DownloadResource* make_peer_resource(const PeerAddress& peer);
// The address of a BitTorrent record; false when the record has no usable address.
bool peer_address_of(const DownloadResource& resource, PeerAddress* out);

// True when the address is unusable as a peer: port 0, the unspecified address,
// multicast or broadcast.
bool is_unusable_peer(const PeerAddress& peer);

// The addresses of this machine (loopback and every interface address), taken from
// the engine's cached interface list when the instance is made. Used to recognise
// our own listener in peer lists that trackers and peers hand back.
class LocalAddresses {
 public:
  LocalAddresses();
  // True when peer is this machine at listenPort (0: never).
  bool isOwnListener(const PeerAddress& peer, uint16_t listenPort) const;

 private:
  std::vector<PeerAddress> addresses;  // ports unused
};

}  // namespace nimbrel
