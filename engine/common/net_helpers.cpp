/*
 * Finds out which addresses this machine has, and converts addresses, URL text and integers for
 * network use. The local IPv4 and global IPv6 lookups each choose between walking the interface
 * list and asking the kernel for a source address through a connected UDP socket, depending on
 * whether a probe address is configured. Two caches limit repeated work: GlobalIpv6Cache has no
 * lock and belongs to one thread, while the interface address cache is guarded by a mutex and can
 * be marked stale from elsewhere. The evbuffer functions at the end keep no state.
 */
#include "engine/common/net_helpers.h"

#include <arpa/inet.h>
#include <endian.h>
#include <event2/buffer.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "engine/common/engine_clock.h"
#include "engine/common/engine_config.h"
#include "platform/net_policy.h"

namespace nimbrel {
namespace {

constexpr uint16_t kIpv4ProbePort = 9;
constexpr uint16_t kIpv6ProbePort = 6969;

// Reads "[sign] digits" the way formatted stream input does; false when the
// text does not start with a number.
bool readDecimal(const std::string& text, long& value) {
  std::istringstream stream(text);
  // Extraction skips leading white space and stops at the first character that cannot belong to
  // the number, so "10/8" gives 10. A number too large for long sets the fail bit and counts as
  // unreadable.
  stream >> value;
  return !stream.fail();
}

// Local address of a UDP socket connected towards probe:port (no datagram is
// sent). Returns 0, or 1 after printing the failing step.
int probeLocalIpv4(const std::string& probe, char* text) {
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(kIpv4ProbePort);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fputs("Could not socket\n", stderr);
    return 1;
  }
  // Connecting a UDP socket makes the kernel choose a route and fix the source address, which
  // getsockname reads below. Probe text that is not an IPv4 address takes the same exit as a
  // refused connect.
  if (inet_pton(AF_INET, probe.c_str(), &destination.sin_addr) != 1 ||
      policy_connect(fd, reinterpret_cast<sockaddr*>(&destination), sizeof destination, "local address probe") != 0) {
    close(fd);
    fputs("Could not connect\n", stderr);
    return 1;
  }
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    close(fd);
    fputs("Could not getsockname\n", stderr);
    return 1;
  }
  close(fd);
  // 22 is the size of the buffer in get_local_ip; dotted text needs at most 16 bytes with its NUL.
  if (!inet_ntop(AF_INET, &local.sin_addr, text, 22)) {
    fputs("Could not inet_ntop\n", stderr);
    return 1;
  }
  return 0;
}

// Address of the default route's interface, from the interface list.
int interfaceLocalIpv4(char* text) {
  // When the file cannot be opened the table text stays empty, no interface is found, and the
  // function fails just as it does without a default route.
  std::ifstream routes("/proc/net/route");
  std::stringstream table;
  table << routes.rdbuf();
  std::string interface = default_route_interface(table.str());
  if (interface.empty()) {
    fputs("Could not connect\n", stderr);  // no route out of this machine
    return 1;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    fputs("Could not getifaddrs\n", stderr);
    return 1;
  }
  int result = 1;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read. The first IPv4 entry that matches ends the loop; further addresses of the
    // same interface are not considered.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !(entry->ifa_flags & IFF_UP) ||
        interface != entry->ifa_name)
      continue;
    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, 22)) result = 0;
    break;
  }
  freeifaddrs(list);
  if (result != 0) fputs("Could not getsockname\n", stderr);  // the route's interface has no IPv4 address
  return result;
}

}  // namespace

bool probe_global_ipv6(uint8_t* address) {
  const std::string& probe = EngineConfig::getInstance()->ipv6ProbeAddress;
  if (probe.empty()) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
      // Loopback is skipped here, and the global test below also drops link-local addresses, which
      // nearly every IPv6 interface has.
      if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET6 || !(entry->ifa_flags & IFF_UP) ||
          (entry->ifa_flags & IFF_LOOPBACK))
        continue;
      const uint8_t* bytes = reinterpret_cast<sockaddr_in6*>(entry->ifa_addr)->sin6_addr.s6_addr;
      if (is_global_ipv6(bytes)) {
        memcpy(address, bytes, 16);
        found = true;
      }
    }
    freeifaddrs(list);
    return found;
  }
  sockaddr_in6 destination{};
  destination.sin6_family = AF_INET6;
  destination.sin6_port = htons(kIpv6ProbePort);
  if (inet_pton(AF_INET6, probe.c_str(), &destination.sin6_addr) != 1) return false;
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 local{};
  socklen_t length = sizeof local;
  // getsockname runs only after a successful connect, since before that the socket has no chosen
  // source address. The socket is closed on both outcomes, and address is written only once the
  // result has passed the global test.
  bool ok = policy_connect(fd, reinterpret_cast<sockaddr*>(&destination), sizeof destination, "ipv6 probe") == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin6_family == AF_INET6;
  close(fd);
  if (!ok || !is_global_ipv6(local.sin6_addr.s6_addr)) return false;
  memcpy(address, local.sin6_addr.s6_addr, 16);
  return true;
}


namespace {

// The mutex guards all the other fields. readAt means something only once read is true, and stale
// asks for a reread earlier than the normal maximum age.
struct InterfaceAddressCache {
  std::mutex mutex;
  std::vector<InterfaceAddress> addresses;
  bool read = false;
  bool stale = false;
  int64_t readAt = 0;  // engine clock, microseconds
};

InterfaceAddressCache& interfaceAddressCache() {
  // Never deleted, so a thread still running while static objects are destroyed finds a valid
  // mutex.
  static InterfaceAddressCache* cache = new InterfaceAddressCache();  // used until the process ends
  return *cache;
}

// Atomic because local_address_reads loads it without taking the cache mutex.
std::atomic<uint64_t> interfaceListReads{0};

// Unlike the two lookups above, this keeps loopback addresses and those of interfaces that are
// down. A failed getifaddrs gives an empty list and still counts as a read.
std::vector<InterfaceAddress> readInterfaceAddresses() {
  interfaceListReads += 1;
  std::vector<InterfaceAddress> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr) continue;
    InterfaceAddress local;
    if (entry->ifa_addr->sa_family == AF_INET) {
      memcpy(local.bytes, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, 4);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      local.isIPv6 = true;
      memcpy(local.bytes, &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    found.push_back(local);
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

std::vector<InterfaceAddress> local_interface_addresses() {
  InterfaceAddressCache& cache = interfaceAddressCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  const int64_t now = now_us();
  const int64_t age = now - cache.readAt;
  // A clock that went back counts as an old read.
  const bool due = !cache.read || age < 0 || age >= kLocalAddressesMaxAgeUs ||
                   (cache.stale && age >= kLocalAddressesMinGapUs);
  // With stale set, a call at an age of 400,000 us still gets the cached copy and leaves the flag
  // up, so the first call from 1,000,000 us on rereads the list. Without the flag the reread waits
  // until 60,000,000 us.
  if (due) {
    cache.addresses = readInterfaceAddresses();
    cache.read = true;
    cache.stale = false;
    cache.readAt = now;
  }
  return cache.addresses;
}

// Only raises the flag and does no reading itself, so a burst of failed connects leads to one
// reread at most per gap.
void mark_local_addresses_stale() {
  InterfaceAddressCache& cache = interfaceAddressCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.stale = true;
}

bool suggests_address_change(int error) {
  return error == EADDRNOTAVAIL || error == ENETDOWN || error == ENETUNREACH;
}

uint64_t local_address_reads() { return interfaceListReads.load(); }

uint32_t ipv4_from_string(const char* text) {
  if (!text) return 0;
  const char* p = text;
  uint32_t result = 0;
  for (int part = 0; part < 4; ++part) {
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<uint32_t>(*p - '0');
      // Checking after each digit keeps value below 2560 at its highest, so a long run of digits
      // cannot wrap around into the valid range.
      if (value > 255) return 0;
      ++p;
    }
    result = result << 8 | value;
    if (part < 3) {
      if (*p != '.') return 0;
      ++p;
    }
  }
  return result;
}

std::string ipv4_to_string(uint32_t networkOrderAddress) {
  uint8_t bytes[4];
  memcpy(bytes, &networkOrderAddress, sizeof bytes);
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

bool is_private_ipv4(const std::string& text) {
  size_t firstDot = text.find('.');
  long first = 0, second = 0;
  bool haveFirst = readDecimal(text.substr(0, firstDot), first);
  bool haveSecond = false;
  if (firstDot != std::string::npos) {
    size_t secondDot = text.find('.', firstDot + 1);
    haveSecond = readDecimal(text.substr(firstDot + 1, secondDot == std::string::npos ? std::string::npos
                                                                                       : secondDot - firstDot - 1),
                             second);
  }
  if (!haveFirst) return false;
  // Decided before the second part is needed, so "10" alone is private, while "172" or "192"
  // without a readable second part is not.
  if (first == 10) return true;
  if (!haveSecond) return false;
  return (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168);
}

std::string default_route_interface(const std::string& routeTable) {
  std::istringstream lines(routeTable);
  std::string line, best;
  long bestMetric = 0;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string interface, destination, gateway, flags, mask;
    long refCount = 0, use = 0, metric = 0;
    if (!(fields >> interface >> destination >> gateway >> flags >> refCount >> use >> metric >> mask)) continue;
    bool up = strtoul(flags.c_str(), nullptr, 16) & 0x1;
    if (!up || destination != "00000000" || mask != "00000000") continue;
    // The strict comparison keeps the first of equal routes: metrics 600, 100, 100 select the
    // second line.
    if (best.empty() || metric < bestMetric) {
      best = interface;
      bestMetric = metric;
    }
  }
  return best;
}

int get_local_ip(char* out) {
  if (!out) return 1;
  char text[22] = {};
  const std::string& probe = EngineConfig::getInstance()->ipv4ProbeAddress;
  int result = probe.empty() ? interfaceLocalIpv4(text) : probeLocalIpv4(probe, text);
  if (result != 0) return 1;
  memcpy(out, text, strlen(text) + 1);
  return 0;
}

// The mask keeps the top three bits: 0x2A gives 0x20 and passes, while 0xFE, as in fe80::, gives
// 0xE0 and fails.
bool is_global_ipv6(const uint8_t* address) { return (address[0] & 0xE0) == 0x20; }

// Finding no address is cached like a found one, so null is also repeated for the full 1800
// seconds before the next probe. An empty probe function counts as no address. The pointer
// returned leads into this object, and a later probe may overwrite the bytes behind it.
const uint8_t* GlobalIpv6Cache::get(int64_t now, const Probe& probe) {
  if (!probed || probeTime < now - kIpv6ProbeCacheUs) {
    uint8_t found[16] = {};
    haveAddress = probe && probe(found);
    if (haveAddress) memcpy(address, found, sizeof address);
    probed = true;
    probeTime = now;
  }
  return haveAddress ? address : nullptr;
}

const uint8_t* get_global_ipv6() {
  static GlobalIpv6Cache cache;
  return cache.get(now_us(), probe_global_ipv6);
}

void url_escape_append(evbuffer* buffer, const char* s, int length, bool escapeSlashes) {
  if (!buffer || !s) return;
  size_t count = length < 0 ? strlen(s) : static_cast<size_t>(length);
  for (size_t i = 0; i < count; ++i) {
    // Unsigned, so that byte 0xE9 prints as %E9 and is not sign-extended to %FFFFFFE9.
    auto c = static_cast<unsigned char>(s[i]);
    // The range 0x2C to 0x2E is ",", "-" and ".". With escapeSlashes "a b/c" becomes "a%20b%2Fc";
    // "_" and "~" are escaped as well.
    bool plain = (c >= 0x2C && c <= 0x2E) || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                 (c >= 'A' && c <= 'Z') || (c == '/' && !escapeSlashes);
    if (plain)
      evbuffer_add(buffer, &c, 1);
    else
      evbuffer_add_printf(buffer, "%%%02X", c);
  }
}

// Takes over the buffer whatever the outcome, so the caller must not use it afterwards. An empty
// buffer gives an empty string, not null; length is left untouched when allocation fails.
char* buffer_take_string(evbuffer* buffer, size_t* length) {
  if (!buffer) return nullptr;
  size_t size = evbuffer_get_length(buffer);
  auto* text = static_cast<char*>(malloc(size + 1));
  if (text) {
    if (size > 0) evbuffer_copyout(buffer, text, size);
    text[size] = '\0';
    if (length) *length = size;
  }
  evbuffer_free(buffer);
  return text;
}

int buffer_append_u16_be(evbuffer* buffer, uint16_t value) {
  // After the swap the bytes lie in sending order on any host: 0x1234 is added as 12 34. The wider
  // versions below work the same way.
  uint16_t big = htobe16(value);
  return evbuffer_add(buffer, &big, sizeof big);
}

int buffer_append_u32_be(evbuffer* buffer, uint32_t value) {
  uint32_t big = htobe32(value);
  return evbuffer_add(buffer, &big, sizeof big);
}

int buffer_append_u64_be(evbuffer* buffer, uint64_t value) {
  uint64_t big = htobe64(value);
  return evbuffer_add(buffer, &big, sizeof big);
}

}  // namespace nimbrel
