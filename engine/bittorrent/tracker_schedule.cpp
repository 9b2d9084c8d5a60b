/*
 * Decides when one tracker may be asked again and which event that announce carries, and rations
 * the peers its replies bring. The sender calls noteSent before an announce goes out and
 * noteOutcome once it ends, because the outcome is judged by the event and byte count stored at
 * sending. The two times set there, earliestUs and intervalEndUs, are what isDue compares with the
 * clock.
 */
#include "engine/bittorrent/tracker_schedule.h"

#include <algorithm>

namespace nimbrel {
namespace {

constexpr int64_t kMicrosecondsPerSecond = 1000000;

// seconds within [kShortestIntervalSeconds, longest]; `fallback` when 0 or less.
int64_t boundedSeconds(int64_t seconds, int64_t fallback, int64_t longest) {
  if (seconds <= 0) seconds = fallback;
  return std::min(std::max(seconds, TrackerSchedule::kShortestIntervalSeconds), longest);
}

}  // namespace

const char* announce_event_text(AnnounceEvent event) {
  switch (event) {
    case AnnounceEvent::Completed:
      return "completed";
    case AnnounceEvent::Started:
      return "started";
    case AnnounceEvent::Stopped:
      return "stopped";
    case AnnounceEvent::None:
      break;
  }
  return "";
}

AnnounceEvent TrackerSchedule::nextEvent(bool complete) const {
  if (!startedAnswered) return AnnounceEvent::Started;
  // A torrent that was already whole at its first answered announce never reported missing bytes,
  // so it owes no "completed".
  if (complete && toldIncomplete && !completedAnswered) return AnnounceEvent::Completed;
  return AnnounceEvent::None;
}

bool TrackerSchedule::isDue(int64_t nowUs, bool complete) const {
  if (awaiting || nowUs < earliestUs) return false;
  // An owed "completed" cuts the regular interval short, but never the minimum wait checked above.
  return nowUs >= intervalEndUs || nextEvent(complete) == AnnounceEvent::Completed;
}

void TrackerSchedule::noteSent(int64_t, AnnounceEvent event, uint64_t left) {
  awaiting = true;
  sentEvent = event;
  sentLeft = left;
}

void TrackerSchedule::noteOutcome(int64_t nowUs, const AnnounceOutcome& outcome) {
  awaiting = false;
  if (outcome.answered) {
    failuresInRow = 0;
    if (sentEvent == AnnounceEvent::Started) startedAnswered = true;
    if (sentEvent == AnnounceEvent::Completed) completedAnswered = true;
    toldIncomplete = sentLeft > 0;
    const int64_t interval =
        boundedSeconds(outcome.intervalSeconds, kShortestIntervalSeconds, kLongestIntervalSeconds);
    // Capping at interval keeps earliestUs from passing intervalEndUs.
    const int64_t shortest = boundedSeconds(outcome.minIntervalSeconds, kShortestIntervalSeconds, interval);
    intervalEndUs = nowUs + interval * kMicrosecondsPerSecond;
    earliestUs = nowUs + shortest * kMicrosecondsPerSecond;
    return;
  }
  failuresInRow = std::min(failuresInRow + 1, 30);
  // The count is raised first, so the first failure waits twice the shortest interval, the second
  // four times, and from the seventh on 128 times, each capped by kLongestRetrySeconds.
  int64_t wait = std::min(kShortestIntervalSeconds << std::min(failuresInRow, 7), kLongestRetrySeconds);
  // A refusal that names a wait of its own is kept to it as well.
  const int64_t named = std::max(outcome.minIntervalSeconds, outcome.intervalSeconds);
  if (named > 0) wait = std::max(wait, boundedSeconds(named, kShortestIntervalSeconds, kLongestIntervalSeconds));
  intervalEndUs = earliestUs = nowUs + wait * kMicrosecondsPerSecond;
}

std::vector<PeerAddress> TrackerSchedule::takeReplyPeers(const std::vector<PeerAddress>& peers, size_t turn,
                                                         size_t keep) {
  // The cursor moves past the kept peers too, so the next long reply starts after them; whatever
  // was kept from the previous reply is dropped.
  std::vector<PeerAddress> window = take_peer_turn(peers, &nextPeer, turn + keep);
  kept.clear();
  keptTaken = 0;
  if (window.size() > turn) {
    kept.assign(window.begin() + static_cast<std::ptrdiff_t>(turn), window.end());
    window.resize(turn);
  }
  kept.shrink_to_fit();
  return window;
}

std::vector<PeerAddress> TrackerSchedule::takeKeptPeers(size_t most) {
  const size_t count = std::min(most, keptPeerCount());
  std::vector<PeerAddress> taken(kept.begin() + static_cast<std::ptrdiff_t>(keptTaken),
                                 kept.begin() + static_cast<std::ptrdiff_t>(keptTaken + count));
  keptTaken += count;
  // Once the last kept peer is taken, the swap releases the storage and the offset restarts.
  if (keptTaken == kept.size()) {
    std::vector<PeerAddress>().swap(kept);
    keptTaken = 0;
  }
  return taken;
}

std::vector<PeerAddress> take_peer_turn(const std::vector<PeerAddress>& peers, size_t* cursor, size_t most) {
  // An empty list also returns here, so the modulo below never divides by zero.
  if (peers.size() <= most) return peers;
  std::vector<PeerAddress> turn;
  turn.reserve(most);
  // The list may have shrunk since the last turn, hence the modulo. With 5 peers, cursor 4 and
  // most 3, indices 4, 0 and 1 are taken and the cursor becomes 2.
  size_t at = *cursor % peers.size();
  for (size_t i = 0; i < most; ++i) {
    turn.push_back(peers[at]);
    at = at + 1 == peers.size() ? 0 : at + 1;
  }
  *cursor = at;
  return turn;
}

}  // namespace nimbrel
