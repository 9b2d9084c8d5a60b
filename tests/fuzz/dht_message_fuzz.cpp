// Feeds arbitrary datagrams to the DHT message reader and to a running DHT node
// (routing table, searches, tokens and stored peers included), and checks what a
// parsed message promises.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/bittorrent/dht_node.h"
#include "engine/common/utils.h"

namespace {

using nimbrel::Dht;
namespace dht = nimbrel::dht;

int64_t fuzzTime = 1700000000;
size_t datagramsSent = 0;

Dht* makeNode() {
  auto* node = new Dht();
  node->seedRandom(1);
  node->setClock([] { return fuzzTime; });
  node->setSendHook([](const void*, size_t length, const sockaddr*, socklen_t) {
    ++datagramsSent;
    return static_cast<ssize_t>(length);
  });
  uint8_t id[20];
  memset(id, 0x5a, sizeof id);
  if (node->setup(socket(AF_INET, SOCK_DGRAM, 0), socket(AF_INET6, SOCK_DGRAM, 0), id, nullptr) != 1)
    __builtin_trap();
  // A few nodes and a running search, so that replies have something to meet.
  for (uint8_t i = 1; i <= 10; ++i) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x0a000000u | i);
    from.sin_port = htons(6881);
    char pong[64] = "d1:rd2:id20:";
    memset(pong + 12, i * 23, 20);
    memcpy(pong + 32, "e1:t4:pn\0\0" "1:y1:re", 17);
    time_t wait;
    (void)node->periodicStep(pong, 49, reinterpret_cast<sockaddr*>(&from), sizeof from, &wait, nullptr, nullptr);
  }
  uint8_t infoHash[20];
  memset(infoHash, 0x77, sizeof infoHash);
  (void)node->startSearch(infoHash, 6881, AF_INET, nullptr, nullptr);
  return node;
}

void onEvent(void*, int event, const uint8_t*, const void* data, size_t length) {
  if (event == nimbrel::kDhtEventValues && length % 6 != 0) __builtin_trap();
  if (event == nimbrel::kDhtEventValues6 && length % 18 != 0) __builtin_trap();
  if (length > 0 && !data) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dht::Message message;
  dht::MessageKind kind = dht::parse_message(data, size, &message);
  if (message.tidLength < 0 || message.tidLength > dht::kMaxTidSize) __builtin_trap();
  if (message.tokenLength < 0 || message.tokenLength > dht::kMaxReadTokenSize) __builtin_trap();
  if (message.port < 0 || message.port > 65535) __builtin_trap();
  if (message.valuesLength % 6 != 0 || message.valuesLength > dht::kMaxValuesSize) __builtin_trap();
  if (message.values6Length % 18 != 0 || message.values6Length > dht::kMaxValuesSize) __builtin_trap();
  if (message.nodes && (message.nodes < data || message.nodes + message.nodesLength > data + size)) __builtin_trap();
  if (message.nodes6 && (message.nodes6 < data || message.nodes6 + message.nodes6Length > data + size))
    __builtin_trap();
  (void)kind;

  static Dht* node = makeNode();
  // A sender per input, so that a ban does not silence the rest of the run; the
  // clock moves one second per datagram, so timers run and the allowance refills.
  uint32_t hash = nimbrel::hash31(data, size);
  time_t wait;
  ++fuzzTime;
  if (hash & 1) {
    sockaddr_in6 from{};
    from.sin6_family = AF_INET6;
    from.sin6_addr.s6_addr[0] = 0x20;
    from.sin6_addr.s6_addr[1] = 0x01;
    memcpy(&from.sin6_addr.s6_addr[12], &hash, 4);
    from.sin6_port = htons(static_cast<uint16_t>(1 + (hash >> 16) % 60000));
    (void)node->periodicStep(data, size, reinterpret_cast<sockaddr*>(&from), sizeof from, &wait, onEvent, nullptr);
  } else {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x0a000000u | (hash & 0xffffff));
    from.sin_port = htons(static_cast<uint16_t>(1 + (hash >> 16) % 60000));
    (void)node->periodicStep(data, size, reinterpret_cast<sockaddr*>(&from), sizeof from, &wait, onEvent, nullptr);
  }
  if (wait < 0) __builtin_trap();
  if (node->searchCount() > 1024 || node->storageCount() > 16384) __builtin_trap();
  return 0;
}
