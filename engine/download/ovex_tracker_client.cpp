/*
 * Runs a UDP client on a libevent loop: it opens one non-blocking socket, asks for a session, and
 * passes incoming messages on by file id, sender address and port. start() must succeed before
 * anything is sent, because the send helpers drop messages while socketFd is negative. Incoming
 * datagrams go from onUdpRead through handleDatagram to handleControl or handleData, and find()
 * then picks the registered handler. The login reply, a server move and the partner lookup change
 * the stored session id and server addresses, which later sends and the sender check in
 * fromServer() read afresh.
 */
#include "engine/download/ovex_tracker_client.h"

#include <arpa/inet.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/util.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "engine/common/engine_config.h"
#include "engine/common/engine_log.h"
#include "engine/common/net_helpers.h"
#include "engine/download/download_local_server.h"
#include "engine/download/host_lookup.h"
#include "platform/net_policy.h"

namespace nimbrel {
namespace {

constexpr size_t kReceiveBytes = 4096;     // one datagram is read into this
constexpr size_t kMaxReceiveBytes = 4095;  // at most this many bytes of a datagram are used
// Bounds the time one wakeup can hold the loop. The read event is level-triggered, so datagrams
// left in the socket after 64 reads wake it again.
constexpr int kDatagramsPerWakeup = 64;

// Set once getInstance() has built the client, so running() can look for it without creating it.
std::atomic<OvexTrackerClient*> processClient{nullptr};

// Keeps 0 and 65535 but replaces -1 or 65536 with the fallback, where a bare cast would wrap 65536
// to 0. For the bind port, 0 is a meaningful value.
uint16_t settingPort(int value, uint16_t fallback) {
  return value >= 0 && value <= 65535 ? static_cast<uint16_t>(value) : fallback;
}

}  // namespace

OvexClientSettings OvexClientSettings::fromConfig() {
  const EngineConfig* config = EngineConfig::getInstance();
  OvexClientSettings settings;
  settings.serverAddress = config->ovexServerAddress;
  settings.serverBPort = settingPort(config->ovexServerBPort, 8000);
  settings.serverAPort = settingPort(config->ovexServerAPort, 8003);
  settings.partnerHost = config->ovexPartnerHost;
  settings.bindAddress = config->ovexBindAddress;
  settings.bindPort = settingPort(config->ovexBindPort, 3578);
  settings.tablesSet =
      settings.tables.assign(config->ovexInnerTable, config->ovexOuterTable, config->ovexChecksumStart);
  return settings;
}

// The null output makes these calls pure syntax checks. start() relies on them, since openSocket()
// later ignores the parse result for the bind address.
bool OvexClientSettings::usable() const {
  return tablesSet && ovex_parse_address(serverAddress, nullptr) &&
         (bindAddress.empty() || ovex_parse_address(bindAddress, nullptr));
}

bool OvexPeerKey::operator<(const OvexPeerKey& other) const {
  if (int order = host.compare(other.host)) return order < 0;
  if (int order = memcmp(fileId.data(), other.fileId.data(), fileId.size())) return order < 0;
  return port < other.port;
}

OvexTrackerClient* OvexTrackerClient::getInstance() {
  // A function-local static is initialised once even when threads race here, so a single client is
  // built and published.
  static OvexTrackerClient* client = [] {
    auto* made = new OvexTrackerClient(OvexClientSettings::fromConfig());
    processClient.store(made);
    return made;
  }();
  return client;
}

OvexTrackerClient* OvexTrackerClient::running() {
  OvexTrackerClient* client = processClient.load();
  // Null also covers a client that was built but whose start() failed, since its socketFd is still
  // -1.
  return client && client->isRunning() ? client : nullptr;
}

OvexTrackerClient::OvexTrackerClient(OvexClientSettings settings) : settings(std::move(settings)) {
  // The parameter of the same name has been moved from, so the body must read the member through
  // this->. Server A's address is filled in only by start().
  serverBHost = this->settings.serverAddress;
  serverBPort = this->settings.serverBPort;
}

OvexTrackerClient::~OvexTrackerClient() {
  if (partnerRequest) {
    evdns_getaddrinfo_request* pending = partnerRequest;
    partnerRequest = nullptr;
    evdns_getaddrinfo_cancel(pending);  // calls back with EVUTIL_EAI_CANCEL, which touches nothing
  }
  // The event must leave the loop before its descriptor is closed, or the loop would watch a
  // closed or reused descriptor number.
  if (readEvent) event_free(readEvent);
  if (socketFd >= 0) ::close(socketFd);
}

int OvexTrackerClient::start(DownloadLocalServer* loop) {
  if (started) return isRunning() ? 0 : -1;
  // Set before the checks, so a failed start is final: later calls return -1 without trying again.
  started = true;
  if (!settings.usable()) {
    engine_log("ovex: no usable server address or scrambling tables; the client stays off");
    return -1;
  }
  base = loop ? loop->getEventBase() : nullptr;
  this->loop = loop;
  if (!base) return -1;
  // Both servers begin at the same address and differ by port. A server move changes A, and the
  // partner lookup changes B's host.
  serverAHost = settings.serverAddress;
  serverAPort = settings.serverAPort;
  if (openSocket(base) != 0) return -1;
  // These sends need the socket that openSocket() has just stored. The lookup starts after them,
  // so the first two requests go to the configured address and a resolved partner affects later
  // ones.
  sendOpcode1();
  sendOpcode72();
  startPartnerLookup();
  return 0;
}

// Works on a local fd and stores it in socketFd only after the last step that can fail. Each
// failure closes fd, so isRunning() never reports a half-built socket.
int OvexTrackerClient::openSocket(event_base* eventBase) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    fprintf(stderr, "socket()\n");
    return -1;
  }
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    fprintf(stderr, "setsockopt()\n");
    ::close(fd);
    return -1;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(settings.bindPort);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!settings.bindAddress.empty()) (void)ovex_parse_address(settings.bindAddress, &local.sin_addr.s_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    fprintf(stderr, "bind()\n");
    ::close(fd);
    return -1;
  }
  // Reads the bound address back, because with bind port 0 the kernel chooses the port and
  // localPort must hold the real one.
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    ::close(fd);
    return -1;
  }
  readEvent = event_new(eventBase, fd, EV_READ | EV_PERSIST, onUdpRead, this);
  if (!readEvent || event_add(readEvent, nullptr) != 0) {
    if (readEvent) event_free(readEvent);
    // Cleared so that the destructor does not free the event a second time.
    readEvent = nullptr;
    ::close(fd);
    return -1;
  }
  socketFd = fd;
  localPort = ntohs(local.sin_port);
  if (!settings.bindAddress.empty() && local.sin_addr.s_addr != htonl(INADDR_ANY)) {
    localAddress = ovex_address_text(local.sin_addr.s_addr);
  } else {
    // The loopback text stays in place if the lookup writes nothing, as its result is not checked.
    char text[64] = "127.0.0.1";
    (void)get_local_ip(text);
    localAddress = text;
  }
  return 0;
}

void OvexTrackerClient::startPartnerLookup() {
  const std::string& name = settings.partnerHost;
  if (name.empty() || !loop) return;
  // Under the loopback-only policy no name query may leave the machine.
  if (!host_lookup_allowed(loop, name)) {
    engine_log("ovex: partner host lookup refused by the network policy");
    return;
  }
  evutil_addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  evdns_getaddrinfo_request* pending = host_lookup(loop, name, &hints, onPartnerResolved, this);
  // A literal answers before host_lookup returns, which then gives null.
  partnerRequest = pending;
}

void OvexTrackerClient::onPartnerResolved(int result, addrinfo* addresses, void* argument) {
  // Cancellation comes from the destructor, so the client behind argument must not be used; only
  // the result list is released.
  if (result == EVUTIL_EAI_CANCEL) {
    if (addresses) evutil_freeaddrinfo(addresses);
    return;
  }
  auto* self = static_cast<OvexTrackerClient*>(argument);
  // The request is finished, and the destructor must not cancel it.
  self->partnerRequest = nullptr;
  // Only the first entry is considered. If it is not IPv4, or the lookup failed, server B keeps
  // its present address; its port stays the same in either case.
  if (result == 0 && addresses && addresses->ai_family == AF_INET && addresses->ai_addr) {
    const auto* address = reinterpret_cast<const sockaddr_in*>(addresses->ai_addr);
    self->serverBHost = ovex_address_text(address->sin_addr.s_addr);
  }
  if (addresses) evutil_freeaddrinfo(addresses);
}

// Does not wait for an answer: the id returned is the one held now, and a reply to these requests
// can show up only in a later call. Each call before login sends both requests again.
OvexSessionId OvexTrackerClient::getSessionId() {
  if (!loggedIn) {
    sendOpcode1();
    sendOpcode72();
  }
  return sessionId;
}

OvexLocalEndpoint OvexTrackerClient::getLocalEndpoint() const {
  OvexLocalEndpoint endpoint;
  (void)ovex_parse_address(localAddress, &endpoint.address);
  // The port is in host byte order, while the address is in network order, as ovex_parse_address
  // writes it for sockaddr_in.
  endpoint.port = localPort;
  return endpoint;
}

void OvexTrackerClient::sendTo(const uint8_t* data, size_t length, const std::string& host, uint16_t port) {
  if (socketFd < 0 || !data) return;
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(port);
  // Text that does not parse is dropped silently; no name lookup happens on the send path.
  if (!ovex_parse_address(host, &destination.sin_addr.s_addr)) return;
  (void)policy_sendto(socketFd, data, length, 0, reinterpret_cast<const sockaddr*>(&destination), sizeof destination,
                      "ovex");
}

void OvexTrackerClient::sendMessage(const std::vector<uint8_t>& opcodeAndBody, const std::string& host, uint16_t port) {
  if (socketFd < 0 || opcodeAndBody.empty()) return;
  std::vector<uint8_t> packet = ovex_encode_packet(settings.tables, opcodeAndBody.data(), opcodeAndBody.size());
  sendTo(packet.data(), packet.size(), host, port);
}

void OvexTrackerClient::sendToServerA(const std::vector<uint8_t>& opcodeAndBody) {
  // Reads the address at call time, so messages after a server move go to the new place.
  sendMessage(opcodeAndBody, serverAHost, serverAPort);
}

void OvexTrackerClient::sendOpcode1() { sendMessage(ovex_build_session_request(), serverBHost, serverBPort); }
void OvexTrackerClient::sendOpcode72() { sendMessage(ovex_build_session_detail(), serverBHost, serverBPort); }
// Uses the stored id rather than getSessionId(), so a login sent early does not set off another
// session request.
void OvexTrackerClient::sendOpcode76() { sendToServerA(ovex_build_login(sessionId, getLocalEndpoint())); }
void OvexTrackerClient::sendOpcode18() { sendToServerA(ovex_build_status(sessionId)); }
void OvexTrackerClient::sendOpcode80() { sendToServerA(ovex_build_address(sessionId, getLocalEndpoint())); }
void OvexTrackerClient::sendOpcode102(const OvexFileId& file, uint64_t fileSize) {
  sendToServerA(ovex_build_file_size(sessionId, file, fileSize));
}

int OvexTrackerClient::registerConnection(const OvexPeerKey& key, OvexPeerHandler* handler) {
  if (!handler) return -1;
  // emplace leaves an existing entry alone. Registering the same handler twice succeeds, while a
  // different handler gets -1 and the first one stays.
  auto inserted = connections.emplace(key, handler);
  return inserted.second || inserted.first->second == handler ? 0 : -1;
}

void OvexTrackerClient::unregisterConnection(const OvexPeerKey& key, const OvexPeerHandler* handler) {
  auto it = connections.find(key);
  // The map holds plain pointers, so a handler must be unregistered before it is destroyed;
  // otherwise the next matching message would call into freed memory.
  if (it != connections.end() && it->second == handler) connections.erase(it);
}

std::unique_ptr<OvexTimer> OvexTrackerClient::makeTimer(const char* purpose, std::function<void()> onExpiry) {
  // The purpose text reaches only an installed factory. The default timer runs on base, which is
  // null until start() sets it.
  if (timerFactory) return timerFactory(purpose, std::move(onExpiry));
  return makeEventOvexTimer(base, std::move(onExpiry));
}

void OvexTrackerClient::onUdpRead(int socket, short, void* argument) {
  auto* self = static_cast<OvexTrackerClient*>(argument);
  uint8_t buffer[kReceiveBytes];
  for (int i = 0; i < kDatagramsPerWakeup; ++i) {
    sockaddr_in sender{};
    socklen_t senderLength = sizeof sender;
    // A datagram longer than 4095 bytes is cut, and the kernel discards the remainder instead of
    // returning it on the next read.
    ssize_t got = recvfrom(socket, buffer, kMaxReceiveBytes, 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (got < 0) {
      // EAGAIN is the normal end of the loop, when the socket is drained. After EINTR the pending
      // data simply wakes the event again.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) fprintf(stderr, "recvfrom()\n");
      return;
    }
    // Zero bytes is a valid empty UDP datagram, not an end of stream, so reading goes on. It is
    // not counted as received.
    if (got == 0 || sender.sin_family != AF_INET) continue;
    // An exception must not unwind through libevent's C frames. Catching it inside the loop also
    // lets the remaining datagrams be read.
    try {
      self->handleDatagram(buffer, static_cast<size_t>(got), sender);
    } catch (const std::exception& error) {
      engine_logf("ovex: datagram handling failed: %s", error.what());
    }
  }
}

bool OvexTrackerClient::fromServer(const std::string& host, uint16_t port) const {
  // Host and port must match as a pair: with A on port 8003 and B on 8000 at one address, a
  // message from port 8001 there is foreign.
  return (host == serverAHost && port == serverAPort) || (host == serverBHost && port == serverBPort);
}

// Does the counting for its callers, as unrouted or handled, so they must not count the message
// again.
OvexPeerHandler* OvexTrackerClient::find(const OvexFileId& file, const std::string& host, uint16_t port) {
  OvexPeerKey key{file, host, port};
  auto it = connections.find(key);
  if (it == connections.end() || !it->second) {
    counters.unrouted += 1;
    return nullptr;
  }
  counters.handled += 1;
  return it->second;
}

void OvexTrackerClient::handleDatagram(uint8_t* data, size_t length, const sockaddr_in& sender) {
  // Unless an exception cuts handling short, each datagram raises received and exactly one other
  // counter, so the others add up to received.
  counters.received += 1;
  OvexDecodedPacket packet;
  if (ovex_decode_packet(settings.tables, data, length, &packet) != 0) {
    counters.undecodable += 1;
    return;
  }
  std::string host = ovex_address_text(sender.sin_addr.s_addr);
  uint16_t port = ntohs(sender.sin_port);
  switch (packet.message[0]) {
    case kOvexClassControl:
      handleControl(packet.message, packet.length, host, port);
      break;
    case kOvexClassData:
      handleData(packet.message, packet.length, host, port);
      break;
    default:
      counters.malformed += 1;
      break;
  }
}

void OvexTrackerClient::handleControl(const uint8_t* message, size_t length, const std::string& host, uint16_t port) {
  uint8_t opcode = 0;
  if (ovex_read_opcode(message, length, &opcode) != 0) {
    counters.malformed += 1;
    return;
  }
  bool serverMessage = opcode == OVEX_OPCODE_LOGIN_REPLY || opcode == OVEX_OPCODE_SERVER_MOVE ||
                       opcode == OVEX_OPCODE_PEER_LIST;
  // Checked before the body is read, so a stranger's login reply cannot overwrite the session id,
  // nor its server move redirect server A.
  if (serverMessage && !fromServer(host, port)) {
    counters.foreign += 1;
    return;
  }
  // In this switch, break means the body could not be read and leads to the malformed count at the
  // end; cases that dealt with their message return.
  switch (opcode) {
    case OVEX_OPCODE_LOGIN_REPLY: {
      if (ovex_read_login_reply(message, length, &sessionId) != 0) break;
      loggedIn = true;
      counters.handled += 1;
      return;
    }
    case OVEX_OPCODE_SERVER_MOVE: {
      uint32_t address = 0;
      uint16_t movedPort = 0;
      if (ovex_read_server_move(message, length, &address, &movedPort) != 0) break;
      // From here on fromServer() expects server A at the new address and port. Nothing is sent to
      // the new server at this point.
      serverAHost = ovex_address_text(address);
      serverAPort = movedPort;
      counters.handled += 1;
      return;
    }
    case OVEX_OPCODE_PEER_LIST: {
      OvexFileId file{};
      std::vector<OvexPeerAddress> peers;
      if (ovex_read_peer_list(message, length, &file, &peers) != 0) break;
      // The sender here is a server, not the peer of a connection, so the fixed query key is used
      // instead of its address.
      if (OvexPeerHandler* handler = find(file, kOvexQueryHost, 0)) handler->onPeerList(peers);
      return;
    }
    case OVEX_OPCODE_PEER_WELCOME:
    case OVEX_OPCODE_PEER_INFO:
    case OVEX_OPCODE_PEER_INFO_ALT: {
      OvexFileId file{};
      if (ovex_read_file_id(message, length, &file) != 0) break;
      OvexPeerHandler* handler = find(file, host, port);
      if (!handler) return;
      if (opcode == OVEX_OPCODE_PEER_WELCOME)
        handler->onOpcode15();
      else
        handler->onOpcode48();
      return;
    }
    case OVEX_OPCODE_RANGES: {
      OvexRangeList list;
      if (ovex_read_ranges(message, length, &list) != 0) break;
      // An empty list is no answer: the connection's answer timer keeps running.
      if (list.pairCount == 0) {
        counters.ignored += 1;
        return;
      }
      if (OvexPeerHandler* handler = find(list.file, host, port)) handler->onPeerRanges(list.ranges);
      return;
    }
    default:
      // An unknown opcode is well formed but unread, so it does not count as malformed.
      counters.ignored += 1;
      return;
  }
  counters.malformed += 1;
}

void OvexTrackerClient::handleData(const uint8_t* message, size_t length, const std::string& host, uint16_t port) {
  OvexDataBlock block;
  if (ovex_read_data(message, length, &block) != 0) {
    counters.malformed += 1;
    return;
  }
  // No server check applies to data: the sender qualifies by being registered for this very file,
  // address and port, and a block matching no connection is dropped as unrouted.
  if (OvexPeerHandler* handler = find(block.file, host, port)) handler->onPieceData(block);
}

}  // namespace nimbrel
