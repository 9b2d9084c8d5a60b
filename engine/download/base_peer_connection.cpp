#include "engine/download/base_peer_connection.h"

#include <atomic>

#include "engine/download/download_local_server.h"
#include "engine/download/download_resource.h"
#include "engine/download/engine_manager.h"
#include "platform/clock.h"

namespace nimbrel {
namespace {

constexpr int64_t kMicrosecondsPerSecond = 1000000;

// Incremented on the loop thread only; atomic so that tests may build connections
// on their own thread.
std::atomic<uint64_t> connectionCounter{0};

ConnectionTimersFactory& installedTimersFactory() {
  static ConnectionTimersFactory factory;
  return factory;
}

uint64_t nowMicroseconds() { return static_cast<uint64_t>(wall_clock_us()); }

// Bytes of one requested piece; a record with a negative length counts nothing.
uint64_t pieceBytes(const PieceState* piece) {
  return piece && piece->length > 0 ? static_cast<uint64_t>(piece->length) : 0;
}

}  // namespace

BasePeerConnection::BasePeerConnection(DownloadResource* resource, int peerType,
                                       const ConnectionTimersFactory& makeTimers)
    : peerType(peerType), resource(resource), serial(++connectionCounter), createdAt(nowMicroseconds()) {
  sampleTime = createdAt;
  if (makeTimers) {
    timers = makeTimers(this);
  } else if (installedTimersFactory()) {
    timers = installedTimersFactory()(this);
  } else {
    timers = makeEventConnectionTimers(EngineManager::getInstance()->getLocalServer()->getEventBase(), this);
  }
  if (!timers) timers = makeEventConnectionTimers(nullptr, this);  // timers that never fire
}

BasePeerConnection::~BasePeerConnection() {
  requests.clear();
  timers.reset();
}

void BasePeerConnection::setTimersFactory(ConnectionTimersFactory factory) {
  installedTimersFactory() = std::move(factory);
}

void BasePeerConnection::onClosed() {
  if (!timers) return;
  timers->cancel(ConnectionTimers::POLL_TIMER);
  timers->cancel(ConnectionTimers::REQUEST_TIMER);
}

int64_t BasePeerConnection::requestTimeoutSeconds(uint64_t byteCount) {
  constexpr uint64_t kLongRequestBytes = kMinRequestTimeoutSeconds * kAssumedBytesPerSecond;  // 153600
  if (byteCount < kLongRequestBytes) return kMinRequestTimeoutSeconds;
  return static_cast<int64_t>(byteCount / kAssumedBytesPerSecond);
}

uint64_t BasePeerConnection::sendRequests() {
  uint64_t byteCount = 0;
  if (peerType != RESOURCE_TYPE_HTTP) {
    for (const auto& entry : requests) {
      sendRequest(entry.second);
      byteCount += pieceBytes(entry.second);
    }
    return byteCount;
  }
  // HTTP: one range request for the run of consecutive pieces at the start of the
  // map. The piece that ends the run counts towards the timeout as well.
  auto entry = requests.begin();
  if (entry == requests.end()) return 0;
  PieceState* first = entry->second;
  PieceState* last = first;
  int previousIndex = entry->first;
  byteCount += pieceBytes(first);
  for (++entry; entry != requests.end(); ++entry) {
    byteCount += pieceBytes(entry->second);
    if (entry->first != previousIndex + 1) break;
    last = entry->second;
    previousIndex = entry->first;
  }
  sendRangeRequest(first, last);
  return byteCount;
}

int BasePeerConnection::onPollTimer() {
  int ready = poll();
  if (ready == -1) {
    close();
    return -1;
  }
  if (ready != 1) return 0;

  timers->cancel(ConnectionTimers::REQUEST_TIMER);
  if (fillRequests(requests) < 0) {
    connecting = true;
    if (canRetry() == 1) {
      if (retries < kMaxRetries) {
        ++retries;
        timers->arm(ConnectionTimers::POLL_TIMER, idleRetrySeconds());
        return 0;
      }
      // Out of retries: there was no work for this connection (others hold every
      // missing piece). The source itself is fine and stays usable.
      close();
      return -1;
    }
    // A source that may not be retried is set aside; the scheduler decides when
    // it is used again.
    if (resource) {
      resource->usable = false;
      resource->disabledAt = wall_clock_us() / kMicrosecondsPerSecond;
    }
    close();
    return -1;
  }

  retries = 0;
  uint64_t byteCount = sendRequests();
  connecting = false;
  timers->arm(ConnectionTimers::REQUEST_TIMER, requestTimeoutSeconds(byteCount));
  return 0;
}

bool BasePeerConnection::waitsForWork() const { return connecting && retries > 0 && requests.empty(); }

void BasePeerConnection::lookForWorkNow() { timers->arm(ConnectionTimers::POLL_TIMER, 0); }

void BasePeerConnection::onRequestTimeout() {
  if (!requests.empty()) close();
}

std::pair<uint64_t, uint64_t> BasePeerConnection::getSpeed() {
  uint64_t now = nowMicroseconds();
  uint64_t elapsed = now - sampleTime;
  if (elapsed < static_cast<uint64_t>(kMicrosecondsPerSecond)) return {downSpeed, upSpeed};
  downSpeed = (downsz - lastDownsz) * kMicrosecondsPerSecond / elapsed;
  upSpeed = (uploadsz - lastUploadsz) * kMicrosecondsPerSecond / elapsed;
  lastDownsz = downsz;
  lastUploadsz = uploadsz;
  sampleTime = now;
  return {downSpeed, upSpeed};
}

BaseDownConnection::BaseDownConnection(DownloadTask* task, RelayPeer* peer, uint64_t value, uint64_t rangeStart,
                                       uint64_t rangeLength)
    : peer(peer), task(task), value(value), rangeStart(rangeStart), rangeLength(rangeLength) {}

BaseDownConnection::~BaseDownConnection() = default;

}  // namespace nimbrel
