#pragma once
// The last announces of a torrent that stops, which outlive its task: to each
// tracker that lists the torrent, the "completed" it is owed, then "stopped", one
// after the other on that tracker (an announce still in flight when the torrent
// stopped is waited for first, never sent again), all of it ended within
// kFarewellDeadlineUs of the stop whatever the trackers do. While a farewell runs
// it holds the engine's end (EngineManager::holdEnd), so a program that ends
// right after a download still tells its trackers.
//
// Engine loop thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/bittorrent/http_tracker.h"
#include "engine/bittorrent/tracker_schedule.h"
#include "engine/download/service_request.h"

namespace nimbrel {

struct UdpTrackerAnnounce;

// How long the last announces of a stopping torrent may take, from the stop to
// the last reply, microseconds.
constexpr int64_t kFarewellDeadlineUs = 3 * 1000000;

// What a stopping torrent reports to its trackers, fixed at the stop.
struct FarewellCounters {
  uint8_t infoHash[20] = {};
  uint8_t peerId[20] = {};
  uint16_t port = 0;  // our incoming-peer listener
  uint64_t uploaded = 0;
  uint64_t downloaded = 0;
  uint64_t left = 0;
  bool hasIpv6 = false;
  uint8_t ipv6[16] = {};  // our global IPv6 address, when hasIpv6
};

// One tracker's part of a farewell, as the stopping task hands it over.
struct FarewellTracker {
  std::string url;
  bool knowsUs = false;        // it answered a "started" of this run
  bool owesCompleted = false;  // "completed" goes before "stopped" (once the tracker lists us)
  // An announce of this tracker in flight, taken over: its event, and for HTTP the
  // request and the route its reply takes (the farewell points the route at
  // itself). For "udp://", handOverUdp takes the exchange over.
  bool inFlight = false;
  AnnounceEvent inFlightEvent = AnnounceEvent::None;
  std::unique_ptr<ServiceRequest> request;
  std::shared_ptr<ServiceRequest::Callback> route;
};

// A reply callback that calls whatever route points at when the reply comes (a copy
// of it, so the route may be pointed elsewhere meanwhile); nothing while it is empty.
ServiceRequest::Callback routed(std::shared_ptr<ServiceRequest::Callback> route);

class TrackerFarewell {
 public:
  // Sends fixed (its event included) to a "udp://" tracker at host and port and
  // hands the outcome to done; when owner is given, instead takes over owner's
  // exchange in flight with that tracker (its own event kept, fixed's counters
  // announced) and returns false when there is none. True when done will hear.
  using UdpFunction = std::function<bool(void* owner, const UdpTrackerAnnounce& fixed, const std::string& host,
                                         uint16_t port, std::function<void(const AnnounceOutcome&)> done)>;

  // Starts the farewell of a torrent with the trackers that have something to
  // hear; owner is the stopping task (alive during this call only), whose UDP
  // exchanges in flight are taken over. deadlineUs: the time allowed, 0 or less
  // for kFarewellDeadlineUs. Returns at once; nothing when no tracker is owed a word.
  static void start(void* owner, const FarewellCounters& counters, std::vector<FarewellTracker> trackers,
                    UdpFunction udp, int64_t deadlineUs = 0);
  // Farewells running now (tests).
  static size_t running();

 private:
  struct Farewell;
};

}  // namespace nimbrel
