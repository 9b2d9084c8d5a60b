/*
 * Answers UDP datagrams for tests as a server or a file-holding peer would. A receive thread polls
 * the socket, decodes what arrives, logs it and hands it to onMessage, where a subclass builds a
 * reply with OvexWire and sends it encoded through the same socket. Control messages are wrapped
 * in two XOR layers, each keyed by a checksum of the bytes it covers, and data messages in one.
 * The log has its own mutex, and each subclass guards its settings with another. A subclass starts
 * the thread last in its constructor and stops it first in its destructor.
 */
#include "tests/support/ovex_stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace nimbrel::test {
namespace {

// Computes one entry of the reflected CRC-32 table on demand, so no table is stored. For index
// 128, seven shifts leave 1, and the eighth shifts out that bit and yields 0xEDB88320.
uint32_t crcEntry(uint32_t index) {
  uint32_t value = index;
  for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ ((value & 1) ? 0xEDB88320u : 0u);
  return value;
}

std::string le32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// XOR of bytes from `from` on with table[(key + j) mod 1024], j counting from 0 there.
void applyTable(const std::string& table, uint32_t key, std::string* bytes, size_t from) {
  for (size_t j = 0; from + j < bytes->size(); ++j) {
    (*bytes)[from + j] = static_cast<char>((*bytes)[from + j] ^ table[(key + j) % 1024]);
  }
}

sockaddr_in endpoint(const std::string& host, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  return address;
}

// The first byte gives the number of padding bytes after it, here 5. ovexTestDecode reads it as t
// and skips that many, so count and padding must change together.
std::string filler() { return std::string(1, '\x05') + std::string(5, '\x1D'); }

}  // namespace

OvexTestKeys OvexTestKeys::make(uint32_t seed) {
  OvexTestKeys keys;
  // A xorshift state of 0 would stay 0 for good, so seed 0 is replaced and gives the same keys as
  // seed 1.
  uint32_t state = seed ? seed : 1;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  // The draws follow a fixed order, inner table, outer table, then checksum start; reordering them
  // changes the keys of every seed.
  for (int i = 0; i < 1024; ++i) keys.inner.push_back(static_cast<char>(next() & 0xFF));
  for (int i = 0; i < 1024; ++i) keys.outer.push_back(static_cast<char>(next() & 0xFF));
  keys.checksumStart = next();
  return keys;
}

OvexWire& OvexWire::u8(uint32_t v) {
  bytes.push_back(static_cast<char>(v & 0xFF));
  return *this;
}
// Low byte first, with bits above 16 dropped: 0x1234 is written as 34 12. The wider writers build
// on this one.
OvexWire& OvexWire::u16(uint32_t v) { return u8(v).u8(v >> 8); }
OvexWire& OvexWire::u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
OvexWire& OvexWire::u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32)); }
OvexWire& OvexWire::raw(const std::string& data) {
  bytes += data;
  return *this;
}
OvexWire& OvexWire::zeros(size_t count) {
  bytes.append(count, '\0');
  return *this;
}
OvexWire& OvexWire::address(const std::string& dotted) {
  in_addr parsed{};
  inet_pton(AF_INET, dotted.c_str(), &parsed);
  bytes.append(reinterpret_cast<const char*>(&parsed), 4);
  return *this;
}

// The table-driven CRC-32 step without the usual final inversion; start takes the place of the
// standard initial value.
uint32_t ovexTestChecksum(uint32_t start, const std::string& bytes) {
  uint32_t value = start;
  for (unsigned char byte : bytes) value = crcEntry((value ^ byte) & 0xFF) ^ (value >> 8);
  return value;
}

std::string ovexTestEncodeControl(const OvexTestKeys& keys, const std::string& message) {
  // Twelve bytes precede the message inside the inner layer; ovexTestDecode cuts them off with
  // substr(12).
  std::string inner = le32(12345) + le32(23456) + le32(0) + message;
  uint32_t c1 = ovexTestChecksum(keys.checksumStart, inner);
  applyTable(keys.inner, c1, &inner, 0);
  std::string tail = filler() + "\x01\x01" + le32(c1) + inner;
  // c2 is taken after the inner layer is scrambled but before the outer one is, so it covers the
  // inner bytes in their scrambled form.
  uint32_t c2 = ovexTestChecksum(keys.checksumStart, tail);
  applyTable(keys.outer, c2, &tail, 0);
  return le32(c2) + tail;
}

std::string ovexTestEncodeData(const OvexTestKeys& keys, const std::string& message) {
  std::string tail = filler() + message;
  uint32_t c2 = ovexTestChecksum(keys.checksumStart, tail);
  applyTable(keys.outer, c2, &tail, 0);
  return le32(c2) + tail;
}

// Undoes the two encoders; message and kind are written only on success. With t = 5, as filler()
// makes it, the kind byte is at 10, c1 at 12 and the inner layer at 16.
bool ovexTestDecode(const OvexTestKeys& keys, const std::string& datagram, std::string* message, int* kind) {
  if (datagram.size() < 5) return false;
  std::string bytes = datagram;
  // The first four bytes travel unscrambled because they hold the offset into the outer table; XOR
  // with the same table bytes restores the rest.
  applyTable(keys.outer, ovexTestU32(bytes, 0), &bytes, 4);
  int t = static_cast<signed char>(bytes[4]);
  // Rejects a negative padding count and a datagram that ends before its kind byte.
  if (t < 0 || bytes.size() <= static_cast<size_t>(5 + t)) return false;
  int found = static_cast<unsigned char>(bytes[static_cast<size_t>(5 + t)]);
  if (found == 2) {
    *kind = 2;
    *message = bytes.substr(static_cast<size_t>(5 + t));
    return true;
  }
  // 23 + t is the size of a control packet with an empty message: 4 for c2, 1 + t of filler, 2
  // marker bytes, 4 for c1 and the 12-byte prefix.
  if (found != 1 || bytes.size() < static_cast<size_t>(23 + t)) return false;
  uint32_t c1 = ovexTestU32(bytes, static_cast<size_t>(7 + t));
  std::string inner = bytes.substr(static_cast<size_t>(11 + t));
  applyTable(keys.inner, c1, &inner, 0);
  if (ovexTestChecksum(keys.checksumStart, inner) != c1) return false;
  *kind = 1;
  *message = inner.substr(12);
  return true;
}

uint32_t ovexTestU16(const std::string& message, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 2 && at + i < message.size(); ++i) v |= uint32_t{static_cast<uint8_t>(message[at + i])} << (8 * i);
  return v;
}
uint32_t ovexTestU32(const std::string& message, size_t at) {
  return ovexTestU16(message, at) | ovexTestU16(message, at + 2) << 16;
}
uint64_t ovexTestU64(const std::string& message, size_t at) {
  return uint64_t{ovexTestU32(message, at)} | uint64_t{ovexTestU32(message, at + 4)} << 32;
}

OvexUdpStandIn::OvexUdpStandIn(std::string address, OvexTestKeys keys, bool startNow)
    : keys(std::move(keys)), host(std::move(address)) {
  fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Port 0 lets the system pick a free port, which getsockname then reads back. On failure fd ends
  // up as -1, bound() is false and begin() starts nothing.
  sockaddr_in local = endpoint(host, 0);
  socklen_t length = sizeof local;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    ::close(fd);
    fd = -1;
    return;
  }
  boundPort = ntohs(local.sin_port);
  if (startNow) begin();
}

void OvexUdpStandIn::begin() {
  // A second call while the thread is joinable does nothing, since assigning over a joinable
  // std::thread would end the program.
  if (fd >= 0 && !thread.joinable()) thread = std::thread([this] { run(); });
}

OvexUdpStandIn::~OvexUdpStandIn() {
  // The thread must be joined before the socket closes, or it could poll a descriptor number
  // already reused elsewhere. Subclasses have stopped it by now, and a repeated stop() is
  // harmless.
  stop();
  if (fd >= 0) ::close(fd);
}

void OvexUdpStandIn::stop() {
  stopping = true;
  if (thread.joinable()) thread.join();
}

void OvexUdpStandIn::run() {
  // Larger than any UDP payload over IPv4, so no datagram is cut short.
  char buffer[65536];
  while (!stopping) {
    pollfd wait{fd, POLLIN, 0};
    // The 20 ms timeout bounds how long stop() waits for an idle thread to notice the flag.
    if (::poll(&wait, 1, 20) <= 0) continue;
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    ssize_t got = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &length);
    if (got <= 0) continue;
    OvexSeen seen;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
    seen.host = text;
    seen.port = ntohs(sender.sin_port);
    if (!ovexTestDecode(keys, std::string(buffer, static_cast<size_t>(got)), &seen.message, &seen.kind)) {
      badDatagrams++;
      continue;
    }
    // The class word fills bytes 0 and 1, so a message starting 01 00 66 00 has opcode 102. Data
    // messages and shorter control messages keep -1.
    if (seen.kind == 1 && seen.message.size() >= 4) seen.opcode = static_cast<uint8_t>(seen.message[2]);
    {
      // Logged before onMessage replies, so a test that has received the answer finds its request
      // in seen(). The lock ends first because the mutex is not recursive and an override may read
      // the log.
      std::lock_guard<std::mutex> lock(mutex);
      log.push_back(seen);
    }
    onMessage(seen);
  }
}

void OvexUdpStandIn::sendRaw(const std::string& datagram, const std::string& toHost, uint16_t toPort) {
  sockaddr_in to = endpoint(toHost, toPort);
  (void)sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void OvexUdpStandIn::sendControl(const std::string& message, const std::string& toHost, uint16_t toPort) {
  sendRaw(ovexTestEncodeControl(keys, message), toHost, toPort);
}

void OvexUdpStandIn::sendData(const std::string& message, const std::string& toHost, uint16_t toPort) {
  sendRaw(ovexTestEncodeData(keys, message), toHost, toPort);
}

std::vector<OvexSeen> OvexUdpStandIn::seen() const {
  std::lock_guard<std::mutex> lock(mutex);
  return log;
}

size_t OvexUdpStandIn::countOpcode(int opcode) const {
  std::lock_guard<std::mutex> lock(mutex);
  size_t count = 0;
  for (const OvexSeen& entry : log) count += entry.opcode == opcode ? 1 : 0;
  return count;
}

OvexServerStandIn::OvexServerStandIn(std::string address, OvexTestKeys keys)
    : OvexUdpStandIn(std::move(address), std::move(keys), false) {
  begin();
}

OvexServerStandIn::~OvexServerStandIn() { stop(); }

void OvexServerStandIn::setSessionId(const std::string& eightBytes) {
  std::lock_guard<std::mutex> lock(settingsMutex);
  session = eightBytes;
}

void OvexServerStandIn::setAnswering(bool on) {
  std::lock_guard<std::mutex> lock(settingsMutex);
  answering = on;
}

// An empty toHost turns the move off. Host and port change under one lock, so a reply cannot mix
// an old one with a new one.
void OvexServerStandIn::setServerAMove(const std::string& toHost, uint16_t toPort) {
  std::lock_guard<std::mutex> lock(settingsMutex);
  moveHost = toHost;
  movePort = toPort;
}

void OvexServerStandIn::setPeers(const std::string& fileId, std::vector<std::pair<std::string, uint16_t>> peers) {
  std::lock_guard<std::mutex> lock(settingsMutex);
  peerLists[fileId] = std::move(peers);
}

void OvexServerStandIn::onMessage(const OvexSeen& seen) {
  std::lock_guard<std::mutex> lock(settingsMutex);
  if (seen.opcode == 1 && answering) {
    sendControl(OvexWire().u16(1).u16(2).raw(session).str(), seen.host, seen.port);
    if (!moveHost.empty()) {
      sendControl(OvexWire().u16(1).u16(73).u8(1).zeros(16).address(moveHost).u16(movePort).zeros(6).str(), seen.host,
                  seen.port);
    }
  } else if (seen.opcode == 102 && seen.message.size() >= 4 + 14 + 16) {
    // Body: byte 0, session (8), u32 0, byte 1, byte 0, then the file id.
    std::string fileId = seen.message.substr(4 + 15, 16);
    auto found = peerLists.find(fileId);
    // An unknown file gets no answer at all, whereas a file set with an empty list gets a reply
    // with count 0.
    if (found == peerLists.end()) return;
    OvexWire list;
    list.u16(1).u16(75).raw(fileId).zeros(8).u16(static_cast<uint32_t>(found->second.size())).zeros(8);
    // Each peer takes 4 + 2 + 48 = 54 bytes after a 38-byte header, so two peers make a 146-byte
    // message.
    for (const auto& [peerHost, peerPort] : found->second) list.address(peerHost).u16(peerPort).zeros(48);
    sendControl(list.str(), seen.host, seen.port);
  }
}

OvexPeerStandIn::OvexPeerStandIn(std::string address, OvexTestKeys keys, std::string fileId, std::string content)
    : OvexUdpStandIn(std::move(address), std::move(keys), false), fileId(std::move(fileId)), content(std::move(content)) {
  // Rounds up so a partial last block counts: 2500 bytes give (2500 + 1023) / 1024 = 3 units. It
  // needs this->content because the parameter of that name has been moved from.
  pairs.push_back({0, (this->content.size() + 1023) / 1024});
  begin();
}

OvexPeerStandIn::~OvexPeerStandIn() { stop(); }

// Changes only what opcode 53 announces; serve() keeps cutting the content into 1024-byte blocks
// whatever the unit.
void OvexPeerStandIn::setRanges(uint32_t newUnit, uint16_t newWidth, std::vector<std::pair<uint64_t, uint64_t>> newPairs) {
  std::lock_guard<std::mutex> lock(peerMutex);
  unit = newUnit;
  width = newWidth;
  pairs = std::move(newPairs);
}

// Replaces all faults but keeps the ask counts, so a first-ask fault has no effect on a block
// already asked for.
void OvexPeerStandIn::setFaults(OvexPeerFaults newFaults) {
  std::lock_guard<std::mutex> lock(peerMutex);
  faults = std::move(newFaults);
}

int OvexPeerStandIn::asks(uint32_t block) const {
  std::lock_guard<std::mutex> lock(peerMutex);
  auto found = askCounts.find(block);
  return found == askCounts.end() ? 0 : found->second;
}

std::vector<std::vector<uint32_t>> OvexPeerStandIn::blockRequests() const {
  std::lock_guard<std::mutex> lock(peerMutex);
  return requests;
}

// The block number lands at byte 30, the data length at 34 and the data at 36.
std::string OvexPeerStandIn::dataMessage(uint32_t block, const std::string& data) const {
  return OvexWire().u8(2).zeros(4).raw(fileId).zeros(9).u32(block).u16(static_cast<uint32_t>(data.size())).raw(data).str();
}

void OvexPeerStandIn::onMessage(const OvexSeen& seen) {
  // Control messages for another file, or too short to hold an id at bytes 4 to 19, are ignored
  // without a reply.
  if (seen.kind != 1 || seen.message.size() < 20 || seen.message.substr(4, 16) != fileId) return;
  switch (seen.opcode) {
    case 14:
      sendControl(OvexWire().u16(1).u16(15).raw(fileId).str(), seen.host, seen.port);
      break;
    case 48: {
      bool alternative;
      {
        std::lock_guard<std::mutex> lock(peerMutex);
        alternative = faults.greetWith49;
      }
      sendControl(OvexWire().u16(1).u16(alternative ? 49 : 48).raw(fileId).zeros(8).str(), seen.host, seen.port);
      break;
    }
    case 53: {
      OvexWire ranges;
      {
        std::lock_guard<std::mutex> lock(peerMutex);
        ranges.u16(1).u16(53).raw(fileId).zeros(8).u32(unit).u16(width).u16(static_cast<uint32_t>(pairs.size()));
        for (const auto& [start, end] : pairs) {
          for (uint64_t value : {start, end}) {
            // Each number gets half the pair width, little-endian: with width 8, the pair (0, 3)
            // becomes 00 00 00 00 03 00 00 00.
            for (uint16_t i = 0; i < width / 2; ++i) ranges.u8(static_cast<uint32_t>((value >> (8 * i)) & 0xFF));
          }
        }
      }
      sendControl(ranges.str(), seen.host, seen.port);
      break;
    }
    case 16: {
      // Body: file id (16), session (8), byte 0, byte 0, byte n, n block numbers.
      size_t countAt = 4 + 16 + 8 + 2;
      if (seen.message.size() <= countAt) return;
      size_t count = static_cast<uint8_t>(seen.message[countAt]);
      std::vector<uint32_t> blocks;
      // Stops at the last number that fits whole, whatever the count byte says: a count of 3 in a
      // 39-byte message yields two blocks, at 31 and 35.
      for (size_t i = 0; i < count && countAt + 1 + 4 * i + 4 <= seen.message.size(); ++i)
        blocks.push_back(ovexTestU32(seen.message, countAt + 1 + 4 * i));
      {
        std::lock_guard<std::mutex> lock(peerMutex);
        requests.push_back(blocks);
      }
      // Runs without peerMutex, because serve() locks it again for each block.
      for (uint32_t block : blocks) serve(block, seen.host, seen.port);
      break;
    }
    default:
      break;
  }
}

void OvexPeerStandIn::serve(uint32_t block, const std::string& toHost, uint16_t toPort) {
  int asked;
  bool serveBlocks, drop, shortFirst;
  uint32_t stray = 0;
  bool sendStray = false;
  {
    std::lock_guard<std::mutex> lock(peerMutex);
    // Counted before any decision, so asks() includes requests that are dropped, refused or past
    // the end of the file.
    asked = ++askCounts[block];
    serveBlocks = faults.serveBlocks;
    drop = asked == 1 && faults.dropFirstAsk.count(block) > 0;
    shortFirst = asked == 1 && faults.shortFirstAsk.count(block) > 0;
    auto found = faults.strayOnFirstAsk.find(block);
    if (asked == 1 && found != faults.strayOnFirstAsk.end()) {
      sendStray = true;
      stray = found->second;
    }
  }
  // Widened first, since in 32 bits block 4194304 would wrap to offset 0.
  uint64_t offset = uint64_t{block} * 1024;
  if (!serveBlocks || offset >= content.size()) return;
  // The last block may be shorter: block 2 of 2500 bytes starts at 2048 and holds 452.
  std::string data = content.substr(static_cast<size_t>(offset), 1024);
  // Comes before the drop check, so a block with both faults is answered by the stray alone.
  if (sendStray) {
    faultyBlocks++;
    sendData(dataMessage(stray, std::string(1024, '\xEE')), toHost, toPort);
  }
  if (drop) return;
  // A block of 24 bytes or fewer cannot be shortened this way and goes out intact; a full one
  // becomes 1000 wrong bytes.
  if (shortFirst && data.size() > 24) {
    faultyBlocks++;
    sendData(dataMessage(block, std::string(data.size() - 24, '\xAB')), toHost, toPort);
    return;
  }
  sendData(dataMessage(block, data), toHost, toPort);
}

}  // namespace nimbrel::test
