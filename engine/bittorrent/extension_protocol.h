#pragma once
// The extension protocol's messages (message id 20): the extension handshake
// (extended id 0) and peer exchange ("ut_pex"). Payloads are one bencoded
// dictionary after the extended id. Building and reading only; the connection
// sends and receives them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/bittorrent/torrent_peer_list.h"

namespace nimbrel {

// The extended id under which this side receives peer exchange.
constexpr uint8_t kOurPexId = 1;
// Peers sent in one peer-exchange message at most (peers refuse longer lists).
constexpr size_t kMaxPexPeersSent = 50;
// The "e" flag of a peer (it prefers encrypted connections), as sent in "added.f".
constexpr uint8_t kPexFlagEncryption = 0x01;

// This side's extension handshake dictionary, bencoded: "m" {"ut_pex": 1}, "p" the
// listening port (left out while nothing listens), "reqq" 100, "upload_only" 0, "v" "Transmission 2.33".
std::string build_extension_handshake(uint16_t listenPort);

// What a peer's extension handshake says.
struct ExtensionHandshake {
  bool encryption = false;  // "e" holds a non-zero integer
  bool hasPex = false;      // "m" has "ut_pex"
  uint32_t pexId = 0;       // its value's low 32 bits (0 when not an integer)
  uint16_t listenPort = 0;  // "p" when it is an integer from 1 to 65535, else 0
};
// False when the payload is not bencode or not a dictionary (nothing is read then).
bool parse_extension_handshake(const uint8_t* payload, size_t length, ExtensionHandshake* out);

// One peer of a peer-exchange message and its flag byte.
struct PexPeer {
  PeerAddress address;
  uint8_t flags = 0;
};
// The peer-exchange dictionary, bencoded: "added"/"added.f" for the IPv4 peers,
// "added6"/"added6.f" for the IPv6 ones, each pair only when its family has a peer.
// Empty when peers is empty.
std::string build_pex_message(const std::vector<PexPeer>& peers);
// Appends the peers of a received peer-exchange payload ("added" and "added6",
// whole entries only) to out, up to limit in total; returns how many. A payload
// that is not a bencoded dictionary, or values of other types, give none.
size_t parse_pex_message(const uint8_t* payload, size_t length, size_t limit, std::vector<PeerAddress>* out);

}  // namespace nimbrel
