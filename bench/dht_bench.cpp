// The DHT node under a flood of 100,000 mixed queries (ping, find_node,
// get_peers and announce_peer with valid tokens) from 100,000 senders: the
// message reader alone, then the whole periodic step with every query answered
// (the clock moves one second per 100 datagrams, so the query allowance never
// drops one), then a burst within one second, where the allowance drops all but
// 400. Datagrams leave through a send hook that only counts them, so the figures
// are the node's own work on one core (items_per_second = datagrams per second).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/bittorrent/detail/dht_message.h"
#include "engine/bittorrent/dht_node.h"

namespace nimbrel {
namespace {

constexpr int kFloodSize = 100000;

struct Datagram {
  std::string bytes;
  sockaddr_in from;
  bool announce = false;
  std::string infoHash;
};

dht::Id randomId(std::mt19937_64& random) {
  dht::Id id;
  for (uint8_t& byte : id) byte = static_cast<uint8_t>(random());
  return id;
}

sockaddr_in randomSender(std::mt19937_64& random) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  uint32_t address;
  do {
    address = static_cast<uint32_t>(random());
  } while ((address >> 24) == 0 || (address >> 24) == 127 || (address >> 24) >= 224);
  from.sin_addr.s_addr = htonl(address);
  from.sin_port = htons(static_cast<uint16_t>(1024 + random() % 64000));
  return from;
}

std::string build(int length, const uint8_t* buffer) { return std::string(reinterpret_cast<const char*>(buffer), length); }

// The flood: 30% ping, 30% find_node (a third with want n4 n6), 30% get_peers,
// 10% announce_peer over 64 info-hashes. Announce tokens are filled in later.
std::vector<Datagram> makeFlood() {
  std::mt19937_64 random(2024);
  std::vector<dht::Id> hashes;
  for (int i = 0; i < 64; ++i) hashes.push_back(randomId(random));
  std::vector<Datagram> flood(kFloodSize);
  uint8_t buffer[512];
  for (int i = 0; i < kFloodSize; ++i) {
    Datagram& d = flood[i];
    d.from = randomSender(random);
    dht::Id sender = randomId(random);
    uint8_t tid[2] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
    dht::Envelope envelope{&sender, tid, 2, nullptr};
    int kind = static_cast<int>(random() % 10);
    const dht::Id& hash = hashes[random() % hashes.size()];
    if (kind < 3) {
      d.bytes = build(dht::write_ping(buffer, sizeof buffer, envelope), buffer);
    } else if (kind < 6) {
      int want = kind == 5 ? dht::kWantNodes4 | dht::kWantNodes6 : 0;
      d.bytes = build(dht::write_find_node(buffer, sizeof buffer, envelope, randomId(random), want), buffer);
    } else if (kind < 9) {
      d.bytes = build(dht::write_get_peers(buffer, sizeof buffer, envelope, hash), buffer);
    } else {
      d.announce = true;
      d.infoHash.assign(hash.begin(), hash.end());
      // Sender id and transaction id again when the token is known.
      d.bytes.assign(reinterpret_cast<const char*>(sender.data()), 20);
    }
  }
  return flood;
}

const std::vector<Datagram>& flood() {
  static const std::vector<Datagram> datagrams = makeFlood();
  return datagrams;
}

// A node on a clock the benchmark turns; sent datagrams are counted, and the
// token of the last answer is kept.
struct BenchNode {
  BenchNode() {
    socket4 = socket(AF_INET, SOCK_DGRAM, 0);
    socket6 = socket(AF_INET6, SOCK_DGRAM, 0);
    node.seedRandom(99);
    node.setClock([this] { return time; });
    node.setSendHook([this](const void* data, size_t length, const sockaddr*, socklen_t) {
      ++sent;
      if (captureToken) {
        const char* text = static_cast<const char*>(data);
        std::string bytes(text, length);
        size_t at = bytes.find("5:token8:");
        if (at != std::string::npos) lastToken = bytes.substr(at + 9, 8);
      }
      return static_cast<ssize_t>(length);
    });
    uint8_t id[20];
    memset(id, 0x3c, sizeof id);
    (void)node.setup(socket4, socket6, id, nullptr);
  }
  ~BenchNode() {
    close(socket4);
    close(socket6);
  }
  void feed(const std::string& bytes, const sockaddr_in& from) {
    time_t wait;
    (void)node.periodicStep(bytes.data(), bytes.size(), reinterpret_cast<const sockaddr*>(&from), sizeof from, &wait,
                            nullptr, nullptr);
  }

  // The flood with the announce_peer queries completed by tokens this node handed out.
  std::vector<Datagram> withTokens(const std::vector<Datagram>& source) {
    std::vector<Datagram> out = source;
    captureToken = true;
    uint8_t buffer[512];
    int asked = 0;
    for (Datagram& d : out) {
      if (!d.announce) continue;
      dht::Id sender = dht::id_from(reinterpret_cast<const uint8_t*>(d.bytes.data()));
      dht::Id hash = dht::id_from(reinterpret_cast<const uint8_t*>(d.infoHash.data()));
      uint8_t tid[2] = {'g', 'p'};
      dht::Envelope envelope{&sender, tid, 2, nullptr};
      if (++asked % 100 == 0) ++time;
      feed(build(dht::write_get_peers(buffer, sizeof buffer, envelope, hash), buffer), d.from);
      tid[0] = 'a';
      d.bytes = build(dht::write_announce_peer(buffer, sizeof buffer, envelope, hash, 6881,
                                               reinterpret_cast<const uint8_t*>(lastToken.data()),
                                               static_cast<int>(lastToken.size())),
                      buffer);
    }
    captureToken = false;
    return out;
  }

  int socket4, socket6;
  int64_t time = 1700000000;
  int64_t sent = 0;
  bool captureToken = false;
  std::string lastToken;
  Dht node;
};

void BM_DhtParseFlood(benchmark::State& state) {
  BenchNode tokens;
  std::vector<Datagram> datagrams = tokens.withTokens(flood());
  dht::Message message;
  int64_t parsed = 0;
  for (auto _ : state) {
    for (const Datagram& d : datagrams) {
      dht::parse_message(reinterpret_cast<const uint8_t*>(d.bytes.data()), d.bytes.size(), &message);
      parsed += message.kind != dht::MessageKind::Unparseable;
    }
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations() * kFloodSize);
}
BENCHMARK(BM_DhtParseFlood)->Unit(benchmark::kMillisecond);

// Every query answered: the node notes each sender, fills its table (splits,
// candidates), builds node lists, tokens and peer lists, and stores announces.
void BM_DhtStepFloodAnswered(benchmark::State& state) {
  int64_t answers = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto node = std::make_unique<BenchNode>();
    std::vector<Datagram> datagrams = node->withTokens(flood());
    node->sent = 0;
    state.ResumeTiming();
    int count = 0;
    for (const Datagram& d : datagrams) {
      if (++count % 100 == 0) ++node->time;
      node->feed(d.bytes, d.from);
    }
    state.PauseTiming();
    answers += node->sent;
    state.counters["stored_info_hashes"] = node->node.storageCount();
    node.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFloodSize);
  state.counters["answered_share"] = static_cast<double>(answers) / (state.iterations() * kFloodSize);
}
BENCHMARK(BM_DhtStepFloodAnswered)->Unit(benchmark::kMillisecond);

// All 100,000 within one second: 400 are answered, the rest dropped by the allowance.
void BM_DhtStepFloodBurst(benchmark::State& state) {
  int64_t answers = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto node = std::make_unique<BenchNode>();
    std::vector<Datagram> datagrams = node->withTokens(flood());
    node->time += 10;
    node->sent = 0;
    state.ResumeTiming();
    for (const Datagram& d : datagrams) node->feed(d.bytes, d.from);
    state.PauseTiming();
    answers += node->sent;
    node.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFloodSize);
  state.counters["answered_share"] = static_cast<double>(answers) / (state.iterations() * kFloodSize);
}
BENCHMARK(BM_DhtStepFloodBurst)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nimbrel
