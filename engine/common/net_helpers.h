#pragma once
// Network helpers of the engine: IPv4 text, the machine's local and global
// addresses, URL escaping into libevent buffers and big-endian appends.
//
// Address lookups never send anything. The local IPv4 address and the global
// IPv6 address come from the interface list; only when EngineConfig's
// ipv4ProbeAddress / ipv6ProbeAddress is set is a UDP socket connected towards
// it (through the network policy; no datagram is sent) to let the system pick
// the route and its source address.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct evbuffer;

namespace nimbrel {

// "a.b.c.d" as (a << 24) | (b << 16) | (c << 8) | d in host order. A part is a
// run of decimal digits or empty (0); the first three are followed by "."; the
// fourth ends at the first non-digit. 0 when a part exceeds 255, a "." is
// missing or the text ends early (indistinguishable from 0.0.0.0).
uint32_t ipv4_from_string(const char* text);
// Dotted text of an address as it lies in a socket address (network order): the
// four bytes in memory order.
std::string ipv4_to_string(uint32_t networkOrderAddress);
// True for 10.x, 172.16.x to 172.31.x and 192.168.x. The first two dot-separated
// parts are read as decimal integers the way formatted stream input reads them.
bool is_private_ipv4(const std::string& text);

// Writes the dotted text of the local IPv4 address of the default route, with its
// NUL, into out (at least 16 bytes). Returns 0; 1 on failure with out unchanged
// and a one-line reason on standard error.
int get_local_ip(char* out);
// The interface of the lowest-metric default route in the text of
// /proc/net/route; empty when there is none.
std::string default_route_interface(const std::string& routeTable);

// The machine's global unicast (2000::/3) IPv6 source address (16 bytes), or
// null. The answer is cached for kIpv6ProbeCacheUs. Engine loop thread only.
const uint8_t* get_global_ipv6();
constexpr int64_t kIpv6ProbeCacheUs = int64_t{1800} * 1000000;

// One lookup without the cache: with EngineConfig's ipv6ProbeAddress empty, the
// first global address of an interface that is up; otherwise the source address
// the system picks towards the probe address (port 6969). Fills address (16
// bytes) and returns true when that address is global unicast.
bool probe_global_ipv6(uint8_t* address);

// The cache behind get_global_ipv6, with the probe passed in (for tests).
class GlobalIpv6Cache {
 public:
  // Fills address (16 bytes); true when the machine has a global IPv6 address.
  using Probe = std::function<bool(uint8_t* address)>;
  // The cached answer while the last probe is at most kIpv6ProbeCacheUs old
  // (measured with now, microseconds); otherwise probes again first.
  const uint8_t* get(int64_t now, const Probe& probe);

 private:
  bool probed = false;
  bool haveAddress = false;
  int64_t probeTime = 0;
  uint8_t address[16] = {};
};

// True when the 16-byte address is global unicast (first byte & 0xE0 == 0x20).
bool is_global_ipv6(const uint8_t* address);

// One address of this machine's interfaces: 4 bytes (IPv4) or 16 (IPv6), network order.
struct InterfaceAddress {
  bool isIPv6 = false;
  uint8_t bytes[16] = {};
};

// The addresses of this machine's interfaces, from a cached read of the interface
// list. The list is read again when the cached one is kLocalAddressesMaxAgeUs old
// by the engine clock, or after mark_local_addresses_stale, but never twice within
// kLocalAddressesMinGapUs. Thread-safe; the copy returned is the caller's.
std::vector<InterfaceAddress> local_interface_addresses();
constexpr int64_t kLocalAddressesMaxAgeUs = int64_t{60} * 1000000;
constexpr int64_t kLocalAddressesMinGapUs = int64_t{1} * 1000000;
// A bind or connect failed in a way that suggests the machine's addresses changed
// (the source address is gone, the network is down or unreachable): the next
// local_interface_addresses reads the list again (within the gap above).
void mark_local_addresses_stale();
// True for the errno values of a bind or connect that suggest the machine's
// addresses changed.
bool suggests_address_change(int error);
// How many times the interface list was read so far (tests).
uint64_t local_address_reads();

// Appends length bytes of s (strlen when length < 0) to buffer: letters, digits,
// ",", "-", "." (and "/" unless escapeSlashes) as they are, every other byte as
// "%XX" (upper-case hex). Nothing when s or buffer is null.
void url_escape_append(evbuffer* buffer, const char* s, int length, bool escapeSlashes);
// A new NUL-terminated copy (malloc heap, caller frees) of all the buffer's bytes;
// length, when given, receives the byte count. The buffer is freed. Null when
// buffer is null or memory runs out (the buffer is freed anyway).
char* buffer_take_string(evbuffer* buffer, size_t* length);

// Append the value most significant byte first. Return 0, or -1 when the buffer
// could not grow.
int buffer_append_u16_be(evbuffer* buffer, uint16_t value);
int buffer_append_u32_be(evbuffer* buffer, uint32_t value);
int buffer_append_u64_be(evbuffer* buffer, uint64_t value);

}  // namespace nimbrel
