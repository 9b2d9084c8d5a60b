#pragma once
// Private to the DHT node: the bounded reader of KRPC datagrams and the writers
// of the messages the node sends.
#include <cstddef>
#include <cstdint>

#include "engine/bittorrent/detail/dht_types.h"

namespace nimbrel::dht {

enum class MessageKind { Unparseable, Reply, Error, Ping, FindNode, GetPeers, AnnouncePeer };

// Limits of the reader, in bytes. A field outside its limit reads as absent.
constexpr int kMaxTidSize = 15;
constexpr int kMaxReadTokenSize = 127;
constexpr int kMaxNodesSize = 255;
constexpr int kMaxNodes6Size = 1023;
// Peers of each family kept from a "values" list; further entries are dropped.
constexpr int kMaxValuesSize = 2048;
// Nesting the reader follows in values it skips.
constexpr int kMaxSkipDepth = 32;

// Bits of Message::want.
constexpr int kWantNodes4 = 1;
constexpr int kWantNodes6 = 2;

// What the reader takes from one datagram. Absent fields: empty transaction id,
// ids of zeros, port 0, no token, no node lists, no values, want 0.
struct Message {
  MessageKind kind = MessageKind::Unparseable;
  uint8_t tid[kMaxTidSize];
  int tidLength = 0;
  Id id{};
  Id infoHash{};
  Id target{};
  int port = 0;  // 1 ... 65535; 0 when absent or out of range
  bool impliedPort = false;
  uint8_t token[kMaxReadTokenSize];
  int tokenLength = 0;
  const uint8_t* nodes = nullptr;  // compact IPv4 node infos, inside the datagram
  int nodesLength = 0;
  const uint8_t* nodes6 = nullptr;  // compact IPv6 node infos, inside the datagram
  int nodes6Length = 0;
  uint8_t values[kMaxValuesSize];  // 6-byte IPv4 peers
  int valuesLength = 0;
  uint8_t values6[kMaxValuesSize];  // 18-byte IPv6 peers
  int values6Length = 0;
  int want = 0;  // kWantNodes4 | kWantNodes6; 0 when no known family is asked for
};

// Reads one datagram of length bytes; never reads outside [data, data + length).
// The message must be one bencoded dictionary (bytes after it are ignored); "a"
// and "r" are read for the fields above, anything else is skipped. The first of
// two equal keys counts. Anything malformed or truncated gives Unparseable.
// Returns out->kind.
MessageKind parse_message(const uint8_t* data, size_t length, Message* out);

// What every sent message carries: this node's id, the transaction id and the
// optional 4-byte version tag (null: none).
struct Envelope {
  const Id* ownId;
  const uint8_t* tid;
  int tidLength;
  const uint8_t* version;
};

// The message writers fill out (capacity bytes) and return the length, or -1
// when the message would not fit.
int write_ping(uint8_t* out, size_t capacity, const Envelope& envelope);
// want: kWantNodes4 | kWantNodes6, or 0 for no want list.
int write_find_node(uint8_t* out, size_t capacity, const Envelope& envelope, const Id& target, int want);
int write_get_peers(uint8_t* out, size_t capacity, const Envelope& envelope, const Id& infoHash);
int write_announce_peer(uint8_t* out, size_t capacity, const Envelope& envelope, const Id& infoHash,
                        uint16_t port, const uint8_t* token, int tokenLength);
// The bare reply: a pong, and the answer to announce_peer.
int write_pong(uint8_t* out, size_t capacity, const Envelope& envelope);

// The nodes / peers reply. A null list is left out; values, when not null, are
// valueCount entries of valueSize bytes (an empty "values" list when the count is 0).
struct NodesReply {
  const uint8_t* nodes = nullptr;
  int nodesLength = 0;
  const uint8_t* nodes6 = nullptr;
  int nodes6Length = 0;
  const uint8_t* token = nullptr;
  int tokenLength = 0;
  const uint8_t* values = nullptr;
  int valueCount = 0;
  int valueSize = 0;
};
int write_nodes_reply(uint8_t* out, size_t capacity, const Envelope& envelope, const NodesReply& reply);
int write_error(uint8_t* out, size_t capacity, const Envelope& envelope, int code, const char* text);

}  // namespace nimbrel::dht
