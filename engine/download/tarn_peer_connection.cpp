/*
 * Runs one peer connection on the engine's event loop, from the TCP connect to the report its task
 * gets at the end. Libevent callbacks find the object through its handle; once connected it sends
 * the hello, and received bytes go to the frame reader, which calls back into the onTarn methods.
 * An acceptable range list sets peerBitfield and starts the poll step, which works through poll,
 * fillRequests and sendRequest. Data frames are joined into pieces, and storePiece passes them to
 * the task. Failures lead to close and onClosed, where violated, peerFailed, storedPiece and
 * handshakeDone decide what is noted on the source and which report the task receives.
 */
#include "engine/download/tarn_peer_connection.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <netinet/in.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>

#include "engine/common/engine_clock.h"
#include "engine/common/engine_config.h"
#include "engine/common/engine_log.h"
#include "engine/common/piece_bitfield.h"
#include "engine/common/resource_reply.h"
#include "engine/download/download_bitfield.h"
#include "engine/download/download_local_server.h"
#include "engine/download/download_resource.h"
#include "engine/download/download_task.h"
#include "engine/download/engine_manager.h"
#include "platform/net_policy.h"

namespace nimbrel {
namespace {

constexpr int64_t kMicrosecondsPerSecond = 1000000;

DownloadLocalServer* loopServer() { return EngineManager::getInstance()->getLocalServer(); }

// Built on first use and returned by reference, so the setter and the constructor work on the same
// object. It stays empty until setTimersFactory fills it.
TarnTimersFactory& installedTimersFactory() {
  static TarnTimersFactory factory;
  return factory;
}

// Timers on the engine loop's base. Their callbacks reach owner only while it is
// alive; the owner destroys them before it goes.
class EventTarnTimers : public TarnTimers {
 public:
  EventTarnTimers(event_base* base, TarnPeerConnection* owner) {
    // Without a base both events stay null, and arm and cancel then do nothing.
    if (!base) return;
    handshakeEvent = evtimer_new(base, onHandshake, owner);
    idleEvent = evtimer_new(base, onIdle, owner);
  }
  ~EventTarnTimers() override {
    // Freeing an event also takes it off the loop if it is still pending, so no cancel is needed
    // first.
    if (handshakeEvent) event_free(handshakeEvent);
    if (idleEvent) event_free(idleEvent);
  }
  EventTarnTimers(const EventTarnTimers&) = delete;
  EventTarnTimers& operator=(const EventTarnTimers&) = delete;

  void arm(Timer timer, int64_t seconds) override {
    event* target = timer == HANDSHAKE_TIMER ? handshakeEvent : idleEvent;
    if (!target) return;
    // A negative delay becomes zero, which makes the timer due on the next pass of the loop.
    timeval delay{static_cast<time_t>(seconds < 0 ? 0 : seconds), 0};
    if (evtimer_add(target, &delay) != 0) engine_log("tarn peer: cannot arm a timer");
  }
  void cancel(Timer timer) override {
    event* target = timer == HANDSHAKE_TIMER ? handshakeEvent : idleEvent;
    if (target) evtimer_del(target);
  }

 private:
  // Libevent takes a plain function pointer, so the member to call is a template argument and one
  // body with the liveness check and the exception guard serves both timers.
  template <void (TarnPeerConnection::*handler)()>
  static void fire(evutil_socket_t, short, void* argument) {
    auto* owner = static_cast<TarnPeerConnection*>(argument);
    if (!BaseObject::isAlive(owner)) return;
    // An exception must not unwind through libevent's C frames, so it is logged and ends here.
    try {
      (owner->*handler)();
    } catch (const std::exception& error) {
      engine_logf("tarn peer: timer failed: %s", error.what());
    } catch (...) {
      engine_log("tarn peer: timer failed");
    }
  }
  static void onHandshake(evutil_socket_t fd, short what, void* argument) {
    fire<&TarnPeerConnection::onHandshakeTimeout>(fd, what, argument);
  }
  static void onIdle(evutil_socket_t fd, short what, void* argument) {
    fire<&TarnPeerConnection::onIdleTimeout>(fd, what, argument);
  }

  event* handshakeEvent = nullptr;
  event* idleEvent = nullptr;
};

}  // namespace

// Connections that already exist keep their timers, because the factory is consulted only during
// construction.
void TarnPeerConnection::setTimersFactory(TarnTimersFactory factory) { installedTimersFactory() = std::move(factory); }

TarnPeerConnection::TarnPeerConnection(DownloadTask* task, DownloadResource* source,
                                       const TarnTimersFactory& makeTarnTimers, const ConnectionTimersFactory& makeTimers)
    : BasePeerConnection(source, RESOURCE_TYPE_TARN, makeTimers),
      reader(TarnFrameReader::MagicRule::kClient, this),
      task(task) {
  // The handle has to exist before connectToPeer, which gives it to libevent as the callback
  // argument. The timers below have to exist by then too: a failed connect runs onClosed, which
  // cancels them without a null check.
  handle = loopServer()->addHandle(this);
  if (makeTarnTimers) tarnTimers = makeTarnTimers(this);
  else if (installedTimersFactory()) tarnTimers = installedTimersFactory()(this);
  // The order of choice is the argument, the installed factory, then libevent. A factory that
  // returns null also ends up with the libevent timers.
  if (!tarnTimers) tarnTimers = std::make_unique<EventTarnTimers>(loopServer()->getEventBase(), this);
  DownloadBitfield* picker = task ? task->getDownloadBitfield() : nullptr;
  taskBitfield = picker ? picker->getBitfield() : nullptr;
  // The tests run from left to right, so no connect is tried unless the task, the source and the
  // bitfield are all there. On failure the constructor returns before a timer is armed.
  if (!task || !source || !taskBitfield || !connectToPeer()) {
    failByPeer();
    return;
  }
  // Both deadlines count from here, so the time spent connecting is part of them.
  tarnTimers->arm(TarnTimers::IDLE_TIMER, kIdleSeconds);
  tarnTimers->arm(TarnTimers::HANDSHAKE_TIMER, kHandshakeSeconds);
}

TarnPeerConnection::~TarnPeerConnection() {
  // Taking the handle out first makes fromHandle turn away a callback that still carries it.
  loopServer()->removeHandle(this);
  if (bufferEvent) {
    bufferevent_setcb(bufferEvent, nullptr, nullptr, nullptr, nullptr);
    bufferevent_free(bufferEvent);  // closes the socket
  }
  tarnTimers.reset();
  if (peerBitfield) bitfield_free(peerBitfield);
}

// ---- connecting -------------------------------------------------------------

bool TarnPeerConnection::connectToPeer() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(resource->port);
  address.sin_addr.s_addr = resource->ipv4;
  // A zero ipv4 falls back to the host text, which must be a dotted IPv4 address: inet_pton looks
  // up no names, so a host name fails here.
  if (address.sin_addr.s_addr == 0 && inet_pton(AF_INET, resource->host.c_str(), &address.sin_addr) != 1) return false;
  if (resource->port == 0) return false;
  // The descriptor -1 means there is no socket yet; the connect makes it, and the bufferevent owns
  // it from then on.
  bufferEvent = bufferevent_socket_new(loopServer()->getEventBase(), -1, BEV_OPT_CLOSE_ON_FREE);
  if (!bufferEvent) return false;
  // The argument is the handle and not this, so a callback can check that the connection is still
  // registered before it touches the object.
  bufferevent_setcb(bufferEvent, readCallback, writeCallback, eventCallback, handle);
  bufferevent_set_max_single_read(bufferEvent, kReadBytes);
  // The write callback runs once the output is down to half the bound again.
  bufferevent_setwatermark(bufferEvent, EV_WRITE, kMaxOutputBytes / 2, 0);
  if (bufferevent_enable(bufferEvent, EV_READ | EV_WRITE) != 0) return false;
  return policy_bufferevent_connect(bufferEvent, reinterpret_cast<sockaddr*>(&address), sizeof address,
                                    "tarn peer") == 0;
}

void TarnPeerConnection::sendHello() {
  TarnHello hello;
  // Blobs attached to the source win over those of the task. With neither, the hello goes out with
  // the blob it was constructed with.
  const ServiceBlobs* blobs = resource->serviceBlobs ? resource->serviceBlobs : task->getServiceBlobs();
  if (blobs) hello.blob.assign(blobs->blobB.begin(), blobs->blobB.end());
  hello.totalLength = tarn_file_length(taskBitfield);
  hello.clientId = EngineConfig::getInstance()->getClientId();
  hello.peerValue = resource->peerValue;
  send(tarn_hello_frame(hello));
}

void TarnPeerConnection::send(const uint8_t* bytes, size_t length) {
  // Frames offered after the close are dropped silently, so callers need no check of their own.
  if (closed || !bufferEvent) return;
  if (bufferevent_write(bufferEvent, bytes, length) != 0) engine_log("tarn peer: cannot queue a frame");
  // The length is tested after the write, so the queue can pass the bound by the last frame. With
  // a bound of 65536, reading stops above that and resumes at 32768, and the gap keeps the
  // connection from switching back and forth at each frame.
  if (!readingPaused && evbuffer_get_length(bufferevent_get_output(bufferEvent)) > kMaxOutputBytes) pauseReading();
}

void TarnPeerConnection::pauseReading() {
  readingPaused = true;
  // Writing stays enabled, since the queue could not drain otherwise.
  bufferevent_disable(bufferEvent, EV_READ);
  // The peer has until then to take what is queued.
  tarnTimers->arm(TarnTimers::IDLE_TIMER, kIdleSeconds);
  engine_logf("tarn peer %" PRIu64 ": the peer does not take what is sent; reading stops", getSerial());
}

void TarnPeerConnection::onOutputDrained() {
  if (closed || !readingPaused) return;
  readingPaused = false;
  // This failure is on our side, so it closes without setting peerFailed.
  if (bufferevent_enable(bufferEvent, EV_READ) != 0) {
    close();
    return;
  }
  // Bytes already in the input buffer cause no new read callback by themselves, so they are
  // handled here instead of waiting for the peer to send more.
  onRead();  // what was received before the pause
}

void TarnPeerConnection::noteUsefulFrame() { tarnTimers->arm(TarnTimers::IDLE_TIMER, kIdleSeconds); }

// Only records and logs the fault; it does not close. Frame handlers return its false to the
// reader, which stops, and onRead then closes the connection. Text beyond 255 characters is cut
// off.
bool TarnPeerConnection::violation(const char* format, ...) {
  char text[256];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  engine_logf("tarn peer %" PRIu64 ": %s", getSerial(), text);
  // This flag makes onClosed count a failure even when a piece was stored earlier; peerFailed
  // alone counts only when none was.
  violated = true;
  peerFailed = true;
  return false;
}

void TarnPeerConnection::failByPeer() {
  // Set before close, because onClosed reads it to decide whether the source has to wait.
  peerFailed = true;
  close();
}

TarnPeerConnection* TarnPeerConnection::fromHandle(void* argument) {
  auto* cell = static_cast<HandleCell*>(argument);
  // Membership is tested before the cell is read, as the pointer may belong to a connection that
  // has gone.
  if (!loopServer()->hasHandle(cell)) return nullptr;
  auto* self = static_cast<TarnPeerConnection*>(cell->object);
  // The task is checked here as well, because the handlers behind the callbacks use it without a
  // test.
  if (!BaseObject::isAlive(self) || self->closed || !BaseObject::isAlive(self->task)) return nullptr;
  return self;
}

void TarnPeerConnection::readCallback(bufferevent*, void* argument) {
  TarnPeerConnection* self = fromHandle(argument);
  if (!self) return;
  // Keeps exceptions out of libevent's C code. The close leaves peerFailed as it was, so an error
  // on this side is not charged to the peer.
  try {
    self->onRead();
  } catch (const std::exception& error) {
    engine_logf("tarn peer: read failed: %s", error.what());
    self->close();
  }
}

void TarnPeerConnection::eventCallback(bufferevent*, short events, void* argument) {
  TarnPeerConnection* self = fromHandle(argument);
  if (!self) return;
  self->onEvent(events);
}

void TarnPeerConnection::writeCallback(bufferevent*, void* argument) {
  TarnPeerConnection* self = fromHandle(argument);
  if (!self) return;
  try {
    self->onOutputDrained();
  } catch (const std::exception& error) {
    engine_logf("tarn peer: read failed: %s", error.what());
    self->close();
  }
}

void TarnPeerConnection::onEvent(short events) {
  if (events & BEV_EVENT_CONNECTED) {
    resource->state = 2;
    // The task may close the connection during this call, hence the test of closed before the
    // hello.
    task->scheduleIfRunning(this);
    if (!closed) sendHello();
    return;
  }
  // A close by the peer counts as its failure even after a good run, but onClosed forgives it if a
  // piece was stored.
  if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR | BEV_EVENT_TIMEOUT)) failByPeer();
}

void TarnPeerConnection::onHandshakeTimeout() {
  if (closed || handshakeDone) return;
  engine_logf("tarn peer %" PRIu64 ": no usable range list in %" PRId64 " s", getSerial(), kHandshakeSeconds);
  failByPeer();
}

void TarnPeerConnection::onIdleTimeout() {
  if (closed) return;
  // While paused, the idle deadline measures how long the peer leaves the queue untaken. That case
  // goes through violation and is charged even after stored pieces; plain silence sets peerFailed
  // alone.
  if (readingPaused)
    violation("the peer took nothing of what was sent for %" PRId64 " s", kIdleSeconds);
  else
    engine_logf("tarn peer %" PRIu64 ": nothing useful received for %" PRId64 " s", getSerial(), kIdleSeconds);
  failByPeer();
}

void TarnPeerConnection::onRequestTimeout() {
  if (closed || requests.empty()) return;
  engine_logf("tarn peer %" PRIu64 ": the pieces asked for did not arrive in time", getSerial());
  failByPeer();
}

// ---- receiving --------------------------------------------------------------

void TarnPeerConnection::onRead() {
  evbuffer* input = bufferevent_get_input(bufferEvent);
  // Framed in place, slice by slice; nothing more is handled once the connection
  // closed, nor while the peer does not take what is sent (the rest waits).
  while (!closed && !readingPaused) {
    evbuffer_iovec slice;
    // Peeking yields the first contiguous stretch of the buffer without copying it; no stretch or
    // an empty one means the input is used up.
    if (evbuffer_peek(input, -1, nullptr, &slice, 1) < 1 || slice.iov_len == 0) break;
    TarnFrameReader::Status status = reader.feed(static_cast<const uint8_t*>(slice.iov_base), slice.iov_len);
    // Drained only after feed, because the handlers receive pointers into this slice. A pause set
    // while the slice is being fed takes effect once the whole slice is done.
    evbuffer_drain(input, slice.iov_len);
    if (status == TarnFrameReader::kOk) continue;
    if (!closed) {
      // With kStopped a handler returned false and has already recorded its reason. The other
      // statuses come from the framing itself and are noted as a violation here.
      if (status != TarnFrameReader::kStopped) (void)violation("malformed frame (reason %d)", static_cast<int>(status));
      close();
    }
    break;
  }
}

bool TarnPeerConnection::onTarnCommand(uint32_t magic, const uint8_t* body, uint32_t length) {
  // The first byte can be read without a length check, since the reader passes on no empty bodies.
  // Returning false from any case ends the connection.
  switch (body[0]) {
    case TARN_NOTICE_65:
      send(tarn_answer_66_frame());
      return true;
    case TARN_RANGE_LIST:
      return onRangeList(body, length);
    case TARN_ECHO_69:
      send(tarn_answer_69_frame());
      return true;
    case TARN_REFUSAL:
      resource->refusedAt = static_cast<uint64_t>(now_us());
      engine_logf("tarn peer %" PRIu64 ": refused", getSerial());
      peerFailed = true;
      return false;
    case TARN_REFUSAL_CLEARED:
      resource->refusedAt = 0;
      return true;
    case TARN_ECHO_73:
      send(tarn_answer_73_frame(magic));
      return true;
    // Accepted without an answer, and not counted as useful, so the idle deadline keeps running.
    case TARN_QUIET_6D:
    case TARN_QUIET_76:
      return true;
    default:
      return violation("unknown command 0x%02x", body[0]);
  }
}

bool TarnPeerConnection::onRangeList(const uint8_t* body, uint32_t length) {
  std::vector<TarnRange> ranges;
  PieceBitfield* pieces = nullptr;
  // A list that is too short (-1) and one without usable entries (0) both leave pieces null and
  // are treated below like a peer with nothing to offer.
  if (tarn_parse_range_list(body, length, &ranges) > 0) pieces = tarn_ranges_to_bitfield(ranges, taskBitfield);
  // Only pieces whose bytes the piece hashes check are taken from a peer.
  task->keepCheckablePieces(pieces);
  if (pieces) {
    if (peerBitfield) bitfield_free(peerBitfield);
    peerBitfield = pieces;
  }
  // The interest test comes after the uncheckable pieces were taken out, so a peer with nothing
  // else counts as offering nothing. It returns false without setting peerFailed, so the source is
  // not made to wait as a failing one.
  if (!pieces || bitfield_is_interesting(pieces, taskBitfield) != 1) {
    resource->noInterestAt = static_cast<uint64_t>(now_us());
    engine_logf("tarn peer %" PRIu64 ": range list offers nothing needed", getSerial());
    return false;
  }
  resource->noInterestAt = 0;
  noteUsefulFrame();
  // Later lists replace the bitfield, but these steps run for the first acceptable one alone.
  if (!handshakeDone) {
    handshakeDone = true;
    tarnTimers->cancel(TarnTimers::HANDSHAKE_TIMER);
    resource->delivered = true;
  }
  // Polls right away so that the first requests need not wait for the timer; a negative result
  // ends the connection.
  return onPollTimer() >= 0;
}

bool TarnPeerConnection::onTarnDataHead(uint64_t offset, uint32_t length) {
  // Zero means no piece is in progress, so this frame must begin exactly at the start of a
  // requested piece. Otherwise it must continue the current one: with pieceStart 32768 and 4096
  // bytes held, the offset has to be 36864.
  if (pieceBytesExpected == 0) {
    int32_t piece = tarn_piece_at(taskBitfield, offset);
    auto entry = piece < 0 ? requests.end() : requests.find(piece);
    TarnPieceSpan span = tarn_piece_span(taskBitfield, piece);
    // The limit of pieceLength matters for onTarnDataBytes, whose buffer has exactly that size.
    if (entry == requests.end() || !entry->second || offset != span.offset || span.length == 0 ||
        span.length > static_cast<uint64_t>(taskBitfield->pieceLength))
      return violation("data at %" PRIu64 " was not asked for", offset);
    currentPiece = piece;
    pieceStart = span.offset;
    pieceBytesExpected = span.length;
    pieceBytesHeld = 0;
  } else if (offset != pieceStart + pieceBytesHeld) {
    return violation("data at %" PRIu64 ", piece %d continues at %" PRIu64, offset, currentPiece,
                     pieceStart + pieceBytesHeld);
  }
  // The held bytes do not exceed the expected ones, so the subtraction cannot wrap. With 16384
  // expected and 4096 held, a frame may bring at most 12288 bytes.
  if (length > pieceBytesExpected - pieceBytesHeld)
    return violation("%u data bytes for the %" PRIu64 " left of piece %d", length, pieceBytesExpected - pieceBytesHeld,
                     currentPiece);
  return true;
}

bool TarnPeerConnection::onTarnDataBytes(const uint8_t* data, size_t length) {
  downsz += length;
  noteUsefulFrame();
  // When one slice holds the whole piece, it is stored straight from the input buffer and the copy
  // is saved.
  if (pieceBytesHeld == 0 && length == pieceBytesExpected) return storePiece(data);  // whole piece in place
  if (!pieceBuffer) pieceBuffer = std::make_unique<uint8_t[]>(static_cast<size_t>(taskBitfield->pieceLength));
  // In bounds because onTarnDataHead has checked the frame against what is left of the piece, and
  // the reader passes on no more than the frame announced.
  memcpy(pieceBuffer.get() + pieceBytesHeld, data, length);
  pieceBytesHeld += length;
  if (pieceBytesHeld < pieceBytesExpected) return true;
  return storePiece(pieceBuffer.get());
}

bool TarnPeerConnection::storePiece(const uint8_t* data) {
  int32_t piece = currentPiece;
  int length = static_cast<int>(pieceBytesExpected);
  // Cleared before anything can fail, so the next data head starts a new piece whatever happens
  // below. The values still needed are in the locals.
  pieceBytesExpected = 0;
  pieceBytesHeld = 0;
  currentPiece = 0;
  auto entry = requests.find(piece);
  if (entry == requests.end() || !entry->second) return false;
  // Read before the entry goes: the record may go back to the picker with it.
  bool doneElsewhere = entry->second->done;  // another connection brought it first (end game)
  requests.erase(entry);
  // The duplicate bytes are dropped and the connection goes on, but storedPiece stays as it was.
  if (doneElsewhere) return true;
  // The entry has already left the map, so onClosed would not find it; the request is given back
  // here by hand.
  if (task->cacheBlock(piece, 0, data, length) < 0) {
    task->releaseRequest(piece);
    return false;
  }
  // The bytes are added only when markPieceDone returns 1, so other results do not raise the
  // downloaded total.
  if (task->markPieceDone(piece) == 1) task->addDownloadedBytes(length);
  storedPiece = true;
  resource->failingSince = 0;  // not failing; the wait of other attempts stays
  return true;
}

bool TarnPeerConnection::onTarnDataEnd() {
  // The batch is answered: the next one is asked for at once.
  if (closed || pieceBytesExpected != 0 || !requests.empty()) return !closed;
  connecting = true;
  return onPollTimer() >= 0;
}

// ---- the poll step ----------------------------------------------------------

int TarnPeerConnection::poll() {
  if (!peerBitfield) return -1;
  // Null entries do not count as outstanding; a map holding nothing else is emptied below.
  for (const auto& entry : requests)
    if (entry.second) return 0;
  requests.clear();
  return 1;
}

int TarnPeerConnection::canRetry() {
  // Results other than 1 are folded into 0, so a failed comparison also means there is nothing to
  // fetch.
  return bitfield_is_interesting(peerBitfield, taskBitfield) == 1 ? 1 : 0;
}

int TarnPeerConnection::fillRequests(RequestMap& map) {
  DownloadBitfield* picker = task->getDownloadBitfield();
  if (!picker || !peerBitfield) return -1;
  return picker->pickPiecesDefault(getSerial(), RESOURCE_TYPE_TARN, peerBitfield, &map);
}

void TarnPeerConnection::sendRequest(PieceState* piece) {
  if (!piece) return;
  // The span is in file offsets, the same terms in which onTarnDataHead later checks the reply.
  TarnPieceSpan span = tarn_piece_span(taskBitfield, piece->index);
  uint8_t frame[kTarnDataRequestBytes];
  tarn_data_request_frame(span.offset, span.length, frame);
  send(frame, sizeof frame);
}

// ---- closing ----------------------------------------------------------------

void TarnPeerConnection::close() {
  // The bufferevent is disabled and cut off but not freed, because close can run from inside
  // onRead, which still drains its input afterwards. The destructor frees it.
  if (bufferEvent) {
    bufferevent_disable(bufferEvent, EV_READ | EV_WRITE);
    bufferevent_setcb(bufferEvent, nullptr, nullptr, nullptr, nullptr);
  }
  onClosed();
}

void TarnPeerConnection::onClosed() {
  loopServer()->removeHandle(this);
  BasePeerConnection::onClosed();
  // A repeated call ends here, so the failure is counted once and the task hears once.
  if (closed || !isAlive()) return;
  bool taskAlive = BaseObject::isAlive(task);
  // Unfinished pieces go back so that they can be asked for again.
  if (taskAlive)
    for (const auto& entry : requests) task->releaseRequest(entry.first);
  requests.clear();
  pieceBytesExpected = 0;
  pieceBytesHeld = 0;
  closed = true;
  tarnTimers->cancel(TarnTimers::HANDSHAKE_TIMER);
  tarnTimers->cancel(TarnTimers::IDLE_TIMER);
  if (resource) {
    resource->state = 0;
    int64_t now = now_us();
    // The clock runs in microseconds and this field in seconds: 3500000 is stored as 3.
    if (!handshakeDone || violated) resource->lastFailureTime = now / kMicrosecondsPerSecond;
    if (violated || (peerFailed && !storedPiece)) {
      // The peer made it fail before it brought anything, or broke the protocol:
      // the next waits.
      (void)source_note_failure(resource, now);
      // A source that is already rejected is not tested or logged again.
      if (!resource->rejected &&
          source_failing_too_long(resource, now, EngineConfig::getInstance()->httpGiveUpSeconds)) {
        resource->rejected = true;
        engine_logf("tarn peer %s:%u: failing for too long without a piece; the source is given up",
                    resource->host.c_str(), static_cast<unsigned>(resource->port));
      }
    } else if (storedPiece) {
      source_note_served(resource);
    }
  }
  if (!taskAlive) return;
  // The task is told last, when closed is set and the requests are gone. A peer failure after the
  // handshake still arrives as onConnectionClosed unless the protocol was violated.
  if (handshakeDone && !violated) task->onConnectionClosed(this);
  else task->onConnectionFailed(this);
}

std::unique_ptr<DownloadResource> make_tarn_source(const ResourceReplySource& named, ServiceBlobs* blobs) {
  auto source = std::make_unique<DownloadResource>();
  source->type = RESOURCE_TYPE_TARN;
  source->host = named.host;
  source->port = named.port;
  // Turned into network byte order, which connectToPeer copies into the socket address unchanged.
  // Zero stays zero and so selects the host text there.
  source->ipv4 = htonl(named.ipv4);
  source->peerValue = named.peerValue;
  // Stored as a plain pointer, so the blobs must stay valid for as long as the source may send a
  // hello.
  source->serviceBlobs = blobs;
  return source;
}

}  // namespace nimbrel
