// The DHT node's routing table: buckets, node quality, splits, expiry, refresh,
// node counting and the closest-nodes lists of replies.
#include <algorithm>
#include <cstring>

#include "engine/bittorrent/dht_node.h"

namespace nimbrel {

using namespace dht;

// Buckets are sorted by rangeStart, and each covers the ids from its own start up to the next
// one's. upper_bound finds the first bucket that starts beyond id, so the one before it holds id,
// and an id equal to a rangeStart belongs to that bucket. Returns -1 for an empty table, so
// callers check before indexing.
int Dht::findBucket(const Table& t, const Id& id) const {
  if (t.buckets.empty()) return -1;
  auto after = std::upper_bound(t.buckets.begin(), t.buckets.end(), id,
                                [](const Id& value, const DhtBucket& bucket) { return value < bucket.rangeStart; });
  return static_cast<int>(after - t.buckets.begin()) - 1;
}

bool Dht::inBucket(const Table& t, int index, const Id& id) const {
  if (index < 0 || index >= static_cast<int>(t.buckets.size())) return false;
  if (id < t.buckets[index].rangeStart) return false;
  return index + 1 == static_cast<int>(t.buckets.size()) || id < t.buckets[index + 1].rangeStart;
}

// Gives the first bit, counted from the top bit of byte 0, that the ids of the bucket do not
// share. The next bucket's start is needed because a start of zero does not show how narrow the
// range is: with starts 0x00.. and 0x80.., bucket 0 gets bit 1 and would split at 0x40...
int Dht::splitBit(const Table& t, int index) const {
  int bit = lowest_set_bit(t.buckets[index].rangeStart);
  if (index + 1 < static_cast<int>(t.buckets.size()))
    bit = std::max(bit, lowest_set_bit(t.buckets[index + 1].rangeStart));
  return bit + 1;
}

bool Dht::isGood(const DhtNode& node, int64_t time) {
  // A lastReply of 0 means the node never replied; the explicit test keeps such a node out even
  // when the clock is still smaller than the age limit.
  return node.pingedCount <= 2 && node.lastReply > 0 && node.lastReply >= time - kGoodReplyAge &&
         node.lastHeard >= time - kGoodHeardAge;
}

// The candidate is an address without an id, so it cannot be moved into the bucket here. The slot
// is emptied before the ping, so one candidate is pinged once and the next newcomer can take its
// place.
void Dht::pingCandidate(DhtBucket& bucket) {
  if (bucket.candidate.empty()) return;
  Address candidate = bucket.candidate;
  bucket.candidate = Address();
  sendPingTo(candidate);
}

void Dht::markQueried(DhtNode& node, DhtBucket& bucket, int64_t time) {
  ++node.pingedCount;
  node.lastPinged = time;
  // The count goes back to 0 only on a reply (level 2 in noteNode), so 3 means three queries in a
  // row without one. The node is then likely to be replaced, and the candidate is tried.
  if (node.pingedCount >= 3) pingCandidate(bucket);
}

void Dht::markQueriedById(const Id& id, int family, int64_t time) {
  Table* t = table(family);
  if (!t) return;
  int index = findBucket(*t, id);
  if (index < 0) return;
  DhtBucket& bucket = t->buckets[index];
  for (int i = 0; i < bucket.count; ++i) {
    if (bucket.nodes[i].id == id) {
      markQueried(bucket.nodes[i], bucket, time);
      return;
    }
  }
}

// Records a sighting of a node. Level 0 leaves the node's times alone, level 1 counts as hearing
// from it, and level 2 counts as a reply, which also clears its unanswered queries and marks the
// bucket as fresh.
void Dht::noteNode(const Id& id, const Address& address, int level, int64_t time) {
  Table* t = table(address.family());
  if (!t || id == own || isBogus(address)) return;
  int index = findBucket(*t, id);
  if (index < 0) return;
  DhtBucket& bucket = t->buckets[index];
  if (level == 2) bucket.lastChanged = time;

  for (int i = 0; i < bucket.count; ++i) {
    DhtNode& node = bucket.nodes[i];
    if (node.id != id) continue;
    if (level >= 1) {
      node.address = address;
      node.lastHeard = time;
      if (level == 2) {
        node.lastReply = time;
        node.pingedCount = 0;
        node.lastPinged = 0;
      }
    } else if (node.lastHeard < time - kGoodHeardAge) {
      node.address = address;
    }
    return;
  }

  bool ownBucket = inBucket(*t, index, own);
  if (ownBucket) ownBucketGrew[family_index(address.family())] = time;

  DhtNode fresh;
  fresh.id = id;
  fresh.address = address;
  fresh.lastHeard = level >= 1 ? time : 0;
  fresh.lastReply = level == 2 ? time : 0;
  for (int i = 0; i < bucket.count; ++i) {
    DhtNode& node = bucket.nodes[i];
    // The wait after the last query leaves time for a late reply before the node loses its slot.
    if (node.pingedCount >= 3 && node.lastPinged < time - kPingInterval) {
      node = fresh;
      return;
    }
  }
  if (bucket.count < kBucketSize) {
    std::move_backward(bucket.nodes, bucket.nodes + bucket.count, bucket.nodes + bucket.count + 1);
    bucket.nodes[0] = fresh;
    ++bucket.count;
    return;
  }

  // Full: ask one dubious node whether it is still there, then split the own
  // bucket or remember the newcomer as the bucket's candidate.
  bool anyDubious = false, pinged = false;
  for (int i = 0; i < bucket.count; ++i) {
    DhtNode& node = bucket.nodes[i];
    if (isGood(node, time)) continue;
    anyDubious = true;
    if (!pinged && node.lastPinged < time - kPingInterval) {
      sendPingTo(node.address);
      // Counted directly and not through markQueried, so this ping does not also use up the
      // bucket's candidate.
      ++node.pingedCount;
      node.lastPinged = time;
      pinged = true;
    }
  }
  // Only the bucket around our own id splits, which keeps the table detailed near us and coarse
  // elsewhere. With a dubious node present it waits for that node to free a slot, unless this is
  // the sole bucket.
  if (ownBucket && (!anyDubious || t->buckets.size() == 1)) {
    // The split inserts into the vector and invalidates the bucket reference, so the insertion
    // starts again from the lookup. The recursion ends because each split narrows the range by one
    // bit.
    if (splitBucket(*t, index, time)) noteNode(id, address, level, time);
    return;
  }
  // A node that contacted us replaces an earlier candidate; one merely heard of fills an empty
  // slot.
  if (level >= 1 || bucket.candidate.empty()) bucket.candidate = address;
}

bool Dht::splitBucket(Table& t, int index, int64_t time) {
  int bit = splitBit(t, index);
  if (bit >= kIdSize * 8) return false;
  DhtBucket fresh;
  fresh.rangeStart = t.buckets[index].rangeStart;
  fresh.rangeStart[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  fresh.lastChanged = t.buckets[index].lastChanged;

  DhtBucket& old = t.buckets[index];
  // The candidate could belong to either half, so it is pinged now and not carried over.
  pingCandidate(old);
  int kept = 0;
  for (int i = 0; i < old.count; ++i) {
    if (old.nodes[i].id < fresh.rangeStart)
      old.nodes[kept++] = old.nodes[i];
    else
      fresh.nodes[fresh.count++] = old.nodes[i];
  }
  old.count = kept;
  // The new half starts above the old one and below the next bucket, so inserting it right after
  // keeps the order findBucket depends on. The reference old must not be used after this.
  t.buckets.insert(t.buckets.begin() + index + 1, fresh);
  return true;
}

void Dht::expireTables(int64_t time) {
  for (Table& t : tables) {
    for (DhtBucket& bucket : t.buckets) {
      int kept = 0;
      // Nodes are dropped at four unanswered queries, one later than the point where noteNode may
      // overwrite them.
      for (int i = 0; i < bucket.count; ++i)
        if (bucket.nodes[i].pingedCount < 4) bucket.nodes[kept++] = bucket.nodes[i];
      bool lost = kept < bucket.count;
      bucket.count = kept;
      if (lost) pingCandidate(bucket);
    }
  }
  nextExpiry = time + 120 + random(240);
  expireStorage(time);
  expireSearches(time);
}

// Prefers the bucket itself, but moves to a neighbour when it is empty and otherwise about one
// time in eight for each side. A result other than -1 has at least one node, which the callers
// need for random(bucket.count).
int Dht::pickBucketToAsk(const Table& t, int index) {
  int size = static_cast<int>(t.buckets.size());
  int chosen = index;
  if (index + 1 < size && (t.buckets[chosen].count == 0 || random(8) == 0)) chosen = index + 1;
  if (index > 0 && t.buckets[index - 1].count > 0 && (t.buckets[chosen].count == 0 || random(8) == 0))
    chosen = index - 1;
  return t.buckets[chosen].count > 0 ? chosen : -1;
}

int Dht::wantForRefresh(int family, const Id& target) {
  if (socket4 < 0 || socket6 < 0) return 0;
  const Table* other = table(family == AF_INET ? AF_INET6 : AF_INET);
  if (!other) return 0;
  int index = findBucket(*other, target);
  if (index >= 0 && (other->buckets[index].count < kBucketSize || random(37) == 0))
    return kWantNodes4 | kWantNodes6;
  return 0;
}

int Dht::refreshStaleBucket(int family, int64_t time) {
  Table* t = table(family);
  if (!t) return 0;
  for (int i = 0; i < static_cast<int>(t->buckets.size()); ++i) {
    // Sending a query does not update lastChanged; only a level 2 sighting does. A bucket
    // therefore stays due until a node in its range replies.
    if (t->buckets[i].lastChanged >= time - kStaleBucketAge) continue;
    int asked = pickBucketToAsk(*t, i);
    if (asked < 0) continue;
    Id target = t->buckets[i].rangeStart;
    int bit = splitBit(*t, i);
    if (bit < kIdSize * 8) {
      uint8_t noise[kIdSize];
      fillRandom(noise, sizeof noise);
      // Keeps the shared prefix and randomizes the rest, so the target stays inside the bucket.
      // With start 0x80.. and bit 3, the first byte falls between 0x80 and 0x9F.
      for (int b = bit; b < kIdSize * 8; ++b) {
        uint8_t mask = static_cast<uint8_t>(0x80 >> (b % 8));
        target[b / 8] = static_cast<uint8_t>((target[b / 8] & ~mask) | (noise[b / 8] & mask));
      }
    }
    DhtBucket& bucket = t->buckets[asked];
    DhtNode& node = bucket.nodes[random(bucket.count)];
    sendFindNode(node.address, target, wantForRefresh(family, target));
    markQueried(node, bucket, time);
    return 1;
  }
  return 0;
}

int Dht::refreshNeighbourhood(int family, int64_t time) {
  Table* t = table(family);
  if (!t) return 0;
  // The target differs from our own id in at most the last byte, so the answers bring the nodes
  // nearest to us.
  Id target = own;
  target[kIdSize - 1] = static_cast<uint8_t>(random(256));
  int asked = pickBucketToAsk(*t, findBucket(*t, own));
  if (asked >= 0) {
    DhtBucket& bucket = t->buckets[asked];
    DhtNode& node = bucket.nodes[random(bucket.count)];
    sendFindNode(node.address, target, socket4 >= 0 && socket6 >= 0 ? kWantNodes4 | kWantNodes6 : 0);
    markQueried(node, bucket, time);
  }
  return 1;
}

int Dht::closestNodes(int family, const Id& target, uint8_t* out, int64_t time) const {
  const Table* t = table(family);
  if (!t) return 0;
  int index = findBucket(*t, target);
  const DhtNode* closest[kBucketSize];
  int count = 0;
  // Only the target's bucket and its two neighbours are searched, so the result is an
  // approximation of the closest nodes in the table.
  for (int b : {index, index + 1, index - 1}) {
    if (b < 0 || b >= static_cast<int>(t->buckets.size())) continue;
    const DhtBucket& bucket = t->buckets[b];
    for (int i = 0; i < bucket.count; ++i) {
      const DhtNode& node = bucket.nodes[i];
      if (!isGood(node, time)) continue;
      int place = 0;
      while (place < count && compare_distance(closest[place]->id, node.id, target) < 0) ++place;
      if (place < count && closest[place]->id == node.id) continue;
      if (place >= kBucketSize) continue;
      int newCount = std::min(count + 1, kBucketSize);
      // Insertion into a list sorted by distance. When it is full, newCount stays at kBucketSize
      // and the shift overwrites the farthest entry: with 8 entries and place 5, entries 5 and 6
      // move to 6 and 7.
      for (int j = newCount - 1; j > place; --j) closest[j] = closest[j - 1];
      closest[place] = &node;
      count = newCount;
    }
  }
  int size = family == AF_INET ? kCompactNode4Size : kCompactNode6Size;
  for (int i = 0; i < count; ++i) {
    memcpy(out + i * size, closest[i]->id.data(), kIdSize);
    closest[i]->address.writeCompact(out + i * size + kIdSize);
  }
  return count * size;
}

int Dht::countNodes(int family, int* good, int* dubious, int* candidates, int* incoming) const {
  int goodCount = 0, dubiousCount = 0, candidateCount = 0, incomingCount = 0;
  const Table& t = tables[family == AF_INET ? 0 : 1];
  if (t.present) {
    int64_t time = now();
    for (const DhtBucket& bucket : t.buckets) {
      if (!bucket.candidate.empty()) ++candidateCount;
      for (int i = 0; i < bucket.count; ++i) {
        const DhtNode& node = bucket.nodes[i];
        if (isGood(node, time)) {
          ++goodCount;
          // A reply sets both times to the same value, so a later lastHeard means the node has
          // since sent us something other than a reply.
          if (node.lastReply < node.lastHeard) ++incomingCount;
        } else {
          ++dubiousCount;
        }
      }
    }
  }
  if (good) *good = goodCount;
  if (dubious) *dubious = dubiousCount;
  if (candidates) *candidates = candidateCount;
  if (incoming) *incoming = incomingCount;
  return goodCount + dubiousCount;
}

int Dht::collectGoodNodes(sockaddr_in* nodes4, int* count4, sockaddr_in6* nodes6, int* count6) const {
  int64_t time = now();
  // One generic lambda serves both families: the type of out sets how many address bytes are
  // copied. A null count means a limit of 0, and a null array or missing table sets the count to
  // 0.
  auto collect = [&](int family, auto* out, int* count) {
    int limit = count ? *count : 0;
    int copied = 0;
    const Table* t = table(family);
    if (t && out && limit > 0) {
      int ownIndex = findBucket(*t, own);
      auto take = [&](const DhtBucket& bucket) {
        for (int i = 0; i < bucket.count && copied < limit; ++i) {
          if (!isGood(bucket.nodes[i], time)) continue;
          memcpy(&out[copied++], &bucket.nodes[i].address.any, sizeof out[0]);
        }
      };
      // Needs a present table to have a bucket covering our own id, since ownIndex is used
      // unchecked.
      take(t->buckets[ownIndex]);
      for (int b = 0; b < static_cast<int>(t->buckets.size()); ++b)
        if (b != ownIndex) take(t->buckets[b]);
    }
    if (count) *count = copied;
    return copied;
  };
  return collect(AF_INET, nodes4, count4) + collect(AF_INET6, nodes6, count6);
}

int Dht::bucketCount(int family) const {
  const Table* t = table(family);
  return t ? static_cast<int>(t->buckets.size()) : 0;
}

}  // namespace nimbrel
