#pragma once
// Stand-ins for the Ovex network's two servers and its peers, on loopback
// addresses of their own, for tests. They carry their own packet codec and
// message layouts, written from the protocol's description and shared with
// nothing in the engine, so that a misreading on one side shows as a failure.
//
// Each stand-in owns one UDP socket bound to (address, a free port) and a thread
// that answers what arrives. Public methods are thread-safe.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::test {

// The scrambling tables and checksum start value tests use in place of the
// network's: deterministic bytes from seed.
struct OvexTestKeys {
  std::string inner;  // 1024 bytes
  std::string outer;  // 1024 bytes
  uint32_t checksumStart = 0;
  static OvexTestKeys make(uint32_t seed);
};

// Little-endian message writer.
class OvexWire {
 public:
  OvexWire& u8(uint32_t v);
  OvexWire& u16(uint32_t v);
  OvexWire& u32(uint32_t v);
  OvexWire& u64(uint64_t v);
  OvexWire& raw(const std::string& bytes);
  OvexWire& zeros(size_t count);
  // Four address bytes of a dotted IPv4 text, in network order.
  OvexWire& address(const std::string& dotted);
  const std::string& str() const { return bytes; }

 private:
  std::string bytes;
};

// The stand-ins' codec.
uint32_t ovexTestChecksum(uint32_t start, const std::string& bytes);
// A control packet for a message that starts with its class word.
std::string ovexTestEncodeControl(const OvexTestKeys& keys, const std::string& message);
// A data packet for a data message (whose byte 0 is 2).
std::string ovexTestEncodeData(const OvexTestKeys& keys, const std::string& message);
// The message of a datagram and its kind; false when the datagram does not decode.
bool ovexTestDecode(const OvexTestKeys& keys, const std::string& datagram, std::string* message, int* kind);

// Little-endian reads of a message, 0 past its end.
uint32_t ovexTestU16(const std::string& message, size_t at);
uint32_t ovexTestU32(const std::string& message, size_t at);
uint64_t ovexTestU64(const std::string& message, size_t at);

struct OvexSeen {
  std::string host;  // sender
  uint16_t port = 0;
  int kind = 0;
  std::string message;
  int opcode = -1;   // control messages: the low byte of the u16 at 2
};

class OvexUdpStandIn {
 public:
  OvexUdpStandIn(std::string address, OvexTestKeys keys) : OvexUdpStandIn(std::move(address), std::move(keys), true) {}
  virtual ~OvexUdpStandIn();
  OvexUdpStandIn(const OvexUdpStandIn&) = delete;
  OvexUdpStandIn& operator=(const OvexUdpStandIn&) = delete;

  bool bound() const { return fd >= 0; }
  const std::string& address() const { return host; }
  uint16_t port() const { return boundPort; }

  void sendControl(const std::string& message, const std::string& toHost, uint16_t toPort);
  void sendData(const std::string& message, const std::string& toHost, uint16_t toPort);
  void sendRaw(const std::string& datagram, const std::string& toHost, uint16_t toPort);

  std::vector<OvexSeen> seen() const;
  size_t countOpcode(int opcode) const;
  size_t undecodable() const { return badDatagrams.load(); }

 protected:
  // Subclasses pass startNow false and call begin() at the end of their
  // constructors, so that the thread never meets a half-built object.
  OvexUdpStandIn(std::string address, OvexTestKeys keys, bool startNow);
  void begin();
  // Runs on the stand-in's thread for every message that decodes.
  virtual void onMessage(const OvexSeen&) {}
  // Stops the thread; subclasses call it first in their destructors, so that
  // onMessage never runs on a half-destroyed object.
  void stop();
  const OvexTestKeys keys;

 private:
  void run();

  std::string host;
  uint16_t boundPort = 0;
  int fd = -1;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> badDatagrams{0};
  mutable std::mutex mutex;
  std::vector<OvexSeen> log;
};

// Server B (session) and server A (login, peer lists) in one class: it answers
// opcode 1 with the login reply and, when set, a move of server A; and opcode 102
// with the peer list of the file asked for.
class OvexServerStandIn : public OvexUdpStandIn {
 public:
  OvexServerStandIn(std::string address, OvexTestKeys keys);
  ~OvexServerStandIn() override;

  void setSessionId(const std::string& eightBytes);
  // false: session requests (opcode 1) go unanswered.
  void setAnswering(bool on);
  // After each login reply, opcode 73 moving server A to (host, port).
  void setServerAMove(const std::string& moveHost, uint16_t movePort);
  void setPeers(const std::string& fileId, std::vector<std::pair<std::string, uint16_t>> peers);

 protected:
  void onMessage(const OvexSeen& seen) override;

 private:
  std::mutex settingsMutex;
  std::string session = std::string(8, '\0');
  bool answering = true;
  std::string moveHost;
  uint16_t movePort = 0;
  std::map<std::string, std::vector<std::pair<std::string, uint16_t>>> peerLists;
};

// What a stand-in peer does besides answering faithfully.
struct OvexPeerFaults {
  bool greetWith49 = false;
  bool serveBlocks = true;              // false: asks for blocks go unanswered
  std::set<uint32_t> dropFirstAsk;      // blocks whose first ask goes unanswered
  std::set<uint32_t> shortFirstAsk;     // blocks first answered 24 bytes short, with wrong bytes
  // When block key is first asked, a block of wrong bytes numbered value is sent first.
  std::map<uint32_t, uint32_t> strayOnFirstAsk;
};

// A peer holding a file: greets, announces its ranges and serves blocks.
class OvexPeerStandIn : public OvexUdpStandIn {
 public:
  OvexPeerStandIn(std::string address, OvexTestKeys keys, std::string fileId, std::string content);
  ~OvexPeerStandIn() override;

  // The ranges announced (pairs of start and end in units) with their unit and
  // pair width; by default the whole file in 1024-byte units, width 8.
  void setRanges(uint32_t unit, uint16_t width, std::vector<std::pair<uint64_t, uint64_t>> pairs);
  void setFaults(OvexPeerFaults faults);

  // How often block b was asked for.
  int asks(uint32_t block) const;
  // Block numbers in every opcode 16 received, in order.
  std::vector<std::vector<uint32_t>> blockRequests() const;
  size_t faultsSent() const { return faultyBlocks.load(); }
  // A data message for block of this peer's file, with data as given.
  std::string dataMessage(uint32_t block, const std::string& data) const;

 protected:
  void onMessage(const OvexSeen& seen) override;

 private:
  void serve(uint32_t block, const std::string& toHost, uint16_t toPort);

  const std::string fileId;
  const std::string content;
  mutable std::mutex peerMutex;
  uint32_t unit = 1024;
  uint16_t width = 8;
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  OvexPeerFaults faults;
  std::map<uint32_t, int> askCounts;
  std::vector<std::vector<uint32_t>> requests;
  std::atomic<size_t> faultyBlocks{0};
};

}  // namespace nimbrel::test
