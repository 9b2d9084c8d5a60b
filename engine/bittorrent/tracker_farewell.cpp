// A stopping torrent's last announces: each tracker's steps in turn, the deadline
// over all of them, and the hold on the engine's end.
#include "engine/bittorrent/tracker_farewell.h"

#include <event2/event.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

#include "engine/bittorrent/udp_tracker.h"
#include "engine/common/engine_clock.h"
#include "engine/download/download_local_server.h"
#include "engine/download/engine_manager.h"

namespace nimbrel {

ServiceRequest::Callback routed(std::shared_ptr<ServiceRequest::Callback> route) {
  return [route](int status, const uint8_t* body, size_t length) {
    // A copy runs: the route may be pointed elsewhere during the call.
    ServiceRequest::Callback target = *route;
    if (target) target(status, body, length);
  };
}

struct TrackerFarewell::Farewell : std::enable_shared_from_this<Farewell> {
  struct Line {
    FarewellTracker tracker;
    TrackerUrl parsed;
    bool http = false;
    bool completedSent = false;
    bool stoppedSent = false;
    bool ended = false;
  };

  FarewellCounters counters;
  UdpFunction udp;
  std::vector<Line> lines;
  std::chrono::steady_clock::time_point endAt;
  event* deadline = nullptr;
  bool finished = false;

  ~Farewell() {
    if (deadline) event_free(deadline);
  }

  static DownloadLocalServer* loop() { return EngineManager::getInstance()->getLocalServer(); }

  // Microseconds left before the deadline, at least 1.
  int64_t remainingUs() const {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(endAt - std::chrono::steady_clock::now());
    return std::max<int64_t>(1, left.count());
  }

  AnnounceQuery query(AnnounceEvent event) const {
    AnnounceQuery q;
    q.infoHash = counters.infoHash;
    q.peerId = counters.peerId;
    q.port = counters.port;
    q.uploaded = counters.uploaded;
    q.downloaded = counters.downloaded;
    q.left = counters.left;
    q.ipv6 = counters.hasIpv6 ? counters.ipv6 : nullptr;
    q.event = event;
    return q;
  }

  UdpTrackerAnnounce fixed(AnnounceEvent event) const {
    UdpTrackerAnnounce announce;
    memcpy(announce.infoHash, counters.infoHash, sizeof announce.infoHash);
    memcpy(announce.peerId, counters.peerId, sizeof announce.peerId);
    announce.downloaded = counters.downloaded;
    announce.left = counters.left;
    announce.uploaded = counters.uploaded;
    announce.port = counters.port;
    announce.event = event;
    return announce;
  }

  // The outcome of line index's exchange arrived (also the one taken over).
  std::function<void(const AnnounceOutcome&)> outcomeHandler(size_t index) {
    std::weak_ptr<Farewell> self = shared_from_this();
    return [self, index](const AnnounceOutcome& outcome) {
      if (auto farewell = self.lock()) farewell->onOutcome(index, outcome);
    };
  }

  void onOutcome(size_t index, const AnnounceOutcome& outcome) {
    if (finished || index >= lines.size() || lines[index].ended) return;
    Line& line = lines[index];
    if (line.tracker.inFlight) {
      // The announce taken over has ended; a "started" answered now lists us.
      line.tracker.inFlight = false;
      if (line.tracker.inFlightEvent == AnnounceEvent::Started && outcome.answered) line.tracker.knowsUs = true;
      if (line.tracker.inFlightEvent == AnnounceEvent::Completed) line.completedSent = true;
    }
    next(index);
  }

  // Sends the next announce of line index, or ends it.
  void next(size_t index) {
    Line& line = lines[index];
    while (!line.ended) {
      AnnounceEvent event;
      if (line.tracker.knowsUs && line.tracker.owesCompleted && !line.completedSent) {
        line.completedSent = true;
        event = AnnounceEvent::Completed;
      } else if (line.tracker.knowsUs && !line.stoppedSent) {
        line.stoppedSent = true;
        event = AnnounceEvent::Stopped;
      } else {
        line.ended = true;
        break;
      }
      if (send(index, event)) return;
    }
    endIfDone();
  }

  // True when the announce is on its way (its outcome follows).
  bool send(size_t index, AnnounceEvent event) {
    Line& line = lines[index];
    if (!line.http) return udp && udp(nullptr, fixed(event), line.parsed.host, line.parsed.port, outcomeHandler(index));
    TrackerUrl announce;
    if (!parse_tracker_url(build_announce_url(line.tracker.url, query(event)), &announce)) return false;
    if (!line.tracker.request) {
      line.tracker.route = std::make_shared<ServiceRequest::Callback>(replyHandler(index));
      line.tracker.request = make_tracker_request(loop(), routed(line.tracker.route));
    }
    return line.tracker.request->sendGet(tracker_endpoint(announce), announce.target, remainingUs()) == 0;
  }

  ServiceRequest::Callback replyHandler(size_t index) {
    std::function<void(const AnnounceOutcome&)> handler = outcomeHandler(index);
    return [handler](int status, const uint8_t* body, size_t length) {
      handler(read_announce_reply(status, body, length));
    };
  }

  void endIfDone() {
    if (finished) return;
    for (const Line& line : lines)
      if (!line.ended) return;
    finish();
  }

  // Ends the farewell: what is still in flight is abandoned; the requests are freed
  // on a later turn (this may run inside one of their callbacks).
  void finish() {
    if (finished) return;
    finished = true;
    for (Line& line : lines)
      if (line.tracker.request) line.tracker.request->cancel();
    if (deadline) evtimer_del(deadline);
    auto* keep = new std::shared_ptr<Farewell>(shared_from_this());
    timeval now{0, 0};
    if (event_base_once(loop()->getEventBase(), -1, EV_TIMEOUT, release, keep, &now) == 0)
      held().erase(*keep);
    else
      delete keep;  // kept rather than freed under its own call
    EngineManager::getInstance()->releaseEnd();
  }

  static void release(int, short, void* keep) { delete static_cast<std::shared_ptr<Farewell>*>(keep); }
  static void onDeadline(int, short, void* farewell) { static_cast<Farewell*>(farewell)->finish(); }

  // Farewells running now. Never destroyed: one still running when the process ends
  // is never freed after the loop.
  static std::set<std::shared_ptr<Farewell>>& held() {
    static auto* all = new std::set<std::shared_ptr<Farewell>>();
    return *all;
  }
};

void TrackerFarewell::start(void* owner, const FarewellCounters& counters, std::vector<FarewellTracker> trackers,
                            UdpFunction udp, int64_t deadlineUs) {
  auto farewell = std::make_shared<Farewell>();
  farewell->counters = counters;
  farewell->udp = std::move(udp);
  for (FarewellTracker& tracker : trackers) {
    if (!tracker.knowsUs && !tracker.inFlight) continue;
    Farewell::Line line;
    if (!parse_tracker_url(tracker.url, &line.parsed)) continue;
    line.http = line.parsed.scheme == "http";
    if (!line.http && (line.parsed.scheme != "udp" || !farewell->udp)) continue;
    line.tracker = std::move(tracker);
    farewell->lines.push_back(std::move(line));
  }
  if (farewell->lines.empty()) return;
  DownloadLocalServer* loop = Farewell::loop();
  const int64_t allowed = deadlineUs > 0 ? deadlineUs : kFarewellDeadlineUs;
  farewell->endAt = std::chrono::steady_clock::now() + std::chrono::microseconds(allowed);
  farewell->deadline = evtimer_new(loop->getEventBase(), Farewell::onDeadline, farewell.get());
  if (!farewell->deadline) return;
  timeval limit{static_cast<time_t>(allowed / 1000000), static_cast<suseconds_t>(allowed % 1000000)};
  evtimer_add(farewell->deadline, &limit);
  Farewell::held().insert(farewell);
  EngineManager::getInstance()->holdEnd();
  // An announce in flight is taken over: the next steps wait for its outcome.
  for (size_t i = 0; i < farewell->lines.size(); ++i) {
    Farewell::Line& line = farewell->lines[i];
    if (!line.tracker.inFlight) continue;
    if (line.http && line.tracker.request && line.tracker.route && line.tracker.request->inFlight()) {
      *line.tracker.route = farewell->replyHandler(i);
      continue;
    }
    if (!line.http &&
        farewell->udp(owner, farewell->fixed(AnnounceEvent::None), line.parsed.host, line.parsed.port,
                      farewell->outcomeHandler(i)))
      continue;
    line.tracker.inFlight = false;  // nothing to take over after all
  }
  for (size_t i = 0; i < farewell->lines.size() && !farewell->finished; ++i)
    if (!farewell->lines[i].tracker.inFlight) farewell->next(i);
}

size_t TrackerFarewell::running() { return Farewell::held().size(); }

}  // namespace nimbrel
