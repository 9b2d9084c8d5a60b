#pragma once
// When a torrent announces to one tracker, and with which event: the tracker's own
// "interval" and "min interval" are kept (never below the announce cycle), a
// refused or unanswered announce makes the tracker wait longer each time, "started"
// goes out until the tracker answered it, and "completed" once after the tracker
// was told of missing bytes and the torrent has none left. Plain values on the
// engine clock (microseconds); the torrent task keeps one per tracker URL.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/bittorrent/torrent_peer_list.h"

namespace nimbrel {

// The event of an announce, numbered as the UDP tracker protocol sends it.
enum class AnnounceEvent : uint32_t { None = 0, Completed = 1, Started = 2, Stopped = 3 };

// The value of the HTTP "event" parameter: "completed", "started", "stopped";
// empty for None (the parameter is then left out).
const char* announce_event_text(AnnounceEvent event);

// What one announce brought back.
struct AnnounceOutcome {
  // The tracker answered and did not refuse (an HTTP 200 whose body is a bencoded
  // dictionary without "failure reason", or a UDP announce reply).
  bool answered = false;
  // The tracker refused with this text (HTTP "failure reason", UDP error reply);
  // empty when it refused nothing or did not answer.
  std::string failureReason;
  // The tracker's "interval" and "min interval", seconds; 0 when it gave none.
  int64_t intervalSeconds = 0;
  int64_t minIntervalSeconds = 0;
  // Every peer of the reply, in its order.
  std::vector<PeerAddress> peers;
};

class TrackerSchedule {
 public:
  // No announce to one tracker comes sooner than this after the last one, seconds
  // (the torrent's announce cycle).
  static constexpr int64_t kShortestIntervalSeconds = 15;
  // Longest interval taken from a tracker, seconds.
  static constexpr int64_t kLongestIntervalSeconds = 24 * 3600;
  // After a failed announce the tracker waits 30 s, doubling with every further
  // failure in a row, up to this many seconds.
  static constexpr int64_t kLongestRetrySeconds = 1800;

  // The event the next announce carries: Started until the tracker answered one;
  // then Completed once, when it was last told of missing bytes and `complete`
  // (no bytes are left now); else None.
  AnnounceEvent nextEvent(bool complete) const;
  // True when an announce may go now (engine clock, microseconds): none is awaited,
  // the tracker's shortest wait is over, and either its interval is over or a
  // "completed" is owed.
  bool isDue(int64_t nowUs, bool complete) const;
  // An announce with event and the bytes it reported left went out at nowUs.
  void noteSent(int64_t nowUs, AnnounceEvent event, uint64_t left);
  // Its outcome arrived at nowUs.
  void noteOutcome(int64_t nowUs, const AnnounceOutcome& outcome);

  // Engine-clock microseconds: the interval's end, and the time before which no
  // announce goes (0: none yet).
  int64_t nextAnnounceUs() const { return intervalEndUs; }
  int64_t earliestAnnounceUs() const { return earliestUs; }
  bool inFlight() const { return awaiting; }
  // The event and the bytes left of the last announce sent (the one in flight
  // while inFlight).
  AnnounceEvent lastSentEvent() const { return sentEvent; }
  uint64_t lastSentLeft() const { return sentLeft; }
  // The tracker answered a "started" of this run: it lists us.
  bool knowsUs() const { return startedAnswered; }
  // Announces in a row that failed.
  int failures() const { return failuresInRow; }
  // The peers of a reply that are looked at now: its first `turn` entries from
  // where the last reply's ended (all of a reply of at most `turn`; see
  // take_peer_turn). Up to `keep` entries after them are kept, in place of what
  // was kept of the tracker's earlier replies, for takeKeptPeers; the reply after
  // this one starts past them.
  std::vector<PeerAddress> takeReplyPeers(const std::vector<PeerAddress>& peers, size_t turn, size_t keep);
  // The next `most` of the peers kept (fewer at their end); empty once all were taken.
  std::vector<PeerAddress> takeKeptPeers(size_t most);
  size_t keptPeerCount() const { return kept.size() - keptTaken; }

 private:
  int64_t intervalEndUs = 0;
  int64_t earliestUs = 0;
  bool awaiting = false;
  AnnounceEvent sentEvent = AnnounceEvent::None;
  uint64_t sentLeft = 0;
  bool startedAnswered = false;
  bool toldIncomplete = false;
  bool completedAnswered = false;
  int failuresInRow = 0;
  size_t nextPeer = 0;  // where the next reply's turn begins
  std::vector<PeerAddress> kept;
  size_t keptTaken = 0;  // entries of kept handed out
};

// Peers of a torrent's tracker replies kept for later turns, all trackers together, at most.
constexpr size_t kMaxKeptTrackerPeers = 10000;

// The peers of one reply that are looked at: all of them when there are at most
// `most`; else `most` of them from *cursor on (wrapping at the end), and *cursor
// moves past them, so that the replies of a tracker that lists many peers take
// every one in turn.
std::vector<PeerAddress> take_peer_turn(const std::vector<PeerAddress>& peers, size_t* cursor, size_t most);

}  // namespace nimbrel
