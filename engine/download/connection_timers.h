#pragma once
// The two one-shot timers of a source connection, behind a small interface so that
// tests can fire them without waiting real seconds.
#include <cstdint>
#include <functional>
#include <memory>

struct event_base;

namespace nimbrel {

class BasePeerConnection;

class ConnectionTimers {
 public:
  enum Timer {
    POLL_TIMER,     // fires the owner's onPollTimer
    REQUEST_TIMER,  // fires the owner's onRequestTimeout
  };

  virtual ~ConnectionTimers() = default;
  // Fires timer once, seconds from now; arming an armed timer replaces its deadline.
  virtual void arm(Timer timer, int64_t seconds) = 0;
  // Takes timer off the loop; cancelling a timer that is not armed does nothing.
  virtual void cancel(Timer timer) = 0;
};

// Builds the timers of owner, called once by the owner's constructor.
using ConnectionTimersFactory = std::function<std::unique_ptr<ConnectionTimers>(BasePeerConnection* owner)>;

// Timers on a libevent base (no file descriptor). Their callbacks run on the thread
// that runs base and reach owner only while it is alive; the timers must be
// destroyed before owner is. With a null base the timers never fire. A second
// lasts microsecondsPerSecond (tests shorten it so that rules of minutes take
// milliseconds).
std::unique_ptr<ConnectionTimers> makeEventConnectionTimers(event_base* base, BasePeerConnection* owner,
                                                            int64_t microsecondsPerSecond = 1000000);

}  // namespace nimbrel
