// The UPnP backend on miniupnpc, with the network policy applied to the gateway's
// URLs (miniupnpc opens its own sockets).
#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <netinet/in.h>

#include <cstring>

#include "engine/portforwarding/upnp.h"
#include "platform/net_policy.h"

namespace nimbrel {
namespace {

// True when the policy lets the engine reach the host of an http:// URL. Only
// numeric hosts are judged here; a name passes only while any destination may.
bool urlAllowed(const char* url) {
  // A null URL, https and other schemes are refused.
  if (!url || strncmp(url, "http://", 7) != 0) return false;
  std::string rest(url + 7);
  std::string host;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    host = rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find_first_of(":/"));
  }
  // One zeroed buffer serves both families. The port stays 0 because the policy judges only the
  // address.
  sockaddr_storage address{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    return destination_allowed(reinterpret_cast<sockaddr*>(v4), sizeof *v4, "upnp gateway") == 1;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    return destination_allowed(reinterpret_cast<sockaddr*>(v6), sizeof *v6, "upnp gateway") == 1;
  }
  // Names are not resolved here, so where one leads is unknown: in loopback-only mode even
  // localhost is refused.
  return !loopback_only();
}

class MiniupnpcBackend : public UpnpBackend {
 public:
  explicit MiniupnpcBackend(std::string rootUrl) : rootUrl(std::move(rootUrl)) {}
  // Needed although Upnp releases too: Upnp does so only after a successful discovery, while URLs
  // may also be held after a failed one. haveUrls keeps a second release from freeing them twice.
  ~MiniupnpcBackend() override { release(); }

  int discover(int timeoutMs) override {
    int result = 0;
    if (!rootUrl.empty()) {
      // Checked before the fetch, since the library connects on a socket of its own that the
      // policy wrappers do not see.
      if (!urlAllowed(rootUrl.c_str())) return 0;
      result = UPNP_GetIGDFromUrl(rootUrl.c_str(), &urls, &data, lan, sizeof lan);
    } else {
      // SSDP goes to a multicast group on the local network, never to loopback.
      if (loopback_only()) return 0;
      int error = 0;
      UPNPDev* devices = upnpDiscover(timeoutMs, nullptr, nullptr, 0, 0, 2, &error);
      result = UPNP_GetValidIGD(devices, &urls, &data, lan, sizeof lan);
      freeUPNPDevlist(devices);
    }
    // GetValidIGD fills the URLs for its other answers too.
    haveUrls = result > 0;
    // Upnp accepts only 1 as found, so another positive answer counts as a failed discovery there,
    // while its URLs stay held until release.
    if (result != 1) return result;
    // The control URL comes from the gateway's description and may name a different host than the
    // one the description was fetched from.
    if (!urlAllowed(urls.controlURL)) return 0;
    return 1;
  }

  bool hasControlUrl() const override { return haveUrls && urls.controlURL && *urls.controlURL; }
  std::string lanAddress() const override { return lan; }

  int getSpecificPortMapping(const char* port, const char* protocol) override {
    // Asked again at each call, because the switch can change while the gateway is held. The -1
    // makes Upnp treat the mapping as missing.
    if (!hasControlUrl() || !urlAllowed(urls.controlURL)) return -1;
    char client[64] = {}, internalPort[16] = {}, description[80] = {}, enabled[8] = {}, lease[16] = {};
    return UPNP_GetSpecificPortMappingEntry(urls.controlURL, data.first.servicetype, port, protocol, nullptr,
                                            client, internalPort, description, enabled, lease);
  }

  int addPortMapping(const char* externalPort, const char* internalPort, const char* client,
                     const char* description, const char* protocol) override {
    if (!hasControlUrl() || !urlAllowed(urls.controlURL)) return -1;
    // The null remote host leaves the sender unrestricted, and the null lease asks for a mapping
    // without expiry, which is why Upnp has to delete it explicitly.
    return UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, externalPort, internalPort, client,
                               description, protocol, nullptr, nullptr);
  }

  int deletePortMapping(const char* port, const char* protocol) override {
    if (!hasControlUrl() || !urlAllowed(urls.controlURL)) return -1;
    return UPNP_DeletePortMapping(urls.controlURL, data.first.servicetype, port, protocol, nullptr);
  }

  void release() override {
    if (haveUrls) FreeUPNPUrls(&urls);
    haveUrls = false;
  }

 private:
  std::string rootUrl;
  UPNPUrls urls{};
  IGDdatas data{};
  // Holds the longest dotted IPv4 text, 15 characters, plus its terminator.
  char lan[16] = {};
  bool haveUrls = false;
};

}  // namespace

std::unique_ptr<UpnpBackend> make_miniupnpc_backend(const std::string& rootDescriptionUrl) {
  return std::make_unique<MiniupnpcBackend>(rootDescriptionUrl);
}

}  // namespace nimbrel
