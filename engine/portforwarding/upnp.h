#pragma once
// UPnP IGD port mapping: a handle that performs one pulse of the mapping state
// machine per call (discover the gateway once, add the TCP and UDP mappings of a
// port, check them now and then, delete them). The gateway is reached through a
// UpnpBackend: miniupnpc in the engine, a scripted stand-in in tests.
//
// Engine loop thread only; a pulse blocks for the gateway exchange (discovery up
// to 2000 ms).
#include <memory>
#include <string>

namespace nimbrel {

// What the state machine asks of a gateway. Ports are decimal texts, protocols
// "TCP" or "UDP".
class UpnpBackend {
 public:
  virtual ~UpnpBackend() = default;
  // Looks for a connected gateway within timeoutMs; 1 when one was found (its
  // control URL and this host's LAN address as it sees it are then known).
  virtual int discover(int timeoutMs) = 0;
  virtual bool hasControlUrl() const = 0;
  virtual std::string lanAddress() const = 0;
  // 0 on success, else a UPnP or miniupnpc error code.
  virtual int getSpecificPortMapping(const char* port, const char* protocol) = 0;
  virtual int addPortMapping(const char* externalPort, const char* internalPort, const char* client,
                             const char* description, const char* protocol) = 0;
  virtual int deletePortMapping(const char* port, const char* protocol) = 0;
  // Frees what discovery kept (the gateway's URLs).
  virtual void release() = 0;
};

// The miniupnpc backend. rootDescriptionUrl empty: SSDP discovery on the local
// network; else the gateway's description is fetched from that URL and no SSDP is
// sent. Under the loopback-only switch, SSDP is refused and so is any URL whose
// host is not a loopback address.
std::unique_ptr<UpnpBackend> make_miniupnpc_backend(const std::string& rootDescriptionUrl);

enum UpnpState {
  TR_UPNP_IDLE = 0,      // gateway known, nothing to do
  TR_UPNP_ERR = 1,       // discovery or mapping failed
  TR_UPNP_DISCOVER = 2,  // gateway not yet searched
  TR_UPNP_ADD = 3,       // a mapping is to be added
  TR_UPNP_DELETE = 4,    // the mapping is to be removed
};

// Pulse results.
enum UpnpStatus {
  UPNP_STATUS_ERROR = 0,
  UPNP_STATUS_UNMAPPED = 1,
  UPNP_STATUS_MAPPED = 4,
};

class Upnp {
 public:
  static constexpr int kDiscoveryMs = 2000;
  static constexpr const char* kDescriptionName = "Transmission";

  explicit Upnp(std::unique_ptr<UpnpBackend> backend);
  // Releases the gateway's URLs when one was found.
  ~Upnp();
  Upnp(const Upnp&) = delete;
  Upnp& operator=(const Upnp&) = delete;

  // One pulse for port: discovery when due and enabled, the mapping check when
  // portCheck, deletion when disabled or the port changed, addition when enabled
  // and not mapped. Returns a UpnpStatus.
  int pulse(int port, bool isEnabled, bool portCheck);

  int getState() const { return state; }
  bool isMapped() const { return mapped; }
  int getPort() const { return port; }
  bool gatewayFound() const { return found; }

 private:
  std::unique_ptr<UpnpBackend> backend;
  bool found = false;
  std::string localAddress;
  int port = -1;
  bool mapped = false;
  int state = TR_UPNP_DISCOVER;
};

}  // namespace nimbrel
