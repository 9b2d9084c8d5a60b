#pragma once
// The engine's single Ovex endpoint: one UDP socket through which every Ovex
// message of the process goes, to the network's two servers and to peers alike.
// Server B opens the session (and hands out the session id); server A takes the
// login and answers queries for the peers holding a file. The client keeps the
// session id and the servers' addresses, encodes outgoing messages, decodes every
// incoming datagram and hands each message to the connection it concerns.
//
// Server messages (login reply, server move, peer list) are taken only from server
// A's or server B's current address and port. The client starts only when a
// server address and both scrambling tables are configured.
//
// Everything runs on the engine loop thread; no lock is taken.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/download/ovex_messages.h"
#include "engine/download/ovex_packet.h"
#include "engine/download/ovex_timer.h"

struct event;
struct event_base;
struct addrinfo;
struct evdns_getaddrinfo_request;
struct sockaddr_in;

namespace nimbrel {

class DownloadLocalServer;

// What the client is configured with.
struct OvexClientSettings {
  std::string serverAddress;   // dotted IPv4 of both servers at start; empty: the client stays off
  uint16_t serverBPort = 8000;
  uint16_t serverAPort = 8003;
  std::string partnerHost;     // name whose address replaces server B's; empty: none
  std::string bindAddress;     // dotted IPv4 the socket binds; empty: every interface
  uint16_t bindPort = 3578;    // 0: any free port
  OvexCodecTables tables;
  bool tablesSet = false;      // both tables were 1024 bytes

  // From EngineConfig.
  static OvexClientSettings fromConfig();
  // A usable server address, bind address and both tables.
  bool usable() const;
};

// Where a message is routed: the file and the peer's address and port. A
// server-query connection is registered under (file id, kOvexQueryHost, 0).
constexpr char kOvexQueryHost[] = "0.0.0.0";
struct OvexPeerKey {
  OvexFileId fileId{};
  std::string host;   // dotted IPv4
  uint16_t port = 0;
  // By host text, then the file id bytes, then the port.
  bool operator<(const OvexPeerKey& other) const;
};

// What a connection receives through the client's dispatcher.
class OvexPeerHandler {
 public:
  virtual ~OvexPeerHandler() = default;
  // Server A's peer list for the file of a server-query connection.
  virtual void onPeerList(const std::vector<OvexPeerAddress>& peers) = 0;
  virtual void onOpcode15() = 0;
  // Opcode 48 or 49.
  virtual void onOpcode48() = 0;
  // A range list with at least one pair (its ranges may still be empty).
  virtual void onPeerRanges(const std::vector<OvexByteRange>& ranges) = 0;
  virtual void onPieceData(const OvexDataBlock& block) = 0;
};

// Datagram counts, for diagnostics and tests.
struct OvexClientCounters {
  uint64_t received = 0;     // datagrams read
  uint64_t undecodable = 0;  // failed the packet format or its checksum
  uint64_t malformed = 0;    // a message shorter than its header says, or of an unknown class
  uint64_t foreign = 0;      // server messages from a sender that is not a server
  uint64_t unrouted = 0;     // no connection registered under the message's key
  uint64_t ignored = 0;      // opcodes the client does not read
  uint64_t handled = 0;      // taken by the client or a connection
};

class OvexTrackerClient {
 public:
  // The process's client, built from EngineConfig on the first call. Never
  // destroyed: the loop thread may use it until the process ends.
  static OvexTrackerClient* getInstance();
  // The process's client when it runs; null otherwise. Loop thread.
  static OvexTrackerClient* running();

  explicit OvexTrackerClient(OvexClientSettings settings);
  ~OvexTrackerClient();
  OvexTrackerClient(const OvexTrackerClient&) = delete;
  OvexTrackerClient& operator=(const OvexTrackerClient&) = delete;

  // Binds the socket on the loop, asks server B for a session and starts the
  // partner lookup. 0 when running; -1 when the settings are not usable or the
  // socket cannot be bound (the client then stays off). Once only.
  [[nodiscard]] int start(DownloadLocalServer* loop);
  bool isRunning() const { return socketFd >= 0; }

  // The session id; while not logged in, asks server B again first (opcodes 1 and 72).
  OvexSessionId getSessionId();
  // The session id as it stands (zero before the login reply), asking nothing.
  const OvexSessionId& currentSessionId() const { return sessionId; }
  bool isLoggedIn() const { return loggedIn; }
  const std::string& getServerHost() const { return serverAHost; }
  uint16_t getServerPort() const { return serverAPort; }
  const std::string& getServerBHost() const { return serverBHost; }
  uint16_t getServerBPort() const { return serverBPort; }
  const std::string& getLocalAddress() const { return localAddress; }
  uint16_t getLocalPort() const { return localPort; }
  OvexLocalEndpoint getLocalEndpoint() const;
  const OvexClientCounters& getCounters() const { return counters; }
  const OvexCodecTables& getTables() const { return settings.tables; }

  // Encodes opcodeAndBody and sends it to host:port (through the network policy).
  // Nothing is sent while the socket is not open or host is not a dotted IPv4.
  void sendMessage(const std::vector<uint8_t>& opcodeAndBody, const std::string& host, uint16_t port);
  // One sendto of a ready packet; the result is not checked.
  void sendTo(const uint8_t* data, size_t length, const std::string& host, uint16_t port);

  // Server messages.
  void sendOpcode1();
  void sendOpcode72();
  void sendOpcode76();
  void sendOpcode18();
  void sendOpcode80();
  void sendOpcode102(const OvexFileId& file, uint64_t fileSize);
  // Any message to server A.
  void sendToServerA(const std::vector<uint8_t>& opcodeAndBody);

  // Routes messages under key to handler. -1 when another handler holds the key.
  [[nodiscard]] int registerConnection(const OvexPeerKey& key, OvexPeerHandler* handler);
  // Removes the key only while handler is the one registered under it.
  void unregisterConnection(const OvexPeerKey& key, const OvexPeerHandler* handler);
  size_t connectionCount() const { return connections.size(); }

  // Decodes one datagram from sender (its bytes are descrambled in place) and
  // dispatches its message.
  void handleDatagram(uint8_t* data, size_t length, const sockaddr_in& sender);

  // Timers for the client's connections; tests may install their own factory.
  std::unique_ptr<OvexTimer> makeTimer(const char* purpose, std::function<void()> onExpiry);
  void setTimerFactory(OvexTimerFactory factory) { timerFactory = std::move(factory); }

 private:
  int openSocket(event_base* base);
  void startPartnerLookup();
  static void onUdpRead(int socket, short flags, void* self);
  static void onPartnerResolved(int result, addrinfo* addresses, void* self);
  bool fromServer(const std::string& host, uint16_t port) const;
  void handleControl(const uint8_t* message, size_t length, const std::string& host, uint16_t port);
  void handleData(const uint8_t* message, size_t length, const std::string& host, uint16_t port);
  OvexPeerHandler* find(const OvexFileId& file, const std::string& host, uint16_t port);

  OvexClientSettings settings;
  int socketFd = -1;
  std::map<OvexPeerKey, OvexPeerHandler*> connections;  // not owned
  std::string localAddress;
  uint16_t localPort = 0;
  OvexSessionId sessionId{};
  bool loggedIn = false;
  std::string serverAHost;
  uint16_t serverAPort = 0;
  std::string serverBHost;
  uint16_t serverBPort = 0;
  event_base* base = nullptr;
  DownloadLocalServer* loop = nullptr;  // names are looked up on its resolver
  event* readEvent = nullptr;
  evdns_getaddrinfo_request* partnerRequest = nullptr;
  OvexTimerFactory timerFactory;
  OvexClientCounters counters;
  bool started = false;
};

}  // namespace nimbrel
