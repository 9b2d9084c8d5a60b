// Set-up of the local HTTP server on the engine loop: bound to 127.0.0.1 only, on
// the configured port (41506 by default) or, when it is taken, on one of up to 20
// random ports from 1025 to 33792.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <event2/http.h>
#include <event2/util.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "engine/common/engine_config.h"
#include "engine/common/engine_log.h"
#include "engine/download/download_local_server.h"
#include "engine/download/local_http_handlers.h"

namespace nimbrel {
namespace {

constexpr int kDefaultPort = 41506;
constexpr int kRandomPortAttempts = 20;

// Prints the bound address on standard output; -1 when it cannot be read.
int display_listen_sock(evhttp_bound_socket* handle) {
  evutil_socket_t fd = evhttp_bound_socket_get_fd(handle);
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    perror("getsockname() failed");
    return -1;
  }
  char text[128];
  const void* raw;
  int port;
  if (address.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    raw = &v4->sin_addr;
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    raw = &v6->sin6_addr;
    port = ntohs(v6->sin6_port);
  } else {
    fprintf(stderr, "Weird address family %d\n", address.ss_family);
    return -1;
  }
  if (!evutil_inet_ntop(address.ss_family, raw, text, sizeof text)) {
    fprintf(stderr, "evutil_inet_ntop failed\n");
    return -1;
  }
  printf("Listening on %s:%d\n", text, port);
  fflush(stdout);
  return 0;
}

// Binds a listening socket of http to 127.0.0.1:port, the address given as
// numbers so that no name lookup (hosts file, resolver configuration, interface
// list) is asked for; null when the port cannot be had.
evhttp_bound_socket* bindLoopback(evhttp* http, int port) {
  evutil_socket_t fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (evutil_make_listen_socket_reuseable(fd) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
    evutil_closesocket(fd);
    return nullptr;
  }
  // Owns fd from here on.
  evhttp_bound_socket* handle = evhttp_accept_socket_with_handle(http, fd);
  if (!handle) evutil_closesocket(fd);
  return handle;
}

}  // namespace

bool DownloadLocalServer::setupHttpServer() {
  http = evhttp_new(base);
  if (!http) return false;
  // Random ports from a generator of the server's own (the process's rand() is
  // left alone).
  std::minstd_rand random(static_cast<unsigned>(time(nullptr)));
  int port = EngineConfig::getInstance()->localServerPort;
  if (port <= 0 || port > 65535) port = kDefaultPort;
  evhttp_bound_socket* handle = nullptr;
  for (int attempt = 0; attempt <= kRandomPortAttempts; ++attempt) {
    engine_log("evhttp_bind_socket_with_handle!!");
    handle = bindLoopback(http, port);
    if (handle) break;
    port = static_cast<int>(random() & 0x7FFF) % 64510 + 1025;
  }
  if (!handle) {
    engine_log("[UPLOAD]retry bind socket failed and break!!");
  } else {
    httpPort.store(port);
    if (display_listen_sock(handle) != 0) engine_log("[UPLOAD]display_listen_sock return ERROR!!");
  }
  timeval timeout = LocalHttpHandlers::waitTime(LocalHttpHandlers::kTimeoutSeconds);
  evhttp_set_timeout_tv(http, &timeout);
  evhttp_set_allowed_methods(http, EVHTTP_REQ_GET | EVHTTP_REQ_HEAD);
  httpHandlers = new LocalHttpHandlers(this, base);
  httpHandlers->registerOn(http, handle);
  return true;
}

}  // namespace nimbrel
