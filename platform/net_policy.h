#pragma once
// Where the engine may send. Every outgoing connect and datagram of the engine
// passes through these functions. With the loopback-only switch on (environment
// NIMBREL_LOOPBACK_ONLY=1, or set_loopback_only(true)) any destination outside
// 127.0.0.0/8 and ::1 is refused and logged to standard error.
#include <sys/socket.h>
#include <sys/types.h>

struct bufferevent;

namespace nimbrel {

// True when only loopback destinations are allowed. Read from the environment once.
bool loopback_only();
// Overrides the environment, for tests and the desktop's developer switch.
void set_loopback_only(bool on);

// True for 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8.
bool is_loopback_address(const sockaddr* address, socklen_t length);

// 1 when the destination may be contacted, 0 when the policy refuses it (logged
// with `purpose`, e.g. "http source", so the refusal says who asked).
int destination_allowed(const sockaddr* address, socklen_t length, const char* purpose);

// connect(2) after the policy check; refused destinations give -1 with errno EACCES.
int policy_connect(int fd, const sockaddr* address, socklen_t length, const char* purpose);

// sendto(2) after the policy check; refused destinations give -1 with errno EACCES.
ssize_t policy_sendto(int fd, const void* data, size_t size, int flags,
                      const sockaddr* address, socklen_t length, const char* purpose);

// bufferevent_socket_connect after the policy check; -1 when refused.
int policy_bufferevent_connect(bufferevent* event, const sockaddr* address, socklen_t length,
                               const char* purpose);

}  // namespace nimbrel
