#pragma once
// One-shot timers of the Ovex client and its connections, behind a small
// interface so that tests can fire them by hand instead of waiting real seconds.
#include <cstdint>
#include <functional>
#include <memory>

struct event_base;

namespace nimbrel {

class OvexTimer {
 public:
  virtual ~OvexTimer() = default;
  // Fires the timer's function once, milliseconds from now; arming an armed timer
  // replaces its deadline.
  virtual void arm(int64_t milliseconds) = 0;
  // Takes the timer off the loop; cancelling a timer that is not armed does nothing.
  virtual void cancel() = 0;
  virtual bool isArmed() const = 0;
};

// Builds one timer that runs onExpiry (on the loop thread) when it fires. purpose
// names the timer for tests ("answer", "progress").
using OvexTimerFactory =
    std::function<std::unique_ptr<OvexTimer>(const char* purpose, std::function<void()> onExpiry)>;

// A timer on a libevent base. Destroying it takes it off the loop, so onExpiry
// never runs after its owner has destroyed the timer. With a null base it never fires.
std::unique_ptr<OvexTimer> makeEventOvexTimer(event_base* base, std::function<void()> onExpiry);

}  // namespace nimbrel
