/*
 * Serves one byte range of a file to a local HTTP client by fetching it from a single Tarn peer,
 * all driven by libevent callbacks. Once connected it sends the hello, and the peer's range list
 * then decides between a 206 reply and an error. Data requests go out one at a time, each data
 * frame becomes one reply chunk, and the next request waits until the client has taken the last
 * chunk. Every way out passes through finish, which settles the HTTP request, updates the peer's
 * statistics and drops the reference by which the relay keeps itself alive.
 */
#include "engine/download/tarn_relay_connection.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <netinet/in.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <exception>

#include "engine/common/engine_clock.h"
#include "engine/common/engine_config.h"
#include "engine/common/engine_log.h"
#include "engine/download/download_resource.h"
#include "engine/download/download_task.h"
#include "engine/download/local_http_guard.h"
#include "platform/net_policy.h"

namespace nimbrel {
namespace {

// Reason phrases of the relay's answers, as its clients have always seen them.
constexpr char kNotFoundReason[] = "Not Fount";
constexpr char kUnavailableReason[] = "service unbelievable";
constexpr char kNotSatisfiableReason[] = "Requested Range not satisfiable";

// Deleting the holder drops the relay's reference to itself; the relay is destroyed here unless
// someone else still shares it.
void releaseKeepAlive(evutil_socket_t, short, void* argument) {
  delete static_cast<std::shared_ptr<DownloadConnection>*>(argument);
}

void addHeader(evhttp_request* request, const char* name, const char* value) {
  evhttp_add_header(evhttp_request_get_output_headers(request), name, value);
}

}  // namespace

// Counts relay objects from constructor to destructor, so a finished relay waiting for its release
// is still included; peer->activeRelays already drops in finish.
std::atomic<int> DownloadConnection::liveRelays{0};

// Never returns null. When the connect cannot even start, close() has already answered the request
// and scheduled the release, so the caller gets a finished relay.
std::shared_ptr<DownloadConnection> DownloadConnection::open(DownloadTask* task, RelayPeer* peer, uint64_t value,
                                                             uint64_t rangeStart, uint64_t rangeLength,
                                                             event_base* base, evhttp_request* request) {
  auto relay =
      std::make_shared<DownloadConnection>(Key{}, task, peer, value, rangeStart, rangeLength, base, request);
  // A deliberate reference cycle: the libevent callbacks hold only a raw pointer, so this keeps
  // the object alive until releaseSelf. It must be set before close() can run, or there would be
  // nothing to hand over.
  relay->keepAlive = relay;
  if (!relay->connectToPeer()) relay->close();
  return relay;
}

DownloadConnection::DownloadConnection(Key, DownloadTask* task, RelayPeer* peer, uint64_t value, uint64_t rangeStart,
                                       uint64_t rangeLength, event_base* base, evhttp_request* request)
    : BaseDownConnection(task, peer, value, rangeStart, rangeLength),
      base(base),
      reader(TarnFrameReader::MagicRule::kRelay, this),
      request(request) {
  peer->activeRelays += 1;
  liveRelays += 1;
  // The clock starts before the connect, so the speed computed in finish includes the connect, the
  // hello and the wait for the range list.
  startTime = static_cast<uint64_t>(now_us());
  replyBuffer = evbuffer_new();
  idleTimer = evtimer_new(base, idleCallback, this);
  noteUsefulFrame();  // the time for the connect, the hello and the range list
  // Through the server's guard, which owns the close callbacks of its connections.
  LocalHttpGuard* guard = LocalHttpGuard::ofThisLoop();
  if (request && guard)
    if (evhttp_connection* client = evhttp_request_get_connection(request))
      guard->setCloseHook(client, onClientClosed, this);
}

// The callbacks are cleared before the bufferevent is freed, so none can arrive with a pointer to
// this object. The active count and the HTTP request are not touched here; finish deals with both.
DownloadConnection::~DownloadConnection() {
  task = nullptr;
  finished = true;
  if (bufferEvent) {
    bufferevent_setcb(bufferEvent, nullptr, nullptr, nullptr, nullptr);
    bufferevent_free(bufferEvent);
  }
  if (replyBuffer) evbuffer_free(replyBuffer);
  if (idleTimer) event_free(idleTimer);
  liveRelays -= 1;
}

// The host must be a numeric IPv4 address, since inet_pton resolves no names. False covers only
// failures seen at once; a connect that fails later arrives in eventCallback.
bool DownloadConnection::connectToPeer() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(peer->port);
  if (peer->port == 0 || inet_pton(AF_INET, peer->host.c_str(), &address.sin_addr) != 1) return false;
  bufferEvent = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
  if (!bufferEvent) return false;
  bufferevent_setcb(bufferEvent, readCallback, writeCallback, eventCallback, this);
  // The write callback runs once the output is down to half the bound again.
  bufferevent_setwatermark(bufferEvent, EV_WRITE, kMaxOutputBytes / 2, 0);
  // This timeout restarts with any bytes received, while the idle timer restarts only on progress.
  // A peer that sends nothing but notices is therefore ended by the idle timer.
  timeval readTimeout{kReadTimeoutSeconds, 0};
  bufferevent_set_timeouts(bufferEvent, &readTimeout, nullptr);
  if (bufferevent_enable(bufferEvent, EV_READ | EV_WRITE) != 0) return false;
  return policy_bufferevent_connect(bufferEvent, reinterpret_cast<sockaddr*>(&address), sizeof address,
                                    "tarn relay") == 0;
}

// After teardown frames are dropped silently. Most frames sent here answer something the peer
// sent, so pausing the reading also stops the output queue from growing.
void DownloadConnection::send(const std::vector<uint8_t>& bytes) {
  if (tornDown || !bufferEvent) return;
  if (bufferevent_write(bufferEvent, bytes.data(), bytes.size()) != 0) engine_log("tarn relay: cannot queue a frame");
  if (!readingPaused && evbuffer_get_length(bufferevent_get_output(bufferEvent)) > kMaxOutputBytes) {
    // No more reading until the peer takes what is queued; the idle rule ends the
    // relay when it does not.
    readingPaused = true;
    bufferevent_disable(bufferEvent, EV_READ);
    engine_log("tarn relay: the peer does not take what is sent; reading stops");
  }
}

// Adding a pending timer again moves its deadline, so each call grants a full new period. Notices,
// echoes and refusals do not call this.
void DownloadConnection::noteUsefulFrame() {
  if (!idleTimer) return;
  timeval delay{kReadTimeoutSeconds, 0};
  evtimer_add(idleTimer, &delay);
}

void DownloadConnection::idleCallback(int, short, void* argument) {
  auto* self = static_cast<DownloadConnection*>(argument);
  if (!self->isAlive() || self->finished) return;
  engine_logf("tarn relay: nothing useful from the peer for %d s", kReadTimeoutSeconds);
  self->close();
}

// Matters only after send has paused the reading. libevent does not announce bytes again that
// already lie in the input buffer, so onRead is called directly; otherwise they would sit there
// until the peer sent more.
void DownloadConnection::writeCallback(bufferevent*, void* argument) {
  auto* self = static_cast<DownloadConnection*>(argument);
  if (!self->isAlive() || self->finished || self->tornDown || !self->readingPaused) return;
  if (!BaseObject::isAlive(self->task)) return;
  self->readingPaused = false;
  if (bufferevent_enable(self->bufferEvent, EV_READ) != 0) {
    self->close();
    return;
  }
  // An exception must not travel up through libevent's C code, so it ends the relay here.
  try {
    self->onRead();  // what was received before the pause
  } catch (const std::exception& error) {
    engine_logf("tarn relay: read failed: %s", error.what());
    self->close();
  }
}

void DownloadConnection::sendHello() {
  TarnHello hello;
  if (const ServiceBlobs* blobs = task->getServiceBlobs()) hello.blob.assign(blobs->blobB.begin(), blobs->blobB.end());
  hello.totalLength = task->getTotalLength();
  hello.clientId = EngineConfig::getInstance()->getClientId();
  hello.peerValue = peer->peerValue;
  send(tarn_hello_frame(hello));
}

// Asks for the next part of the range, starting where the passed-on bytes end. With a rangeLength
// of 200000 and full answers the counts are 98290, 98290 and 3420. The subtraction cannot wrap,
// because onTarnDataHead accepts no more than is outstanding and the reply ends when bytesSent
// reaches rangeLength.
void DownloadConnection::sendDataRequest() {
  requestWaiting = false;
  // No more than one data frame can carry.
  uint64_t count = std::min<uint64_t>(rangeLength - bytesSent, kTarnMaxDataBytes);
  outstanding = count;
  std::vector<uint8_t> frame(kTarnDataRequestBytes);
  tarn_data_request_frame(rangeStart + bytesSent, count, frame.data());
  send(frame);
  noteUsefulFrame();  // the peer's time to answer starts now
}

void DownloadConnection::readCallback(bufferevent*, void* argument) {
  auto* self = static_cast<DownloadConnection*>(argument);
  if (!self->isAlive() || !BaseObject::isAlive(self->task)) return;
  try {
    self->onRead();
  } catch (const std::exception& error) {
    engine_logf("tarn relay: read failed: %s", error.what());
    self->close();
  }
}

void DownloadConnection::eventCallback(bufferevent*, short events, void* argument) {
  auto* self = static_cast<DownloadConnection*>(argument);
  if (!self->isAlive() || !BaseObject::isAlive(self->task)) return;
  if (events & BEV_EVENT_CONNECTED) {
    if (!self->finished) self->sendHello();
    return;
  }
  if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR | BEV_EVENT_TIMEOUT)) self->close();
}

// Feeds the reader one contiguous slice at a time. The drain comes after the feed because the
// reader hands data bytes on in place. A pause takes effect between slices, as the current one is
// consumed whole.
void DownloadConnection::onRead() {
  evbuffer* input = bufferevent_get_input(bufferEvent);
  while (!finished && !readingPaused) {
    evbuffer_iovec slice;
    if (evbuffer_peek(input, -1, nullptr, &slice, 1) < 1 || slice.iov_len == 0) break;
    TarnFrameReader::Status status = reader.feed(static_cast<const uint8_t*>(slice.iov_base), slice.iov_len);
    evbuffer_drain(input, slice.iov_len);
    if (status == TarnFrameReader::kOk) continue;
    // kStopped is also the normal end: onTarnDataEnd returns false after the last byte. Only real
    // framing errors are logged, but both close the relay.
    if (status != TarnFrameReader::kStopped) engine_logf("tarn relay: malformed frame (reason %d)", status);
    close();
    break;
  }
}

// Returning false stops the reader, and onRead then closes the relay; any command not listed here
// has that effect. A refusal is answered and the relay stays open, with the idle timer limiting
// the wait.
bool DownloadConnection::onTarnCommand(uint32_t, const uint8_t* body, uint32_t length) {
  switch (body[0]) {
    case TARN_NOTICE_65:
      send(tarn_answer_66_frame());
      return true;
    case TARN_REFUSAL_CLEARED:
      return true;
    case TARN_ECHO_69:
    case TARN_REFUSAL:
      send(tarn_answer_69_frame());
      return true;
    case TARN_RANGE_LIST:
      return onRangeList(body, length);
    default:
      return false;
  }
}

bool DownloadConnection::onRangeList(const uint8_t* body, uint32_t length) {
  // The reply is answered once; a later list changes nothing of it.
  if (replyState != kReplyNotStarted) return true;
  std::vector<TarnRange> list;
  // An empty list counts as no list and does not set rangeListReceived. finish then answers 503,
  // or 404 if an earlier list was already stored for this peer.
  if (tarn_parse_range_list(body, length, &list) <= 0) return false;  // finish answers the request
  bool found = false;
  bool anyRange = false;
  {
    // The lock covers the peer's stored list and its flag, which finish reads under the same
    // mutex. The new list replaces the old one entirely.
    std::lock_guard<std::mutex> lock(peer->mutex);
    peer->ranges.clear();
    for (const TarnRange& range : list) {
      auto entry = std::make_shared<DownloadResRange>();
      entry->offset = static_cast<int64_t>(range.offset);
      entry->length = static_cast<int64_t>(range.length);
      peer->ranges.push_back(entry);
    }
    peer->rangeListReceived = true;
    anyRange = !peer->ranges.empty();
    for (const TarnRange& range : list) {
      // Comparing by subtraction avoids overflow in offset + length. For rangeStart 1500 and an
      // entry at 1000 of length 2000, 500 < 2000 matches, and a rangeLength of 4000 is cut to
      // 1500, giving bytes 1500-2999. The first matching entry wins, even if a later one reaches
      // further.
      if (range.offset <= rangeStart && rangeStart - range.offset < range.length) {
        rangeLength = std::min(rangeLength, range.length - (rangeStart - range.offset));
        found = true;
        break;
      }
    }
  }
  long long total = static_cast<long long>(task->getTotalLength());
  char text[96];
  // A zero rangeLength must not get here, as the last byte position is computed as start + length
  // - 1. The Content-Length sent is the clipped length, and the relay has to deliver exactly that.
  if (found && request && rangeLength > 0) {
    snprintf(text, sizeof text, "bytes %llu-%llu/%lli", static_cast<unsigned long long>(rangeStart),
             static_cast<unsigned long long>(rangeStart + rangeLength - 1), total);
    addHeader(request, "Content-Range", text);
    addHeader(request, "Accept-Ranges", "bytes");
    snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(rangeLength));
    addHeader(request, "Content-Length", text);
    evhttp_send_reply_start(request, 206, "OK");
    replyState = kReplyStarted;
    noteUsefulFrame();
    sendDataRequest();
    return true;
  }
  if (request) {
    // A start inside an entry comes here only when rangeLength is 0, and gets 404. A start outside
    // every entry gets 416.
    if (found || !anyRange) {
      evhttp_send_reply(takeRequest(), 404, kNotFoundReason, nullptr);
    } else {
      // No body: the answer says which size the file has, nothing more.
      snprintf(text, sizeof text, "bytes */%lli", total);
      addHeader(request, "Content-Range", text);
      addHeader(request, "Accept-Ranges", "bytes");
      addHeader(request, "Content-Length", "0");
      evhttp_send_reply(takeRequest(), 416, kNotSatisfiableReason, nullptr);
    }
  }
  replyState = kReplyEnded;
  return false;
}

bool DownloadConnection::onTarnDataHead(uint64_t offset, uint32_t length) {
  // Only the bytes asked for, where they were asked for, are passed on.
  if (replyState != kReplyStarted || !request || offset != rangeStart + bytesSent || length > outstanding) {
    engine_logf("tarn relay: data at %" PRIu64 " (%u bytes) was not asked for", offset, length);
    return false;
  }
  frameLength = length;
  return true;
}

bool DownloadConnection::onTarnDataBytes(const uint8_t* data, size_t length) {
  noteUsefulFrame();
  // evbuffer_add copies the bytes, which is needed because onRead drains the slice they lie in
  // once feed returns.
  return evbuffer_add(replyBuffer, data, length) == 0;
}

// Progress is counted per whole frame, so bytes of a frame that breaks off are neither sent to the
// client nor included in bytesSent.
bool DownloadConnection::onTarnDataEnd() {
  bytesSent += frameLength;
  outstanding -= frameLength;
  frameLength = 0;
  if (bytesSent == rangeLength) {
    // The request is taken first so that the close hook is gone before the reply ends, when
    // libevent may close the connection and free the request.
    evhttp_request* done = takeRequest();
    evhttp_send_reply_chunk(done, replyBuffer);
    evhttp_send_reply_end(done);
    replyState = kReplyEnded;
    return false;
  }
  chunkInFlight = true;
  evhttp_send_reply_chunk_with_cb(request, replyBuffer, onChunkWritten, this);
  // The next request waits until the client has taken this chunk, so a slow
  // client never makes the relay buffer more than a frame or two.
  if (outstanding == 0) requestWaiting = true;
  return true;
}

// When a chunk is written while its data request is still partly unanswered, requestWaiting is
// false and nothing is sent; the chunk that completes the request triggers the next one.
void DownloadConnection::onChunkWritten(evhttp_connection*, void* argument) {
  auto* self = static_cast<DownloadConnection*>(argument);
  if (!self->isAlive() || self->finished) return;
  self->chunkInFlight = false;
  if (self->requestWaiting) self->sendDataRequest();
}

// Gives the request up: afterwards neither the close hook nor finish will touch it, so the caller
// must answer or free it. Returns null if it was already taken.
evhttp_request* DownloadConnection::takeRequest() {
  evhttp_request* taken = request;
  request = nullptr;
  LocalHttpGuard* guard = LocalHttpGuard::ofThisLoop();
  if (taken && guard)
    if (evhttp_connection* client = evhttp_request_get_connection(taken)) guard->setCloseHook(client, nullptr, nullptr);
  return taken;
}

// The request is dropped before close(), so that finish finds none and does not try to answer a
// client that has gone.
void DownloadConnection::onClientClosed(evhttp_connection*, void* argument) {
  auto* self = static_cast<DownloadConnection*>(argument);
  if (!self->isAlive()) return;
  self->dropRequest();
  self->close();
}

void DownloadConnection::dropRequest() {
  evhttp_request* dropped = takeRequest();
  // A request its connection let go of is ours to free; one still attached goes
  // with its connection.
  if (dropped && !evhttp_request_get_connection(dropped)) evhttp_request_free(dropped);
}

void DownloadConnection::closeIfAlive(DownloadConnection* relay) {
  if (relay && relay->isAlive()) relay->close();
}

// May be called repeatedly, also from inside the bufferevent's own callbacks. It therefore only
// disables the bufferevent and detaches the callbacks; the destructor frees it.
void DownloadConnection::close() {
  if (!tornDown && bufferEvent) {
    bufferevent_disable(bufferEvent, EV_READ | EV_WRITE);
    bufferevent_setcb(bufferEvent, nullptr, nullptr, nullptr, nullptr);
  }
  tornDown = true;
  finish();
}

void DownloadConnection::finish() {
  if (finished) return;
  // Set before anything else so that a nested call returns at once and the peer's counters change
  // only once per relay.
  finished = true;
  if (!tornDown && bufferEvent) {
    bufferevent_disable(bufferEvent, EV_READ | EV_WRITE);
    bufferevent_setcb(bufferEvent, nullptr, nullptr, nullptr, nullptr);
  }
  tornDown = true;
  if (idleTimer) evtimer_del(idleTimer);
  uint64_t now = static_cast<uint64_t>(now_us());
  if (startTime != 0 && now > startTime) {
    // Bytes per second: 5000000 bytes in 2000000 microseconds give 2500000, and an earlier average
    // of 1500000 becomes 2000000. An average of 0 means not measured yet. A relay that moved
    // nothing halves the average.
    uint64_t speed = bytesSent * 1000000 / (now - startTime);
    peer->averageSpeed = peer->averageSpeed == 0 ? speed : (speed + peer->averageSpeed) / 2;
  }
  peer->activeRelays -= 1;
  if (bytesSent > 0) {
    peer->endedWithBytes += 1;
  } else if (++peer->endedWithoutBytes > 5) {
    peer->endedWithoutBytes = 0;
    peer->averageSpeed = 0;
  }
  if (request) {
    if (replyState == kReplyNotStarted) {
      bool listed;
      {
        std::lock_guard<std::mutex> lock(peer->mutex);
        listed = peer->rangeListReceived;
      }
      evhttp_send_reply(takeRequest(), listed ? 404 : 503, listed ? kNotFoundReason : kUnavailableReason, nullptr);
    } else if (replyState == kReplyStarted) {
      // The reply announced more bytes than it got: the client must see it cut,
      // so the connection goes (and the request with it).
      evhttp_request* cut = takeRequest();
      if (evhttp_connection* client = evhttp_request_get_connection(cut)) evhttp_connection_free(client);
      else evhttp_request_free(cut);
    }
    replyState = kReplyEnded;
  }
  releaseSelf();
}

// Moving keepAlive out leaves it null, so a second call does nothing. The object stays valid until
// the loop runs releaseKeepAlive, which lets callers still use it after close() returns.
void DownloadConnection::releaseSelf() {
  if (!keepAlive) return;
  // Never destroyed inside its own callback: a later loop turn lets go.
  auto* holder = new std::shared_ptr<DownloadConnection>(std::move(keepAlive));
  timeval now{0, 0};
  if (event_base_once(base, -1, EV_TIMEOUT, releaseKeepAlive, holder, &now) != 0)
    engine_log("tarn relay: no loop to release the relay on");  // the memory goes with the process
}

}  // namespace nimbrel
