#pragma once
// Name lookups of the engine (HTTP sources, the resource service) on the loop's
// asynchronous resolver, under the network policy: with the loopback-only switch
// on, a name other than localhost is never looked up unless the resolver's name
// servers are themselves on loopback; it fails at once instead, so no query and no
// resolver health probe leaves the machine. Literal addresses and localhost need
// no query.
//
// Engine loop thread only.
#include <string>

struct evdns_getaddrinfo_request;
struct addrinfo;

namespace nimbrel {

class DownloadLocalServer;

// result is 0 with the addresses (freed by the callback's receiver with
// evutil_freeaddrinfo), or an EVUTIL_EAI_* code with none.
using HostLookupCallback = void (*)(int result, addrinfo* addresses, void* argument);

// True for "localhost" and names under ".localhost" (any case, a final dot allowed).
bool is_localhost_name(const std::string& name);

// False when the network policy never lets name be looked up (see above); such a
// lookup fails at once.
bool host_lookup_allowed(DownloadLocalServer* loop, const std::string& name);

// Looks name up (a host name, or a literal address; IPv6 without brackets) with
// hints. The callback runs exactly once, possibly before this returns; the result
// is then null. Otherwise the pending lookup is returned, which
// evdns_getaddrinfo_cancel may cancel (the callback then runs with
// EVUTIL_EAI_CANCEL).
evdns_getaddrinfo_request* host_lookup(DownloadLocalServer* loop, const std::string& name,
                                       const addrinfo* hints, HostLookupCallback callback, void* argument);

}  // namespace nimbrel
