// The DHT node's searches: get_peers in waves towards the closest nodes of an
// info-hash, then announce_peer to the closest ones that answered.
#include <cerrno>
#include <cstring>

#include "engine/bittorrent/dht_node.h"

namespace nimbrel {

using namespace dht;

namespace {

constexpr int kLiveCandidates = 8;      // a search ends once these many closest live ones answered
constexpr int kQueriesPerWave = 3;
constexpr int64_t kWaveInterval = 15;   // seconds between waves of a search
constexpr int64_t kStepInterval = 5;    // a search is stepped at most this often
constexpr int64_t kCandidateAnswerAge = 7200;  // a restarted search keeps candidates that answered this recently

// Packs two kind letters and the search's 16-bit tid into the four-byte transaction id of a query.
// The tid is copied in host byte order, so it has to be read back the same way. out needs room for
// four bytes.
uint8_t kindTid(const char* kind, uint16_t tid, uint8_t* out) {
  out[0] = static_cast<uint8_t>(kind[0]);
  out[1] = static_cast<uint8_t>(kind[1]);
  memcpy(out + 2, &tid, 2);
  return 4;
}

}  // namespace

// The tid and the family must both match. The pointer leads into searches, so it must not be kept
// across startSearch or expireSearches, which add, overwrite and move entries.
DhtSearch* Dht::findSearch(uint16_t tid, int family) {
  for (DhtSearch& search : searches)
    if (search.tid == tid && search.family == family) return &search;
  return nullptr;
}

// Keeps the candidates sorted by distance to search.id, closest first, with each id at most once.
// A known id keeps its place and its query state, and only takes the new address, answer and
// token.
void Dht::addCandidate(DhtSearch& search, const Id& id, const Address& address, bool answered, const uint8_t* token,
                       int tokenLength, int64_t time) {
  if (address.family() != search.family) return;
  DhtSearchNode* node = nullptr;
  for (int i = 0; i < search.count; ++i) {
    if (search.nodes[i].id == id) {
      node = &search.nodes[i];
      break;
    }
  }
  if (!node) {
    int place = 0;
    while (place < search.count && compare_distance(search.nodes[place].id, id, search.id) < 0) ++place;
    // With a full list, an id no closer than the last candidate ends up here and is dropped.
    if (place >= kSearchCandidates) return;
    // A full list gives up its farthest candidate first, otherwise the shift below would write
    // past the end of nodes.
    if (search.count == kSearchCandidates) --search.count;
    for (int j = search.count; j > place; --j) search.nodes[j] = search.nodes[j - 1];
    search.nodes[place] = DhtSearchNode();
    search.nodes[place].id = id;
    ++search.count;
    node = &search.nodes[place];
  }
  node->address = address;
  // An answer clears the query count, so a node that had used up its three queries counts as live
  // again.
  if (answered) {
    node->answered = true;
    node->lastAnswer = time;
    node->lastQuery = 0;
    node->pingedCount = 0;
  }
  // A token that is missing or longer than the buffer leaves the stored one as it was.
  if (token && tokenLength > 0 && tokenLength <= kMaxTokenSize) {
    memcpy(node->token, token, tokenLength);
    node->tokenLength = tokenLength;
  }
}

// Closes the gaps in place, so the remaining candidates stay in distance order, in the searches of
// both families.
void Dht::removeCandidate(const Id& id) {
  for (DhtSearch& search : searches) {
    int kept = 0;
    for (int i = 0; i < search.count; ++i)
      if (search.nodes[i].id != id) search.nodes[kept++] = search.nodes[i];
    search.count = kept;
  }
}

void Dht::searchSendGetPeers(DhtSearch& search, DhtSearchNode& node, int64_t time) {
  uint8_t tid[4];
  kindTid("gp", search.tid, tid);
  uint8_t buffer[512];
  send(buffer, write_get_peers(buffer, sizeof buffer, envelope(tid, 4), search.id), node.address);
  // Counted when sent, not when lost: the third query without an answer in between makes
  // searchAdvance treat the node as dead.
  ++node.pingedCount;
  node.lastQuery = time;
  markQueriedById(node.id, search.family, time);
}

// Sends at most one extra query outside the waves, starting from the farthest candidate. lastStep
// stays untouched, so the timing of the next wave does not change.
void Dht::searchAskOneMore(DhtSearch& search, int64_t time) {
  for (int i = search.count - 1; i >= 0; --i) {
    DhtSearchNode& node = search.nodes[i];
    if (node.pingedCount < 3 && !node.answered && node.lastQuery < time - kWaveInterval) {
      searchSendGetPeers(search, node, time);
      return;
    }
  }
}

// Takes a search one step further. While one of the closest live candidates has not answered, it
// sends a wave of get_peers. Once they all have, it announces if there is a port, and finishes
// when nothing is left to send. A search whose candidates are all dead finishes too, since no live
// one is found that still owes an answer.
void Dht::searchAdvance(DhtSearch& search, int64_t time, DhtCallback callback, void* closure) {
  bool finished = search.count == 0;
  if (!finished) {
    bool allAnswered = true;
    for (int i = 0, live = 0; i < search.count && live < kLiveCandidates; ++i) {
      // Dead nodes do not use up one of the eight live places, so the next farther candidate moves
      // up in their stead.
      if (search.nodes[i].pingedCount >= 3) continue;
      ++live;
      if (!search.nodes[i].answered) {
        allAnswered = false;
        break;
      }
    }
    if (allAnswered) {
      // Port 0 marks a pure lookup, which ends without announcing.
      if (search.port == 0) {
        finished = true;
      } else {
        bool sent = false;
        uint8_t tid[4];
        kindTid("ap", search.tid, tid);
        for (int i = 0, live = 0; i < search.count && live < kLiveCandidates; ++i) {
          DhtSearchNode& node = search.nodes[i];
          if (node.pingedCount >= 3) continue;
          ++live;
          // Without a token there is nothing to announce with, so the node is marked as handled
          // and cannot hold the search open.
          if (node.tokenLength == 0) node.announced = true;
          if (node.announced) continue;
          uint8_t buffer[512];
          send(buffer,
               write_announce_peer(buffer, sizeof buffer, envelope(tid, 4), search.id, search.port, node.token,
                                   node.tokenLength),
               node.address);
          // Sending does not set announced, so a later step repeats the announce until the node is
          // marked or its count reaches three.
          ++node.pingedCount;
          node.lastQuery = time;
          markQueriedById(node.id, search.family, time);
          sent = true;
        }
        if (!sent) {
          finished = true;
        } else {
          search.lastStep = time;
          return;
        }
      }
    } else {
      // A search last stepped at 1000 sends nothing up to 1015 and its next wave at 1016, even if
      // it is stepped more often.
      if (search.lastStep + kWaveInterval >= time) return;
      int sent = 0;
      for (int i = 0; i < search.count && sent < kQueriesPerWave; ++i) {
        DhtSearchNode& node = search.nodes[i];
        // Nodes asked within the last 15 seconds still have time to reply. At time 1000 a node
        // asked at 985 is passed over, one asked at 984 is asked again.
        if (node.pingedCount < 3 && !node.answered && node.lastQuery < time - kWaveInterval) {
          searchSendGetPeers(search, node, time);
          ++sent;
        }
      }
      search.lastStep = time;
      return;
    }
  }
  search.done = true;
  search.lastStep = time;
  if (callback) {
    // Copied because the callback may start a search, which can grow searches and leave the
    // reference to this one dangling. For the same reason nothing reads search after the call.
    Id infoHash = search.id;
    int event = search.family == AF_INET ? kDhtEventSearchDone : kDhtEventSearchDone6;
    callback(closure, event, infoHash.data(), nullptr, 0);
  }
}

void Dht::stepSearches(int64_t time, DhtCallback callback, void* closure) {
  // By index: a callback may start a search, which may add one at the end.
  for (size_t i = 0; i < searches.size(); ++i) {
    if (!searches[i].done && searches[i].lastStep + kStepInterval <= time)
      searchAdvance(searches[i], time, callback, closure);
  }
  // Stays 0 when every search is done, so a nextSearchStep of 0 means that none is waiting.
  int64_t next = 0;
  for (const DhtSearch& search : searches) {
    if (search.done) continue;
    int64_t due = search.lastStep + kWaveInterval + random(10);
    if (next == 0 || due < next) next = due;
  }
  nextSearchStep = next;
}

void Dht::expireSearches(int64_t time) {
  for (size_t i = 0; i < searches.size();) {
    // Only the age of the last step counts, not done.
    if (searches[i].lastStep < time - kSearchExpiry) {
      // The last search fills the gap, so i stays put to check it next. The order of searches is
      // not kept.
      if (i + 1 != searches.size()) searches[i] = searches.back();
      searches.pop_back();
    } else {
      ++i;
    }
  }
}

// Restarts the search with the same info-hash and family if there is one, otherwise sets up a slot
// for a new one. Returns 1, or -1 with errno set.
int Dht::startSearch(const uint8_t* infoHash, int port, int family, DhtCallback callback, void* closure) {
  if (!setUp) {
    errno = EINVAL;
    return -1;
  }
  Table* t = table(family);
  if (!t) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  int64_t time = now();
  Id id = id_from(infoHash);

  DhtSearch* search = nullptr;
  for (DhtSearch& existing : searches) {
    if (existing.family == family && existing.id == id) {
      search = &existing;
      break;
    }
  }
  if (search) {
    search->done = false;
    int kept = 0;
    for (int i = 0; i < search->count; ++i) {
      DhtSearchNode node = search->nodes[i];
      // A restart at time 10000 keeps candidates that answered at 2800 or later and were not given
      // up. Their tokens and answers are cleared, so they must answer again before the search can
      // announce to them.
      if (node.pingedCount >= 3 || node.lastAnswer < time - kCandidateAnswerAge) continue;
      node.pingedCount = 0;
      node.tokenLength = 0;
      node.answered = false;
      node.announced = false;
      search->nodes[kept++] = node;
    }
    search->count = kept;
  } else {
    DhtSearch* oldest = nullptr;
    for (DhtSearch& existing : searches)
      if (existing.done && (!oldest || existing.lastStep < oldest->lastStep)) oldest = &existing;
    // Slots are chosen in order: the longest-finished search if it has expired, a new slot while
    // there is room, then that finished search even if it is recent. A running search is never
    // displaced.
    if (oldest && oldest->lastStep < time - kSearchExpiry) {
      search = oldest;
    } else if (static_cast<int>(searches.size()) < kMaxSearches) {
      searches.emplace_back();
      search = &searches.back();
    } else if (oldest) {
      search = oldest;
    } else {
      errno = ENOSPC;
      return -1;
    }
    *search = DhtSearch();
    search->family = family;
    // A reused slot gets a new tid, so findSearch no longer takes it for the search it held
    // before.
    search->tid = searchCounter++;
    search->id = id;
  }
  search->port = static_cast<uint16_t>(port);

  auto addBucket = [&](int index) {
    const DhtBucket& bucket = t->buckets[index];
    for (int i = 0; i < bucket.count; ++i)
      addCandidate(*search, bucket.nodes[i].id, bucket.nodes[i].address, false, nullptr, 0, time);
  };
  int index = findBucket(*t, id);
  int size = static_cast<int>(t->buckets.size());
  addBucket(index);
  // Widens outwards from the bucket of the info-hash: from index 5 it adds 6 and 4, then 7 and 3,
  // until the list is full or the table runs out.
  for (int next = index + 1, previous = index - 1;
       search->count < kSearchCandidates && (next < size || previous >= 0); ++next, --previous) {
    if (next < size) addBucket(next);
    if (previous >= 0) addBucket(previous);
  }
  int ownIndex = findBucket(*t, own);
  if (search->count < kSearchCandidates && ownIndex != index) addBucket(ownIndex);

  // The first step runs at once, so with no candidates the callback is called before this method
  // returns. It may also reshape searches, so search must not be used afterwards.
  searchAdvance(*search, time, callback, closure);
  nextSearchStep = time;
  return 1;
}

}  // namespace nimbrel
