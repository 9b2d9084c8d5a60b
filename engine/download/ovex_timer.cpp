/*
 * Wraps a libevent timer event as an OvexTimer: arm puts it on the loop, cancel takes it off, and
 * onEvent runs the stored function when it fires. If the event could not be created, timer stays
 * null and arming or cancelling does nothing.
 */
#include "engine/download/ovex_timer.h"

#include <event2/event.h>

#include <exception>
#include <utility>

#include "engine/common/engine_log.h"

namespace nimbrel {
namespace {

class EventOvexTimer : public OvexTimer {
 public:
  EventOvexTimer(event_base* base, std::function<void()> onExpiry) : onExpiry(std::move(onExpiry)) {
    if (base) timer = evtimer_new(base, onEvent, this);
  }
  ~EventOvexTimer() override {
    if (timer) event_free(timer);
  }
  EventOvexTimer(const EventOvexTimer&) = delete;
  EventOvexTimer& operator=(const EventOvexTimer&) = delete;

  void arm(int64_t milliseconds) override {
    if (!timer) return;
    if (milliseconds < 0) milliseconds = 0;
    // For example, 1500 milliseconds become 1 second and 500000 microseconds.
    timeval delay{static_cast<time_t>(milliseconds / 1000), static_cast<suseconds_t>(milliseconds % 1000 * 1000)};
    if (evtimer_add(timer, &delay) != 0) engine_log("ovex: cannot arm a timer");
  }
  void cancel() override {
    if (timer) evtimer_del(timer);
  }
  bool isArmed() const override { return timer && evtimer_pending(timer, nullptr); }

 private:
  static void onEvent(evutil_socket_t, short, void* argument) {
    auto* self = static_cast<EventOvexTimer*>(argument);
    // Copied: the function may destroy the timer that runs it.
    std::function<void()> run = self->onExpiry;
    // Exceptions are stopped here because the caller is libevent's C code, which is not built to
    // pass them on. From here on only run is used, as self may be gone.
    try {
      run();
    } catch (const std::exception& error) {
      engine_logf("ovex timer failed: %s", error.what());
    } catch (...) {
      engine_log("ovex timer failed");
    }
  }

  std::function<void()> onExpiry;
  event* timer = nullptr;
};

}  // namespace

std::unique_ptr<OvexTimer> makeEventOvexTimer(event_base* base, std::function<void()> onExpiry) {
  return std::make_unique<EventOvexTimer>(base, std::move(onExpiry));
}

}  // namespace nimbrel
