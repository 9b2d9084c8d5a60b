// Feeds arbitrary datagrams to the Ovex packet decoder, the message readers and the
// client's dispatcher (with connections registered under the keys the input can
// reach), and the received blocks and ranges to the piece arithmetic.
//
// Input: the first byte selects the mode. Odd: the rest is a datagram as it comes
// off the wire. Even: the rest is a message, wrapped into a packet first (a control
// packet when its byte 0 is 1, else a data packet), so that the fuzzer reaches the
// readers behind the checksum.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/common/piece_bitfield.h"
#include "engine/download/ovex_messages.h"
#include "engine/download/ovex_packet.h"
#include "engine/download/ovex_piece_assembly.h"
#include "engine/download/ovex_tracker_client.h"

namespace {

using namespace nimbrel;

constexpr uint64_t kFileSize = 100000;
constexpr int32_t kFirstOffset = 5000;

std::string ruleTable(int mul, int add) {
  std::string table;
  for (int i = 0; i < 1024; ++i) table.push_back(static_cast<char>(((i * mul + add) ^ (i >> 3)) & 0xFF));
  return table;
}

OvexClientSettings fuzzSettings() {
  OvexClientSettings settings;
  settings.serverAddress = "127.0.0.2";
  settings.serverBPort = 8000;
  settings.tablesSet = settings.tables.assign(ruleTable(7, 3), ruleTable(13, 5), 0x5A17C3E1);
  return settings;
}

PieceBitfield* geometry() {
  static PieceBitfield* bitfield = [] {
    int64_t covered = static_cast<int64_t>(kFileSize) + kFirstOffset;
    PieceBitfield* made = bitfield_create(static_cast<int32_t>((covered + 16383) / 16384), 16384, covered);
    made->firstOffset = kFirstOffset;
    return made;
  }();
  return bitfield;
}

volatile uint64_t sink = 0;

// Touches everything a message hands over, so the sanitizers see every byte read.
class CheckingHandler : public OvexPeerHandler {
 public:
  void onPeerList(const std::vector<OvexPeerAddress>& peers) override {
    for (const OvexPeerAddress& peer : peers) sink += peer.address + peer.port;
  }
  void onOpcode15() override { sink += 15; }
  void onOpcode48() override { sink += 48; }
  void onPeerRanges(const std::vector<OvexByteRange>& ranges) override {
    for (const OvexByteRange& range : ranges)
      if (range.offset + range.length < range.offset) __builtin_trap();  // lengths never wrap
    PieceBitfield* held = ovex_peer_bitfield(geometry(), kFileSize, ranges);
    if (!held) __builtin_trap();
    sink += static_cast<uint64_t>(bitfield_completed_bytes(held));
    bitfield_free(held);
  }
  void onPieceData(const OvexDataBlock& block) override {
    for (size_t i = 0; i < block.length; ++i) sink += block.data[i];
    OvexPieceGeometry pieces = OvexPieceGeometry::of(geometry(), kFileSize);
    int64_t index = pieces.pieceAt(block.offset() % kFileSize);
    auto [start, end] = pieces.piece(static_cast<int32_t>(index));
    OvexPieceAssembly assembly(static_cast<int32_t>(index), start, end, kFileSize);
    if (assembly.covers(block.blockNumber)) (void)assembly.place(block.blockNumber, block.data, block.length);
    sink += assembly.missingBlocks().size();
  }
};

OvexTrackerClient& client() {
  static OvexTrackerClient* made = [] {
    auto* built = new OvexTrackerClient(fuzzSettings());
    static CheckingHandler query, peer;
    OvexFileId file{};  // an all-zero file id, easy to reach
    (void)built->registerConnection({file, "0.0.0.0", 0}, &query);
    (void)built->registerConnection({file, "127.0.0.2", 8000}, &peer);
    return built;
  }();
  return *made;
}

void readAll(const uint8_t* message, size_t length) {
  uint8_t opcode = 0;
  (void)ovex_read_opcode(message, length, &opcode);
  OvexSessionId session{};
  (void)ovex_read_login_reply(message, length, &session);
  uint32_t address = 0;
  uint16_t port = 0;
  (void)ovex_read_server_move(message, length, &address, &port);
  OvexFileId file{};
  std::vector<OvexPeerAddress> peers;
  if (ovex_read_peer_list(message, length, &file, &peers) == 0 && 38 + 54 * peers.size() > length) __builtin_trap();
  (void)ovex_read_file_id(message, length, &file);
  OvexRangeList list;
  if (ovex_read_ranges(message, length, &list) == 0 && list.ranges.size() > list.pairCount) __builtin_trap();
  OvexDataBlock block;
  if (ovex_read_data(message, length, &block) == 0 &&
      (block.data < message || block.data + block.length > message + length))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const OvexCodecTables& tables = client().getTables();
  std::vector<uint8_t> datagram;
  if (data[0] & 1) {
    datagram.assign(data + 1, data + size);
  } else if (size > 3 && data[1] == kOvexClassControl) {
    // The message's class word is written by the encoder.
    datagram = ovex_encode_packet(tables, data + 3, size - 3);
  } else {
    datagram = {0, 0, 0, 0, 5, 0x1D, 0x1D, 0x1D, 0x1D, 0x1D};
    datagram.insert(datagram.end(), data + 1, data + size);
    for (size_t j = 4; j < datagram.size(); ++j) datagram[j] ^= tables.outer[(j - 4) % 1024];
  }
  readAll(datagram.data(), datagram.size());

  std::vector<uint8_t> copy = datagram;
  OvexDecodedPacket decoded;
  if (ovex_decode_packet(tables, copy.data(), copy.size(), &decoded) == 0) {
    if (decoded.message < copy.data() || decoded.message + decoded.length > copy.data() + copy.size() ||
        decoded.length == 0)
      __builtin_trap();
    readAll(decoded.message, decoded.length);
  }

  sockaddr_in sender{};
  sender.sin_family = AF_INET;
  sender.sin_port = htons(8000);
  inet_pton(AF_INET, "127.0.0.2", &sender.sin_addr);
  client().handleDatagram(datagram.data(), datagram.size(), sender);
  return 0;
}
