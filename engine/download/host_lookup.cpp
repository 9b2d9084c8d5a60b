/*
 * Answers a lookup from the cheapest source that can: numeric text is converted on the spot,
 * localhost names get a fixed address while the loopback-only switch is on, and other names go to
 * the loop's evdns base. Conversions and refusals run the callback before host_lookup returns
 * null, so the caller's state must be ready before the call.
 */
#include "engine/download/host_lookup.h"

#include <event2/dns.h>
#include <event2/util.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include "engine/common/engine_log.h"
#include "engine/download/download_local_server.h"
#include "platform/net_policy.h"

namespace nimbrel {
namespace {

// Resolves a literal (numeric) address without the resolver.
void numericLookup(const char* text, const evutil_addrinfo* hints, HostLookupCallback callback, void* argument) {
  evutil_addrinfo numericHints = *hints;
  numericHints.ai_flags |= EVUTIL_AI_NUMERICHOST;
  // Address-configuration filtering could reject a valid literal, such as ::1 on a machine without
  // IPv6.
  numericHints.ai_flags &= ~EVUTIL_AI_ADDRCONFIG;
  evutil_addrinfo* found = nullptr;
  int result = evutil_getaddrinfo(text, nullptr, &numericHints, &found);
  callback(result, result == 0 ? found : nullptr, argument);
}

bool isLiteral(const std::string& name) {
  // The usual forms without the resolver library (which sets up its address
  // sorting on the way); the older IPv4 forms ("127.1") still go through it.
  unsigned char address[sizeof(in6_addr)];
  if (inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1) return true;
  evutil_addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = EVUTIL_AI_NUMERICHOST;
  evutil_addrinfo* found = nullptr;
  if (evutil_getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return false;
  evutil_freeaddrinfo(found);
  return true;
}

}  // namespace

bool is_localhost_name(const std::string& name) {
  std::string bare = name;
  // Just one final dot goes: "localhost." matches, "localhost.." does not.
  if (!bare.empty() && bare.back() == '.') bare.pop_back();
  static const char kSuffix[] = ".localhost";
  const size_t suffix = sizeof kSuffix - 1;
  if (strcasecmp(bare.c_str(), "localhost") == 0) return true;
  // The suffix is 10 characters, dot included: "a.localhost" (11) is compared from offset 1, while
  // "notlocalhost" fails on the dot and a bare ".localhost" on the length.
  return bare.size() > suffix && strcasecmp(bare.c_str() + bare.size() - suffix, kSuffix) == 0;
}

bool host_lookup_allowed(DownloadLocalServer* loop, const std::string& name) {
  if (!loopback_only() || isLiteral(name) || is_localhost_name(name)) return true;
  // Without a loop the name servers are unknown, so the name is refused.
  return loop && loop->nameServersOnLoopback();
}

evdns_getaddrinfo_request* host_lookup(DownloadLocalServer* loop, const std::string& name,
                                       const evutil_addrinfo* hints, HostLookupCallback callback, void* argument) {
  if (isLiteral(name)) {
    numericLookup(name.c_str(), hints, callback, argument);
    return nullptr;
  }
  if (loopback_only()) {
    if (is_localhost_name(name)) {
      // Loopback names are answered here: nothing to ask a name server.
      numericLookup(hints->ai_family == AF_INET6 ? "::1" : "127.0.0.1", hints, callback, argument);
      return nullptr;
    }
    // Literals and localhost names were answered above, so the name servers alone decide here.
    if (!host_lookup_allowed(loop, name)) {
      engine_logf("name lookup of %s refused: only loopback destinations are allowed", name.c_str());
      callback(EVUTIL_EAI_FAIL, nullptr, argument);
      return nullptr;
    }
  }
  evdns_base* dns = loop ? loop->getDnsBase() : nullptr;
  if (!dns) {
    callback(EVUTIL_EAI_FAIL, nullptr, argument);
    return nullptr;
  }
  // Null here too means the callback has already run, as when evdns answers from its hosts
  // entries.
  return evdns_getaddrinfo(dns, name.c_str(), nullptr, hints, callback, argument);
}

}  // namespace nimbrel
