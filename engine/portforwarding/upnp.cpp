// The UPnP mapping state machine.
#include "engine/portforwarding/upnp.h"

#include <cstdio>

namespace nimbrel {

Upnp::Upnp(std::unique_ptr<UpnpBackend> backend) : backend(std::move(backend)) {}

Upnp::~Upnp() {
  if (found && backend) backend->release();
}

// One call can pass through several states: a first enabled pulse goes from discovery through idle
// to add, and returns mapped when the gateway accepts.
int Upnp::pulse(int wanted, bool isEnabled, bool portCheck) {
  if (isEnabled && state == TR_UPNP_DISCOVER) {
    if (backend->discover(kDiscoveryMs) == 1) {
      state = TR_UPNP_IDLE;
      found = true;
      localAddress = backend->lanAddress();
    } else {
      state = TR_UPNP_ERR;
    }
  }
  if (!found || !backend->hasControlUrl()) return UPNP_STATUS_ERROR;

  char mappedPort[16];
  // Formatted before the deletion below resets port to -1, so the old number is the one deleted: a
  // change from 5000 to 5001 deletes 5000, then adds 5001 in the same pulse.
  snprintf(mappedPort, sizeof mappedPort, "%d", port);
  if (state == TR_UPNP_IDLE && mapped && (!isEnabled || port != wanted)) state = TR_UPNP_DELETE;

  if (isEnabled && mapped && portCheck) {
    // Either protocol missing clears mapped, and the idle state then adds both again within this
    // pulse.
    if (backend->getSpecificPortMapping(mappedPort, "TCP") != 0 ||
        backend->getSpecificPortMapping(mappedPort, "UDP") != 0)
      mapped = false;
  }

  if (state == TR_UPNP_DELETE) {
    backend->deletePortMapping(mappedPort, "TCP");
    backend->deletePortMapping(mappedPort, "UDP");
    mapped = false;
    port = -1;
    state = isEnabled ? TR_UPNP_ADD : TR_UPNP_IDLE;
  }

  if (state == TR_UPNP_IDLE && isEnabled && !mapped) state = TR_UPNP_ADD;

  if (state == TR_UPNP_ADD) {
    char portText[16], description[64];
    snprintf(portText, sizeof portText, "%d", wanted);
    snprintf(description, sizeof description, "%s at %d", kDescriptionName, wanted);
    int tcp = backend->addPortMapping(portText, portText, localAddress.c_str(), description, "TCP");
    int udp = backend->addPortMapping(portText, portText, localAddress.c_str(), description, "UDP");
    // One accepted protocol is enough to count as mapped. If only TCP was accepted, a later check
    // that finds UDP missing adds both again.
    mapped = tcp == 0 || udp == 0;
    if (mapped) {
      port = wanted;
      state = TR_UPNP_IDLE;
      return UPNP_STATUS_MAPPED;
    }
    port = -1;
    state = TR_UPNP_ERR;
    return UPNP_STATUS_ERROR;
  }

  switch (state) {
    case TR_UPNP_IDLE:
      return mapped ? UPNP_STATUS_MAPPED : UPNP_STATUS_UNMAPPED;
    case TR_UPNP_DISCOVER:
      return UPNP_STATUS_UNMAPPED;
    default:
      return UPNP_STATUS_ERROR;
  }
}

}  // namespace nimbrel
