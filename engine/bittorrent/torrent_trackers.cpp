// The torrent task's tracker announces: the list built at start, a round 1 s after
// the start and every 15 s after that (engine clock) that announces to up to ten
// trackers whose schedule says they are due, HTTP announces through one request
// per tracker URL, "udp://" trackers handed to the UDP tracker client, "completed"
// as soon as the torrent completes, and the farewell (the "completed" owed, then
// "stopped") to the trackers that list us when the task stops.
#include <event2/event.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>

#include "engine/bittorrent/http_tracker.h"
#include "engine/bittorrent/incoming_peer_listener.h"
#include "engine/bittorrent/tracker_farewell.h"
#include "engine/bittorrent/torrent_download_task.h"
#include "engine/common/engine_clock.h"
#include "engine/common/engine_config.h"
#include "engine/common/engine_log.h"
#include "engine/common/net_helpers.h"
#include "engine/common/piece_bitfield.h"
#include "engine/common/torrent_info.h"
#include "engine/download/download_local_server.h"
#include "engine/download/engine_manager.h"
#include "engine/download/service_request.h"

namespace nimbrel {
namespace {

TorrentDownloadTask::UdpTrackerFunction udpTrackerHook = nullptr;
TorrentDownloadTask::UdpFarewellFunction udpFarewellHook = nullptr;
std::atomic<int64_t> announceDeadline{int64_t{kTrackerTimeoutSeconds} * 1000000};
std::atomic<int64_t> announceTimerScale{1000000};

DownloadLocalServer* loopServer() { return EngineManager::getInstance()->getLocalServer(); }

}  // namespace

std::unique_ptr<ServiceRequest> make_tracker_request(
    DownloadLocalServer* loop, std::function<void(int status, const uint8_t* body, size_t length)> onReply) {
  auto request = std::make_unique<ServiceRequest>(loop, "tracker announce", std::move(onReply));
  request->setMaxReplyBody(kMaxTrackerReplyBody);
  request->setAddressFamily(AF_UNSPEC);  // a tracker may be reachable over IPv6 only
  return request;
}

void TorrentDownloadTask::setUdpTrackerHook(UdpTrackerFunction hook) { udpTrackerHook = hook; }

void TorrentDownloadTask::setUdpFarewellHook(UdpFarewellFunction hook) { udpFarewellHook = hook; }

void TorrentDownloadTask::setAnnounceDeadline(int64_t microseconds) {
  announceDeadline = microseconds > 0 ? microseconds : int64_t{kTrackerTimeoutSeconds} * 1000000;
}

void TorrentDownloadTask::setAnnounceTimerScale(int64_t loopMicrosecondsPerSecond) {
  announceTimerScale = loopMicrosecondsPerSecond > 0 ? loopMicrosecondsPerSecond : 1000000;
}

const TrackerSchedule* TorrentDownloadTask::getTrackerSchedule(const std::string& url) const {
  auto found = trackerSchedules.find(url);
  return found == trackerSchedules.end() ? nullptr : &found->second;
}

void TorrentDownloadTask::startAnnouncing() {
  trackers = build_tracker_list(torrentInfo ? torrent_trackers(torrentInfo->announceList, torrentInfo->announce)
                                            : std::vector<std::string>(),
                                EngineManager::getInstance()->getTrackers(),
                                EngineConfig::getInstance()->builtinIpv6TrackerHosts);
  trackerCursor = 0;
  if (!announceTimer) announceTimer = evtimer_new(loopServer()->getEventBase(), announceTimerCallback, this);
  if (!announceTimer) return;
  announceRoundAtUs = now_us() + int64_t{kFirstAnnounceSeconds} * 1000000;
  armAnnounceTimer();
}

void TorrentDownloadTask::armAnnounceTimer() {
  if (!announceTimer) return;
  const int64_t scale = announceTimerScale.load();
  // Engine-clock microseconds until the round, in loop time.
  const int64_t left = std::max<int64_t>(0, announceRoundAtUs - now_us());
  const int64_t micros = left / 1000000 * scale + left % 1000000 * scale / 1000000;
  timeval delay{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  evtimer_add(announceTimer, &delay);
}

void TorrentDownloadTask::stopAnnouncing() {
  if (announceTimer) {
    event_free(announceTimer);
    announceTimer = nullptr;
  }
  // Dropping a request abandons its announce: no callback follows.
  trackerRequests.clear();
}

void TorrentDownloadTask::announceTimerCallback(int, short, void* argument) {
  auto* task = static_cast<TorrentDownloadTask*>(argument);
  // The loop's timer ran ahead of the engine clock: wait for the clock.
  if (now_us() < task->announceRoundAtUs) {
    task->armAnnounceTimer();
    return;
  }
  task->announceRound();
  task->announceRoundAtUs = now_us() + int64_t{kAnnounceIntervalSeconds} * 1000000;
  task->armAnnounceTimer();
}

bool TorrentDownloadTask::completeForTrackers() { return totalLength > 0 && getLeftBytes() == 0; }

bool TorrentDownloadTask::mayBeComplete() const {
  if (!bitfield || wanted.size() < static_cast<size_t>(bitfield->byteLength)) return false;
  for (int32_t i = 0; i < bitfield->byteLength; ++i)
    if (wanted[static_cast<size_t>(i)] & ~bitfield->bits[i]) return false;
  return true;
}

void TorrentDownloadTask::announceRound() {
  if (stopped) return;
  announceRounds += 1;
  const int64_t now = now_us();
  const bool complete = completeForTrackers();
  auto due = [&](const std::string& url) {
    auto found = trackerSchedules.find(url);
    return found == trackerSchedules.end() || found->second.isDue(now, complete);
  };
  for (const std::string& url : take_tracker_round(trackers, &trackerCursor, kTrackersPerRound, due))
    announceToTracker(url);
}

size_t TorrentDownloadTask::trackerRequestsInFlight() const {
  size_t count = 0;
  for (const auto& entry : trackerRequests)
    if (entry.second.request && entry.second.request->inFlight()) ++count;
  return count;
}

void TorrentDownloadTask::announceToTracker(const std::string& url) {
  if (stopped || !started) return;
  TrackerUrl parsed;
  if (!parse_tracker_url(url, &parsed)) return;
  if (parsed.scheme != "udp" && parsed.scheme != "http") return;
  if (parsed.scheme == "udp" && !udpTrackerHook) return;
  TrackerSchedule& schedule = trackerSchedules[url];
  const uint64_t left = getLeftBytes();
  const AnnounceEvent event = schedule.nextEvent(totalLength > 0 && left == 0);
  if (parsed.scheme == "udp") {
    schedule.noteSent(now_us(), event, left);
    udpTrackerHook(this, parsed.host, parsed.port, event,
                   [this, url](const AnnounceOutcome& outcome) { onTrackerOutcome(url, outcome); });
    return;
  }

  TrackerUrl announce;
  if (!parse_tracker_url(build_announce_url(url, announceQuery(left, event)), &announce)) return;

  TrackerLine& line = trackerRequests[url];
  if (!line.request) {
    // Replies go through the route, which a farewell takes over when the task stops.
    line.route = std::make_shared<ServiceRequest::Callback>(
        [this, url](int status, const uint8_t* body, size_t length) {
          onTrackerOutcome(url, read_announce_reply(status, body, length));
        });
    line.request = make_tracker_request(loopServer(), routed(line.route));
  }
  std::unique_ptr<ServiceRequest>& request = line.request;
  schedule.noteSent(now_us(), event, left);
  // A reply still awaited from this tracker is given up: this announce replaces it.
  if (request->sendGet(tracker_endpoint(announce), announce.target, announceDeadline.load()) != 0) {
    engine_logf("tracker announce to %s could not start", parsed.host.c_str());  // the URL may hold a key
    schedule.noteOutcome(now_us(), AnnounceOutcome());
  }
}

AnnounceQuery TorrentDownloadTask::announceQuery(uint64_t left, AnnounceEvent event) const {
  AnnounceQuery query;
  query.infoHash = infoHash;
  query.peerId = peerId;
  query.port = static_cast<uint16_t>(IncomingPeerListener::getInstance()->getListenPort());
  query.uploaded = uploadedBytes;
  query.downloaded = downloadedBytes;
  query.left = left;
  query.ipv6 = get_global_ipv6();
  query.event = event;
  return query;
}

namespace {

// The tracker would take a "completed" now, were the torrent complete: none is in
// flight, and after a failed announce its wait comes first (the rounds send it).
bool owesCompletedNow(const TrackerSchedule& schedule) {
  return !schedule.inFlight() && schedule.failures() == 0 && schedule.nextEvent(true) == AnnounceEvent::Completed;
}

}  // namespace

void TorrentDownloadTask::announceCompleted() {
  if (stopped || !started) return;
  std::vector<std::string> owed;
  for (const std::string& url : trackers) {
    auto schedule = trackerSchedules.find(url);
    if (schedule != trackerSchedules.end() && owesCompletedNow(schedule->second) &&
        std::find(owed.begin(), owed.end(), url) == owed.end())
      owed.push_back(url);
  }
  if (owed.empty() || !mayBeComplete() || !completeForTrackers()) return;
  for (const std::string& url : owed) announceToTracker(url);
}

void TorrentDownloadTask::onTrackerOutcome(const std::string& url, const AnnounceOutcome& outcome) {
  if (stopped) return;
  TrackerSchedule& schedule = trackerSchedules[url];
  schedule.noteOutcome(now_us(), outcome);
  if (!outcome.failureReason.empty())
    engine_logf("torrent %d: a tracker refused the announce; it is asked again in %lld s", id,
                static_cast<long long>((schedule.nextAnnounceUs() - now_us()) / 1000000));
  // The torrent completed while this announce was on its way.
  if (outcome.answered && owesCompletedNow(schedule) && mayBeComplete() && completeForTrackers())
    announceToTracker(url);
  // A reply of more peers than are taken from one: the rest is kept (within the
  // torrent's bound) for when the peers listed are used up.
  size_t keptElsewhere = 0;
  for (const auto& entry : trackerSchedules)
    if (&entry.second != &schedule) keptElsewhere += entry.second.keptPeerCount();
  const size_t keep = keptElsewhere < kMaxKeptTrackerPeers ? kMaxKeptTrackerPeers - keptElsewhere : 0;
  (void)addPeers(schedule.takeReplyPeers(outcome.peers, kMaxPeersPerTrackerReply, keep), kMaxPeersPerTrackerReply);
}

int TorrentDownloadTask::listKeptTrackerPeers() {
  for (auto& entry : trackerSchedules) {
    while (entry.second.keptPeerCount() > 0) {
      bool known = false;
      int added = listPeers(entry.second.takeKeptPeers(kMaxPeersPerTrackerReply), kMaxPeersPerTrackerReply, &known);
      if (added > 0) return added;
    }
  }
  return 0;
}

void TorrentDownloadTask::announceStopped() {
  if (!started) return;
  FarewellCounters counters;
  memcpy(counters.infoHash, infoHash, sizeof counters.infoHash);
  memcpy(counters.peerId, peerId, sizeof counters.peerId);
  counters.port = static_cast<uint16_t>(IncomingPeerListener::getInstance()->getListenPort());
  counters.uploaded = uploadedBytes;
  counters.downloaded = downloadedBytes;
  counters.left = getLeftBytes();
  if (const uint8_t* ipv6 = get_global_ipv6()) {
    counters.hasIpv6 = true;
    memcpy(counters.ipv6, ipv6, sizeof counters.ipv6);
  }
  const bool complete = totalLength > 0 && counters.left == 0;
  std::vector<FarewellTracker> farewells;
  std::set<std::string> done;
  for (const std::string& url : trackers) {
    auto schedule = trackerSchedules.find(url);
    if (schedule == trackerSchedules.end() || !done.insert(url).second) continue;
    FarewellTracker farewell;
    farewell.url = url;
    farewell.knowsUs = schedule->second.knowsUs();
    farewell.inFlight = schedule->second.inFlight();
    farewell.inFlightEvent = schedule->second.lastSentEvent();
    // Owed now, or once a "started" in flight that reported missing bytes is answered.
    farewell.owesCompleted = schedule->second.nextEvent(complete) == AnnounceEvent::Completed ||
                             (complete && farewell.inFlight && farewell.inFlightEvent == AnnounceEvent::Started &&
                              schedule->second.lastSentLeft() > 0);
    auto line = trackerRequests.find(url);
    if (farewell.inFlight && line != trackerRequests.end()) {
      farewell.request = std::move(line->second.request);
      farewell.route = std::move(line->second.route);
      trackerRequests.erase(line);
    }
    farewells.push_back(std::move(farewell));
  }
  TrackerFarewell::UdpFunction udp;
  if (udpFarewellHook) udp = udpFarewellHook;
  const int64_t deadline = std::min<int64_t>(announceDeadline.load(), kFarewellDeadlineUs);
  TrackerFarewell::start(this, counters, std::move(farewells), std::move(udp), deadline);
}

}  // namespace nimbrel
