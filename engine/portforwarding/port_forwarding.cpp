// The port-forwarding state and its timer.
#include "engine/portforwarding/port_forwarding.h"

#include <event2/event.h>

#include "engine/common/engine_config.h"

namespace nimbrel {

PortForwarding::PortForwarding(event_base* base, PortFunction port, BackendFactory factory)
    : base(base), portOf(std::move(port)), factory(std::move(factory)) {
  if (!this->factory)
    this->factory = [] { return make_miniupnpc_backend(EngineConfig::getInstance()->upnpRootDescriptionUrl); };
}

PortForwarding::~PortForwarding() {
  // Set before stop, so that its pulse counts as disabled and removes the mapping although enabled
  // may still be true.
  closing = true;
  stop();
}

void PortForwarding::pulse(bool portCheck) {
  bool isEnabled = enabled && !closing;
  // The handle is made at the first pulse and kept until stop, so later pulses reuse the gateway
  // it discovered.
  if (!handle) handle = std::make_unique<Upnp>(factory());
  status = handle->pulse(portOf ? portOf() : 0, isEnabled, portCheck);
}

void PortForwarding::arm() {
  if (!timer) return;
  std::chrono::milliseconds delay = kBusyDelay;
  if (status == UPNP_STATUS_ERROR) {
    delay = kErrorDelay;
  } else if (status == UPNP_STATUS_MAPPED) {
    // Makes the next timed pulse check the mapping. onTimer clears the flag after that pulse but
    // before arm, which may set it again.
    checkDue = true;
    delay = kCheckDelay;
  }
  armedDelay = delay;
  auto scaled = static_cast<long long>(static_cast<double>(delay.count()) * delayScale);
  // Split into seconds and microseconds: at scale 1, 333 ms gives 0 s and 333000 us, and 1200000
  // ms gives 1200 s.
  timeval when{static_cast<time_t>(scaled / 1000), static_cast<suseconds_t>(scaled % 1000 * 1000)};
  evtimer_add(timer, &when);
}

void PortForwarding::onTimer(int, short, void* argument) {
  auto* self = static_cast<PortForwarding*>(argument);
  self->pulse(self->checkDue);
  self->checkDue = false;
  self->arm();
}

void PortForwarding::setEnabled(bool on) {
  enabled = on;
  if (!on) {
    stop();
    return;
  }
  // No pulse happens here: from a fresh state the status is unmapped, so the first pulse, with its
  // blocking discovery, comes 333 ms later.
  if (!timer) timer = evtimer_new(base, onTimer, this);
  arm();
}

void PortForwarding::onPortChanged() {
  if (!enabled) return;
  if (timer) event_free(timer);
  timer = nullptr;
  pulse(false);
  timer = evtimer_new(base, onTimer, this);
  arm();
}

void PortForwarding::stop() {
  // Called disabled or closing: the pulse removes an existing mapping.
  if (handle) pulse(false);
  // Dropping the handle means that enabling again starts with a new discovery.
  handle.reset();
  status = UPNP_STATUS_UNMAPPED;
  if (timer) event_free(timer);
  timer = nullptr;
  armedDelay = std::chrono::milliseconds(0);
}

void PortForwarding::close() {
  closing = true;
  stop();
}

}  // namespace nimbrel
