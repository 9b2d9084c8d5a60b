#pragma once
// Accepts BitTorrent peers that connect to this client: a TCP listener on the IPv4
// and the IPv6 (v6-only) unspecified address, both on the configured port (or on
// loopback only, when the loopback-only switch is on); when that port is taken,
// on a free one, which the log names. Each accepted socket must send its whole
// 68-byte handshake within 10 seconds of its accept; the info-hash in it picks the
// running torrent, which takes the socket over as an incoming peer connection.
// Engine loop thread only.
#include <cstdint>
#include <map>
#include <string>

struct evconnlistener;
struct event;
struct sockaddr;

namespace nimbrel {

class IncomingPeerListener {
 public:
  static constexpr int kDefaultPort = 43342;
  static constexpr int kHandshakeTimeoutSeconds = 10;
  // Accepted sockets waiting for their handshake at most; further ones are closed.
  static constexpr int kMaxPendingHandshakes = 256;
  // The same for the sockets of one address.
  static constexpr int kMaxPendingHandshakesPerAddress = 8;

  static IncomingPeerListener* getInstance();

  // Opens the listeners on EngineConfig's btListenPort (0: a free port; a port
  // another program holds: a free one) unless one is open already. 0 when both are
  // open, 1 when only one could be opened, -1 when none could.
  int start();
  // Closes both listeners; handshakes under way go on.
  void stop();
  // The port listened on; 0 while no listener is open.
  int getListenPort() const { return port; }
  int pendingHandshakes() const { return pending; }
  // Sockets of one address (its host text) waiting for their handshake.
  int pendingHandshakesFrom(const std::string& host) const;
  // How long an accepted socket may take to send its handshake (tests shorten it).
  void setHandshakeTimeout(int milliseconds) { handshakeTimeoutMs = milliseconds; }

 private:
  struct Handshake;
  static void onAccept(evconnlistener* listener, int socket, sockaddr* address, int length, void* self);
  static void onAcceptError(evconnlistener* listener, void* self);
  static void onResume(int, short, void* self);
  static void onHandshakeReadable(int fd, short events, void* cell);
  static void onHandshakeDeadline(int, short, void* cell);
  static Handshake* fromCell(void* cell);
  // Opens both listeners on port (0: a free one); true when either opened.
  bool openOn(int port);
  // Forgets the handshake record; closeSocket: the socket is closed too.
  void finish(Handshake* handshake, bool closeSocket);
  void readHandshake(Handshake* handshake);

  evconnlistener* listener4 = nullptr;
  evconnlistener* listener6 = nullptr;
  event* resumeTimer = nullptr;
  int port = 0;
  int pending = 0;
  std::map<std::string, int> pendingPerAddress;  // by host text
  int handshakeTimeoutMs = kHandshakeTimeoutSeconds * 1000;
};

}  // namespace nimbrel
