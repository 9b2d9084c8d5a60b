/*
 * Drives a connection's poll and request timers as two libevent timer events on the loop it is
 * given. arm turns seconds into a scaled delay, cancel takes the event off, and a fired event
 * reaches a static callback that calls the owner. The owner is checked for life before it is
 * touched, and exceptions stop in the callback, since they must not unwind through libevent's C
 * code.
 */
#include "engine/download/connection_timers.h"

#include <event2/event.h>

#include <exception>

#include "engine/common/engine_log.h"
#include "engine/download/base_peer_connection.h"

namespace nimbrel {
namespace {

class EventConnectionTimers : public ConnectionTimers {
 public:
  EventConnectionTimers(event_base* base, BasePeerConnection* owner, int64_t microsecondsPerSecond)
      : microsecondsPerSecond(microsecondsPerSecond) {
    // Both events stay null then, which arm and cancel test for.
    if (!base) return;
    pollEvent = evtimer_new(base, onPollEvent, owner);
    requestEvent = evtimer_new(base, onRequestEvent, owner);
  }
  ~EventConnectionTimers() override {
    if (pollEvent) event_free(pollEvent);
    if (requestEvent) event_free(requestEvent);
  }
  // A copy would free the same two events a second time.
  EventConnectionTimers(const EventConnectionTimers&) = delete;
  EventConnectionTimers& operator=(const EventConnectionTimers&) = delete;

  void arm(Timer timer, int64_t seconds) override {
    event* target = eventOf(timer);
    if (!target) return;
    // A negative delay counts as 0 and fires on a coming turn of the loop. For example, 3 seconds
    // at 500000 microseconds each are 1500000: tv_sec 1 and tv_usec 500000, which keeps tv_usec
    // below one million.
    int64_t micros = (seconds < 0 ? 0 : seconds) * microsecondsPerSecond;
    timeval delay{};
    delay.tv_sec = static_cast<time_t>(micros / 1000000);
    delay.tv_usec = static_cast<suseconds_t>(micros % 1000000);
    if (evtimer_add(target, &delay) != 0) engine_log("connection timers: cannot arm a timer");
  }

  void cancel(Timer timer) override {
    event* target = eventOf(timer);
    if (target) evtimer_del(target);
  }

 private:
  event* eventOf(Timer timer) const { return timer == POLL_TIMER ? pollEvent : requestEvent; }

  static void onPollEvent(evutil_socket_t, short, void* argument) {
    auto* owner = static_cast<BasePeerConnection*>(argument);
    if (!BaseObject::isAlive(owner)) return;
    try {
      (void)owner->onPollTimer();
    } catch (const std::exception& error) {
      engine_logf("connection poll step failed: %s", error.what());
    } catch (...) {
      engine_log("connection poll step failed");
    }
  }

  static void onRequestEvent(evutil_socket_t, short, void* argument) {
    auto* owner = static_cast<BasePeerConnection*>(argument);
    if (!BaseObject::isAlive(owner)) return;
    try {
      owner->onRequestTimeout();
    } catch (const std::exception& error) {
      engine_logf("connection request timeout failed: %s", error.what());
    } catch (...) {
      engine_log("connection request timeout failed");
    }
  }

  int64_t microsecondsPerSecond;
  event* pollEvent = nullptr;
  event* requestEvent = nullptr;
};

}  // namespace

std::unique_ptr<ConnectionTimers> makeEventConnectionTimers(event_base* base, BasePeerConnection* owner,
                                                            int64_t microsecondsPerSecond) {
  return std::make_unique<EventConnectionTimers>(base, owner, microsecondsPerSecond);
}

}  // namespace nimbrel
