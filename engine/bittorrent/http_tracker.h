#pragma once
// The pieces of a tracker announce that need no loop: the tracker list a torrent
// announces to, the rotation through it, the announce URL with its escaping, and
// the compact peers of an HTTP tracker's reply.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/bittorrent/torrent_peer_list.h"
#include "engine/bittorrent/tracker_schedule.h"

namespace nimbrel {

class DownloadLocalServer;
class ServiceRequest;

// Trackers announced to per round at most, and the time between rounds (seconds of
// the engine clock); a tracker is announced to in a round only when its schedule
// says it is due.
constexpr size_t kTrackersPerRound = 10;
constexpr int kFirstAnnounceSeconds = 1;
constexpr int kAnnounceIntervalSeconds = 15;
// Time allowed for one HTTP announce, and the longest reply body read.
constexpr int kTrackerTimeoutSeconds = 10;
constexpr size_t kMaxTrackerReplyBody = 256 * 1024;
// Peers asked of a tracker.
constexpr int kTrackerNumwant = 200;

// The 20 bytes as query text: A-Y, a-y, 0-8, "-", ".", "_" and "*" stay; a space
// becomes "+"; every other byte (Z, z and 9 included) is "%XX", upper-case hex.
std::string url_escape_hash(const uint8_t* bytes);

// What one announce reports.
struct AnnounceQuery {
  const uint8_t* infoHash = nullptr;  // 20 bytes
  const uint8_t* peerId = nullptr;    // 20 bytes
  uint16_t port = 0;                  // our incoming-peer listener
  uint64_t uploaded = 0;
  uint64_t downloaded = 0;
  uint64_t left = 0;
  const uint8_t* ipv6 = nullptr;  // our global IPv6 address (16 bytes), or null
  AnnounceEvent event = AnnounceEvent::Started;
};

// The tracker URL, "?" ("&" when it carries a query already), then info_hash,
// peer_id, port, uploaded, downloaded, left, event (left out for
// AnnounceEvent::None), key=0, compact=1, numwant=200 and, with an IPv6 address,
// ipv6 (escaped, ":" as %3A).
std::string build_announce_url(const std::string& tracker, const AnnounceQuery& query);

// The parts of a tracker URL. False when it does not parse or names no host.
struct TrackerUrl {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  uint16_t port = 80;  // 80 when the URL names none
  std::string target;  // path and "?query"; "/" when both are absent
};
bool parse_tracker_url(const std::string& url, TrackerUrl* out);
// "host:port", or "[host]:port" for an IPv6 literal.
std::string tracker_endpoint(const TrackerUrl& url);

// Appends the peers of an HTTP tracker reply (a bencoded dictionary whose "peers"
// and "peers6" are compact strings) to out, up to limit entries in total. Any other
// key, a list-form "peers", a body that is not bencode or not a dictionary yield
// nothing. Returns how many were appended.
size_t parse_announce_reply(const uint8_t* body, size_t length, size_t limit, std::vector<PeerAddress>* out);

// What an HTTP announce brought: status 200 and a bencoded dictionary is an
// answer (its "interval", "min interval" and compact peers read), unless it holds
// a "failure reason" (a refusal, with that text); any other status (0: no reply)
// or body is no answer.
AnnounceOutcome read_announce_reply(int status, const uint8_t* body, size_t length);

// The request that carries one tracker's announces on loop: a tracker's host name
// may resolve to IPv4 or IPv6, and its reply body is bounded by
// kMaxTrackerReplyBody. onReply hears the status (0 without a reply) and the body.
std::unique_ptr<ServiceRequest> make_tracker_request(
    DownloadLocalServer* loop, std::function<void(int status, const uint8_t* body, size_t length)> onReply);

// The torrent's own trackers: the first URL of every tier of its "announce-list";
// without one (absent or empty), its single "announce" URL as the one tier.
std::vector<std::string> torrent_trackers(const std::vector<std::string>& announceList, const std::string& announce);

// The tracker list of a torrent, in announce order: the first URL of every tier of
// its announce-list, the engine's list, then the built-in IPv6 trackers whose host
// names are set (udp :6969, udp :80, http :80, udp :6969, each "/announce").
// Repeats are kept.
std::vector<std::string> build_tracker_list(const std::vector<std::string>& announceList,
                                            const std::vector<std::string>& engineTrackers,
                                            const std::vector<std::string>& ipv6TrackerHosts);

// The trackers of the next round: up to `most` entries from *cursor on, wrapping at
// the end, each URL once, skipping those for which `due` says false (null: every
// one is due); the list is looked through once at most, and *cursor moves past the
// last entry looked at. An empty list gives nothing.
std::vector<std::string> take_tracker_round(const std::vector<std::string>& trackers, int32_t* cursor,
                                            size_t most = kTrackersPerRound,
                                            const std::function<bool(const std::string&)>& due = nullptr);

}  // namespace nimbrel
