/*
 * Restricts outgoing connects and datagrams to loopback addresses while a process-wide switch is
 * on. The connect, sendto and bufferevent wrappers first ask destination_allowed, which reads the
 * switch and then judges the address, and they reach the real call only on a yes. Code whose
 * library opens its own sockets can ask destination_allowed directly. The switch is taken from the
 * environment at the first question, unless it was set explicitly before.
 */
#include "platform/net_policy.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <event2/bufferevent.h>
#include <netinet/in.h>

namespace nimbrel {
namespace {

std::atomic<int>& loopbackSwitch() {
  // -1: not read yet; 0 off; 1 on.
  static std::atomic<int> value{-1};
  return value;
}

void describe(const sockaddr* address, char* out, size_t size) {
  if (address->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(address);
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    snprintf(out, size, "%s:%u", text, ntohs(in->sin_port));
  } else if (address->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    char text[INET6_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    snprintf(out, size, "[%s]:%u", text, ntohs(in6->sin6_port));
  } else {
    snprintf(out, size, "(address family %d)", address->sa_family);
  }
}

}  // namespace

bool loopback_only() {
  int value = loopbackSwitch().load(std::memory_order_relaxed);
  if (value < 0) {
    const char* env = getenv("NIMBREL_LOOPBACK_ONLY");
    // Unset, empty and "0" mean off; other text turns the mode on, even "false".
    value = (env && *env && strcmp(env, "0") != 0) ? 1 : 0;
    int expected = -1;
    // Stores the environment's answer only while the switch is still -1. If set_loopback_only ran
    // in between, its value stays, and the reload below returns that one.
    loopbackSwitch().compare_exchange_strong(expected, value);
    value = loopbackSwitch().load();
  }
  return value == 1;
}

void set_loopback_only(bool on) { loopbackSwitch().store(on ? 1 : 0); }

bool is_loopback_address(const sockaddr* address, socklen_t length) {
  if (!address) return false;
  // A length too short for its family falls through to false, so the address is refused rather
  // than read past its end.
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return in6->sin6_addr.s6_addr[12] == 127;
    return false;
  }
  return false;
}

int destination_allowed(const sockaddr* address, socklen_t length, const char* purpose) {
  // With the switch off even a null address passes, leaving the judgement to the system call; with
  // it on, null is refused.
  if (!loopback_only()) return 1;
  if (is_loopback_address(address, length)) return 1;
  char text[96] = "(none)";
  if (address) describe(address, text, sizeof text);
  fprintf(stderr, "nimbrel: loopback-only mode refused %s to %s\n", purpose ? purpose : "a connection",
          text);
  return 0;
}

int policy_connect(int fd, const sockaddr* address, socklen_t length, const char* purpose) {
  if (!destination_allowed(address, length, purpose)) {
    // Set after the check, whose message output may change errno, so callers see an ordinary
    // failed connect.
    errno = EACCES;
    return -1;
  }
  return ::connect(fd, address, length);
}

ssize_t policy_sendto(int fd, const void* data, size_t size, int flags, const sockaddr* address,
                      socklen_t length, const char* purpose) {
  if (!destination_allowed(address, length, purpose)) {
    errno = EACCES;
    return -1;
  }
  return ::sendto(fd, data, size, flags, address, length);
}

int policy_bufferevent_connect(bufferevent* event, const sockaddr* address, socklen_t length,
                               const char* purpose) {
  // A refusal returns before libevent is involved, so no event callback follows and errno is not
  // set; the caller must act on the -1.
  if (!destination_allowed(address, length, purpose)) return -1;
  return bufferevent_socket_connect(event, const_cast<sockaddr*>(address), static_cast<int>(length));
}

}  // namespace nimbrel
