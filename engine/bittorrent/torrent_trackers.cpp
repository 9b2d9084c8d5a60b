// The torrent task's tracker announces: the list built at start, a round of up to
// ten trackers 1 s after the start and every 15 s after that, HTTP announces
// through one request per tracker URL, and "udp://" trackers handed to the UDP
// tracker client.
#include <event2/event.h>
#include <sys/socket.h>

#include <atomic>

#include "engine/bittorrent/http_tracker.h"
#include "engine/bittorrent/incoming_peer_listener.h"
#include "engine/bittorrent/torrent_download_task.h"
#include "engine/common/engine_config.h"
#include "engine/common/engine_log.h"
#include "engine/common/net_helpers.h"
#include "engine/common/torrent_info.h"
#include "engine/download/download_local_server.h"
#include "engine/download/engine_manager.h"
#include "engine/download/service_request.h"

namespace nimbrel {
namespace {

TorrentDownloadTask::UdpTrackerFunction udpTrackerHook = nullptr;
std::atomic<int64_t> announceDeadline{int64_t{kTrackerTimeoutSeconds} * 1000000};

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

void TorrentDownloadTask::setAnnounceDeadline(int64_t microseconds) {
  announceDeadline = microseconds > 0 ? microseconds : int64_t{kTrackerTimeoutSeconds} * 1000000;
}

void TorrentDownloadTask::startAnnouncing() {
  trackers = build_tracker_list(torrentInfo ? torrent_trackers(torrentInfo->announceList, torrentInfo->announce)
                                            : std::vector<std::string>(),
                                EngineManager::getInstance()->getTrackers(),
                                EngineConfig::getInstance()->builtinIpv6TrackerHosts);
  trackerCursor = 0;
  if (!announceTimer) announceTimer = evtimer_new(loopServer()->getEventBase(), announceTimerCallback, this);
  if (!announceTimer) return;
  timeval first{kFirstAnnounceSeconds, 0};
  evtimer_add(announceTimer, &first);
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
  task->announceRound();
  if (task->announceTimer) {
    timeval next{kAnnounceIntervalSeconds, 0};
    evtimer_add(task->announceTimer, &next);
  }
}

void TorrentDownloadTask::announceRound() {
  if (stopped) return;
  for (const std::string& url : take_tracker_round(trackers, &trackerCursor)) announceToTracker(url);
}

size_t TorrentDownloadTask::trackerRequestsInFlight() const {
  size_t count = 0;
  for (const auto& entry : trackerRequests)
    if (entry.second->inFlight()) ++count;
  return count;
}

void TorrentDownloadTask::announceToTracker(const std::string& url) {
  if (stopped || !started) return;
  TrackerUrl parsed;
  if (!parse_tracker_url(url, &parsed)) return;
  if (parsed.scheme == "udp") {
    if (udpTrackerHook) udpTrackerHook(this, parsed.host, parsed.port);
    return;
  }
  if (parsed.scheme != "http") return;

  AnnounceQuery query;
  query.infoHash = infoHash;
  query.peerId = peerId;
  query.port = static_cast<uint16_t>(IncomingPeerListener::getInstance()->getListenPort());
  query.uploaded = uploadedBytes;
  query.downloaded = downloadedBytes;
  query.left = getLeftBytes();
  query.ipv6 = get_global_ipv6();
  TrackerUrl announce;
  if (!parse_tracker_url(build_announce_url(url, query), &announce)) return;

  std::unique_ptr<ServiceRequest>& request = trackerRequests[url];
  if (!request) {
    request = make_tracker_request(
        loopServer(), [this](int status, const uint8_t* body, size_t length) { onAnnounceReply(status, body, length); });
  }
  // A reply still awaited from this tracker is given up: this announce replaces it.
  if (request->sendGet(tracker_endpoint(announce), announce.target, announceDeadline.load()) != 0)
    engine_logf("tracker announce to %s could not start", parsed.host.c_str());  // the URL may hold a key
}

void TorrentDownloadTask::onAnnounceReply(int status, const uint8_t* body, size_t length) {
  if (stopped || status != 200 || length == 0) return;
  std::vector<PeerAddress> peers;
  parse_announce_reply(body, length, kMaxPeersPerTrackerReply, &peers);
  (void)addPeers(peers, kMaxPeersPerTrackerReply);
}

}  // namespace nimbrel
