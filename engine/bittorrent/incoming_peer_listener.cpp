/*
 * Turns raw incoming TCP connections into torrent peers. start() opens the listeners, and onAccept
 * then gives each socket it keeps a Handshake record with a read event and a deadline timer. Bytes
 * collect in that record until readHandshake can match the info-hash and pass the descriptor to a
 * torrent task. A record is deleted only in finish(), which also gives back the pending counts
 * taken in onAccept. The record's event callbacks carry its cell, not its address, so they can
 * check that it is still registered.
 */
#include "engine/bittorrent/incoming_peer_listener.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/bittorrent/peer_wire.h"
#include "engine/bittorrent/torrent_download_task.h"
#include "engine/bittorrent/torrent_registry.h"
#include "engine/common/engine_config.h"
#include "engine/common/engine_log.h"
#include "engine/common/net_helpers.h"
#include "engine/download/download_local_server.h"
#include "engine/download/engine_manager.h"
#include "platform/net_policy.h"

namespace nimbrel {

// State of one accepted socket from onAccept until finish() deletes it. It owns both events, but
// the descriptor only until the hand-over: finish() closes it or leaves it open for the torrent
// task.
struct IncomingPeerListener::Handshake {
  IncomingPeerListener* owner = nullptr;
  int fd = -1;
  event* readable = nullptr;
  // Registration with the loop server; fromCell() goes through it to reach this record.
  HandleCell* cell = nullptr;
  event* deadline = nullptr;  // the whole handshake's time, from the accept
  uint8_t bytes[kHandshakeLength] = {};
  int received = 0;
  sockaddr_storage address{};
  socklen_t addressLength = 0;
  std::string host;  // the address as text, "" when unknown
};

namespace {

DownloadLocalServer* loopServer() { return EngineManager::getInstance()->getLocalServer(); }

// Returns null when the socket cannot be bound. port 0 lets the system choose, and boundPort()
// then tells which port it was.
evconnlistener* openListener(IncomingPeerListener* self, int family, int port, evconnlistener_cb accept) {
  sockaddr_storage address{};
  socklen_t length;
  unsigned flags = LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_EXEC;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    v4->sin_addr.s_addr = htonl(loopback_only() ? INADDR_LOOPBACK : INADDR_ANY);
    length = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    v6->sin6_addr = loopback_only() ? in6addr_loopback : in6addr_any;
    length = sizeof(sockaddr_in6);
    // Without this the IPv6 socket could claim IPv4 as well, and the two listeners could not share
    // one port number.
    flags |= LEV_OPT_BIND_IPV6ONLY;
  }
  evconnlistener* listener = evconnlistener_new_bind(loopServer()->getEventBase(), accept, self, flags, -1,
                                                     reinterpret_cast<sockaddr*>(&address), static_cast<int>(length));
  // errno is examined directly after the failed bind, before another call can overwrite it.
  if (!listener && suggests_address_change(errno)) mark_local_addresses_stale();
  if (listener) {
    // Accepted sockets inherit keep-alive from the listening socket, so it is set once here.
    int on = 1;
    (void)setsockopt(evconnlistener_get_fd(listener), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  }
  return listener;
}

// Yields "" for a missing address, another family or a length too short for its family. Such peers
// all share the "" entry in pendingPerAddress and so one per-address limit.
std::string hostOf(const sockaddr* address, int length) {
  char text[INET6_ADDRSTRLEN] = "";
  if (!address) return "";
  if (address->sa_family == AF_INET && length >= static_cast<int>(sizeof(sockaddr_in)))
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  else if (address->sa_family == AF_INET6 && length >= static_cast<int>(sizeof(sockaddr_in6)))
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  return text;
}

int boundPort(evconnlistener* listener) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(evconnlistener_get_fd(listener), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

}  // namespace

IncomingPeerListener* IncomingPeerListener::getInstance() {
  // Never destroyed: its listeners live until the process ends.
  static IncomingPeerListener* listener = new IncomingPeerListener();
  return listener;
}

int IncomingPeerListener::start() {
  // One open listener is enough to return here, so a repeated call neither opens a second pair nor
  // replaces the pointers.
  if (listener4 || listener6) return 0;
  int wanted = EngineConfig::getInstance()->btListenPort;
  // A configured port of 0 has already asked for any free port, so a second try is made only for a
  // fixed one.
  if (!openOn(wanted) && wanted != 0) {
    // Another program holds the port: any free one serves, and the announces say which.
    if (openOn(0)) engine_logf("incoming peers: port %d is taken; listening on port %d instead", wanted, port);
  }
  if (!listener4 && !listener6) {
    engine_logf("incoming peers: cannot listen on port %d", wanted);
    return -1;
  }
  if (listener4) evconnlistener_set_error_cb(listener4, onAcceptError);
  if (listener6) evconnlistener_set_error_cb(listener6, onAcceptError);
  return listener4 && listener6 ? 0 : 1;
}

// IPv4 goes first and settles the number, and IPv6 follows on the same one. With wanted 0, if IPv4
// is given 50000, IPv6 is tried on 50000 too. A failure on IPv6 alone still counts as success.
bool IncomingPeerListener::openOn(int wanted) {
  listener4 = openListener(this, AF_INET, wanted, onAccept);
  // With wanted 0 and no IPv4 listener, chosen stays 0 and IPv6 is not tried, since there is no
  // common port to use.
  int chosen = listener4 ? boundPort(listener4) : wanted;
  if (chosen > 0) listener6 = openListener(this, AF_INET6, chosen, onAccept);
  if (!listener4 && !listener6) return false;
  if (!listener4 && wanted != 0) {
    // The IPv4 port is held by another program: both move to a free port together.
    evconnlistener_free(listener6);
    listener6 = nullptr;
    return false;
  }
  port = listener4 ? boundPort(listener4) : boundPort(listener6);
  return true;
}

int IncomingPeerListener::pendingHandshakesFrom(const std::string& host) const {
  auto found = pendingPerAddress.find(host);
  return found == pendingPerAddress.end() ? 0 : found->second;
}

// Null pointers and port 0 let start() open a new pair later. The pending counts stay as they are,
// because handshakes under way still reach finish(), which lowers them.
void IncomingPeerListener::stop() {
  if (listener4) evconnlistener_free(listener4);
  if (listener6) evconnlistener_free(listener6);
  // The timer goes with the listeners, so a pause begun by onAcceptError does not fire after they
  // are freed.
  if (resumeTimer) event_free(resumeTimer);
  listener4 = listener6 = nullptr;
  resumeTimer = nullptr;
  port = 0;
}

void IncomingPeerListener::onAcceptError(evconnlistener*, void* argument) {
  // Out of descriptors, most likely: stop accepting for a second instead of spinning.
  auto* self = static_cast<IncomingPeerListener*>(argument);
  engine_logf("incoming peers: accept failed: %s", strerror(errno));
  if (self->listener4) evconnlistener_disable(self->listener4);
  if (self->listener6) evconnlistener_disable(self->listener6);
  // Created at the first failure and reused afterwards; adding it again while it is pending just
  // restarts the second.
  if (!self->resumeTimer) self->resumeTimer = evtimer_new(loopServer()->getEventBase(), onResume, self);
  timeval second{1, 0};
  if (self->resumeTimer) evtimer_add(self->resumeTimer, &second);
}

void IncomingPeerListener::onResume(int, short, void* argument) {
  auto* self = static_cast<IncomingPeerListener*>(argument);
  if (self->listener4) evconnlistener_enable(self->listener4);
  if (self->listener6) evconnlistener_enable(self->listener6);
}

void IncomingPeerListener::onAccept(evconnlistener*, int socket, sockaddr* address, int length, void* argument) {
  auto* self = static_cast<IncomingPeerListener*>(argument);
  std::string host = hostOf(address, length);
  // Both limits are tested before anything is allocated or counted, so a refused socket needs no
  // finish(). With 8 handshakes pending from one host, its ninth socket is closed at once.
  if (self->pending >= kMaxPendingHandshakes || self->pendingHandshakesFrom(host) >= kMaxPendingHandshakesPerAddress) {
    ::close(socket);
    return;
  }
  int on = 1;
  (void)setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  auto* handshake = new Handshake();
  handshake->owner = self;
  handshake->fd = socket;
  handshake->host = host;
  // The address is copied because libevent's pointer is good only during this callback. If it does
  // not fit, addressLength stays 0 and readHandshake passes a null address on.
  if (address && length > 0 && static_cast<size_t>(length) <= sizeof handshake->address) {
    memcpy(&handshake->address, address, static_cast<size_t>(length));
    handshake->addressLength = static_cast<socklen_t>(length);
  }
  handshake->cell = loopServer()->addHandle(handshake);
  // Persistent, because a handshake may arrive in pieces and the event must fire again for the
  // rest.
  handshake->readable =
      event_new(loopServer()->getEventBase(), socket, EV_READ | EV_PERSIST, onHandshakeReadable, handshake->cell);
  handshake->deadline = evtimer_new(loopServer()->getEventBase(), onHandshakeDeadline, handshake->cell);
  // Counted before the events are checked, so that the failure path below can use finish(), which
  // always subtracts one.
  self->pending += 1;
  self->pendingPerAddress[host] += 1;
  // The whole handshake is due this long after the accept, however it trickles in.
  timeval timeout{self->handshakeTimeoutMs / 1000, (self->handshakeTimeoutMs % 1000) * 1000};
  if (!handshake->readable || !handshake->deadline || event_add(handshake->readable, nullptr) != 0 ||
      evtimer_add(handshake->deadline, &timeout) != 0)
    self->finish(handshake, true);
}

void IncomingPeerListener::onHandshakeDeadline(int, short, void* cell) {
  Handshake* handshake = fromCell(cell);
  if (handshake) handshake->owner->finish(handshake, true);
}

// Null when the cell is no longer registered, which is the case once finish() has removed the
// handle; the callbacks then do nothing.
IncomingPeerListener::Handshake* IncomingPeerListener::fromCell(void* argument) {
  auto* cell = static_cast<HandleCell*>(argument);
  if (!loopServer()->hasHandle(cell)) return nullptr;
  return static_cast<Handshake*>(cell->object);
}

void IncomingPeerListener::onHandshakeReadable(int, short, void* cell) {
  Handshake* handshake = fromCell(cell);
  if (handshake) handshake->owner->readHandshake(handshake);
}

// Each call does one recv for exactly the bytes still lacking. If 40 of the 68 have arrived, it
// asks for 28 and appends them at offset 40. After any finish() the record is gone, so each such
// path returns without touching it again.
void IncomingPeerListener::readHandshake(Handshake* handshake) {
  // Only the handshake is read here: what follows stays in the socket for the
  // connection that takes it over.
  ssize_t got = ::recv(handshake->fd, handshake->bytes + handshake->received,
                       static_cast<size_t>(kHandshakeLength - handshake->received), 0);
  // Nothing to read yet, or an interrupted call: the persistent event will call again, and the
  // deadline still limits the wait.
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (got <= 0) {
    finish(handshake, true);  // end of stream or an error before the handshake was whole
    return;
  }
  handshake->received += static_cast<int>(got);
  if (handshake->received < kHandshakeLength) return;
  if (!has_protocol_name(handshake->bytes)) {
    finish(handshake, true);
    return;
  }
  TorrentDownloadTask* task =
      TorrentRegistry::getInstance()->findTorrentByInfoHash(handshake->bytes + kHandshakeInfoHashOffset);
  if (!task) {
    finish(handshake, true);  // no running torrent has this info-hash: closed without a word
    return;
  }
  // Copied out first because finish() deletes the record these values live in.
  int fd = handshake->fd;
  uint8_t bytes[kHandshakeLength];
  memcpy(bytes, handshake->bytes, sizeof bytes);
  sockaddr_storage address = handshake->address;
  socklen_t addressLength = handshake->addressLength;
  // Finishing before the hand-over removes this listener's read event, so it no longer watches the
  // descriptor when the task receives it.
  finish(handshake, false);
  (void)task->acceptIncoming(fd, addressLength ? reinterpret_cast<sockaddr*>(&address) : nullptr, addressLength,
                             bytes);
}

// Deletes the record, so callers must not use it afterwards. Either event may be null when its
// creation failed in onAccept.
void IncomingPeerListener::finish(Handshake* handshake, bool closeSocket) {
  loopServer()->removeHandle(handshake);
  if (handshake->readable) event_free(handshake->readable);
  if (handshake->deadline) event_free(handshake->deadline);
  // Closed only after the read event is freed, since libevent must not keep watching a descriptor
  // number the system may reuse.
  if (closeSocket) ::close(handshake->fd);
  pending -= 1;
  auto count = pendingPerAddress.find(handshake->host);
  // Entries are erased at zero, so the map holds only hosts with a handshake pending and does not
  // grow with every address seen.
  if (count != pendingPerAddress.end() && --count->second <= 0) pendingPerAddress.erase(count);
  delete handshake;
}

}  // namespace nimbrel
