#pragma once
// Port forwarding of the incoming-peer port through UPnP: a state driven by a
// timer on the engine loop that pulses the UPnP handle every 333 ms until the
// port is mapped, then every 20 minutes with a check that the mapping still
// exists, and every minute after an error. Nothing in the engine switches it on:
// a caller creates it and enables it.
//
// Engine loop thread only.
#include <chrono>
#include <functional>
#include <memory>

#include "engine/portforwarding/upnp.h"

struct event;
struct event_base;

namespace nimbrel {

class PortForwarding {
 public:
  static constexpr std::chrono::milliseconds kErrorDelay{60000};
  static constexpr std::chrono::milliseconds kCheckDelay{1200000};
  static constexpr std::chrono::milliseconds kBusyDelay{333};

  // Makes the backend of a new UPnP handle.
  using BackendFactory = std::function<std::unique_ptr<UpnpBackend>()>;
  // The port to forward (the incoming-peer port).
  using PortFunction = std::function<int()>;

  // A state on base: not enabled, status 1, no handle, no timer. factory null:
  // miniupnpc with EngineConfig's upnpRootDescriptionUrl.
  PortForwarding(event_base* base, PortFunction port, BackendFactory factory = nullptr);
  // Stops (which removes a mapping) and frees the timer.
  ~PortForwarding();
  PortForwarding(const PortForwarding&) = delete;
  PortForwarding& operator=(const PortForwarding&) = delete;

  // true: create the timer and pulse by the timer rule; false: stop.
  void setEnabled(bool enabled);
  // The port changed: pulse at once (the old mapping goes, the new one is added)
  // and start the timer again. Nothing when not enabled.
  void onPortChanged();
  // Marks the state closing and stops; the owner then deletes it.
  void close();
  bool isEnabled() const { return enabled; }
  int getStatus() const { return status; }

  // Inspection and seams: the delay the timer was last armed with (zero while no
  // timer), a scale applied to every delay (tests), and one timed pulse now.
  std::chrono::milliseconds nextDelay() const { return armedDelay; }
  void setDelayScale(double scale) { delayScale = scale; }
  const Upnp* upnp() const { return handle.get(); }
  void firePulse() { onTimer(0, 0, this); }

 private:
  static void onTimer(int, short, void* self);
  void pulse(bool checkDue);
  void arm();
  void stop();

  event_base* base;
  PortFunction portOf;
  BackendFactory factory;
  bool enabled = false;
  bool closing = false;
  bool checkDue = false;
  int status = UPNP_STATUS_UNMAPPED;
  std::unique_ptr<Upnp> handle;
  event* timer = nullptr;
  std::chrono::milliseconds armedDelay{0};
  double delayScale = 1.0;
};

}  // namespace nimbrel
