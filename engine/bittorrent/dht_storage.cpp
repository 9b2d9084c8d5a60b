// The DHT node's tokens and the peers other nodes announce to it.
#include <algorithm>
#include <cstring>

#include "engine/bittorrent/dht_node.h"

namespace nimbrel {

using namespace dht;

// The old secret stays valid as the previous one, so a token handed out just before a rotation is
// still accepted until the next.
void Dht::rotateSecrets(int64_t time) {
  memcpy(previousSecret, currentSecret, kSecretSize);
  if (dht_fill_random(currentSecret, kSecretSize) < 0) fillRandom(currentSecret, kSecretSize);
  nextRotation = time + 900 + random(1800);
}

// Ties the token to the node's address and port through a secret, so tokens need not be stored.
// The port bytes are laid out low byte first whatever the host's byte order.
void Dht::makeToken(const Address& address, const uint8_t* secret, uint8_t* out) const {
  uint16_t port = address.port();
  uint8_t portBytes[2] = {static_cast<uint8_t>(port & 0xff), static_cast<uint8_t>(port >> 8)};
  dht_digest(out, kTokenSize, secret, kSecretSize, address.bytes(), address.byteLength(), portBytes, 2);
}

bool Dht::tokenValid(const uint8_t* token, int length, const Address& address) const {
  if (length != kTokenSize) return false;
  uint8_t expected[kTokenSize];
  makeToken(address, currentSecret, expected);
  if (memcmp(token, expected, kTokenSize) == 0) return true;
  makeToken(address, previousSecret, expected);
  return memcmp(token, expected, kTokenSize) == 0;
}

const DhtStorage* Dht::findStorage(const Id& id) const {
  auto found = storage.find(id);
  return found == storage.end() ? nullptr : &found->second;
}

void Dht::storePeer(const Id& id, const Address& address, uint16_t port, int64_t time) {
  int addressLength = address.byteLength();
  if (address.family() != AF_INET && address.family() != AF_INET6) return;
  auto found = storage.find(id);
  if (found == storage.end()) {
    // A full store turns away new info-hashes but still takes peers for known ones.
    if (static_cast<int>(storage.size()) >= kMaxStorageEntries) return;
    found = storage.emplace(id, DhtStorage()).first;
    found->second.id = id;
  }
  DhtStorage& entry = found->second;
  for (DhtStoredPeer& peer : entry.peers) {
    // The lengths are compared first, so memcmp never sets an IPv4 address against the bytes of an
    // IPv6 one.
    if (peer.port == port && peer.addressLength == addressLength &&
        memcmp(peer.address, address.bytes(), addressLength) == 0) {
      peer.lastAnnounce = time;
      return;
    }
  }
  // Room grows 0, 2, 4, 8 and so on up to kMaxPeersPerEntry. After that new peers are dropped,
  // while known ones are still refreshed above.
  if (static_cast<int>(entry.peers.size()) >= entry.capacity) {
    if (entry.capacity >= kMaxPeersPerEntry) return;
    entry.capacity = entry.capacity == 0 ? 2 : std::min(entry.capacity * 2, kMaxPeersPerEntry);
    entry.peers.reserve(entry.capacity);
  }
  DhtStoredPeer peer;
  peer.lastAnnounce = time;
  memcpy(peer.address, address.bytes(), addressLength);
  peer.addressLength = static_cast<uint16_t>(addressLength);
  peer.port = port;
  entry.peers.push_back(peer);
}

void Dht::expireStorage(int64_t time) {
  for (auto it = storage.begin(); it != storage.end();) {
    std::vector<DhtStoredPeer>& peers = it->second.peers;
    for (size_t i = 0; i < peers.size();) {
      // The last peer takes the expired one's place and is checked next, as i does not move.
      if (peers[i].lastAnnounce < time - kPeerExpiry) {
        peers[i] = peers.back();
        peers.pop_back();
      } else {
        ++i;
      }
    }
    // Dropping an entry without peers frees its place under kMaxStorageEntries.
    if (peers.empty())
      it = storage.erase(it);
    else
      ++it;
  }
}

}  // namespace nimbrel
