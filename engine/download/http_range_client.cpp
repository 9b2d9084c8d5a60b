#include "engine/download/http_range_client.h"

#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "engine/download/http_response_rules.h"
#include "engine/download/http_tls.h"
#include "platform/net_policy.h"

namespace nimbrel {
namespace {

constexpr size_t kMaxChunkLineBytes = 1024;

std::string trimmed(const char* from, const char* to) {
  while (from < to && (*from == ' ' || *from == '\t')) ++from;
  while (to > from && (to[-1] == ' ' || to[-1] == '\t' || to[-1] == '\r')) --to;
  return std::string(from, to);
}

// True when the comma-separated list value names token (any case).
bool listHasToken(const char* value, const char* token) {
  if (!value) return false;
  const size_t length = strlen(token);
  const char* cursor = value;
  while (*cursor) {
    while (*cursor == ' ' || *cursor == '\t' || *cursor == ',') ++cursor;
    const char* start = cursor;
    while (*cursor && *cursor != ',') ++cursor;
    std::string item = trimmed(start, cursor);
    if (item.size() == length && strncasecmp(item.c_str(), token, length) == 0) return true;
  }
  return false;
}

// Index of the next LF in data[from, to), or to.
size_t findLineEnd(const uint8_t* data, size_t from, size_t to) {
  const void* found = memchr(data + from, '\n', to - from);
  return found ? static_cast<size_t>(static_cast<const uint8_t*>(found) - data) : to;
}

// The chunk size at the start of a chunk-size line; -1 when there is none.
int64_t parseChunkSize(const char* from, const char* to) {
  int64_t size = 0;
  const char* cursor = from;
  for (; cursor < to; ++cursor) {
    char c = *cursor;
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else break;
    if (size > (INT64_MAX >> 4)) return -1;
    size = size * 16 + digit;
  }
  if (cursor == from) return -1;
  while (cursor < to && (*cursor == ' ' || *cursor == '\t')) ++cursor;
  if (cursor < to && *cursor != ';' && *cursor != '\r') return -1;
  return size;
}

}  // namespace

const char* http_failure_name(HttpFailure failure) {
  switch (failure) {
    case HttpFailure::kNone: return "none";
    case HttpFailure::kConnect: return "no connection";
    case HttpFailure::kRefused: return "refused by the network policy";
    case HttpFailure::kTlsHandshake: return "TLS handshake failed";
    case HttpFailure::kUntrusted: return "certificate not trusted";
    case HttpFailure::kTimeout: return "timed out";
    case HttpFailure::kMalformed: return "malformed answer";
    case HttpFailure::kCutShort: return "answer cut short";
    case HttpFailure::kStopped: return "stopped";
    case HttpFailure::kTransferCoding: return "a transfer coding other than chunked";
  }
  return "?";
}

const char* HttpAnswerHead::find(const char* name) const {
  for (const auto& entry : headers)
    if (strcasecmp(entry.first.c_str(), name) == 0) return entry.second.c_str();
  return nullptr;
}

int parse_answer_head(const char* text, size_t length, HttpAnswerHead* out) {
  const char* end = text + length;
  const char* lineEnd = static_cast<const char*>(memchr(text, '\n', length));
  if (!lineEnd) lineEnd = end;
  std::string statusLine = trimmed(text, lineEnd);
  // "HTTP/1.x SSS reason"
  if (statusLine.size() < 12 || statusLine.compare(0, 7, "HTTP/1.") != 0 || statusLine[8] != ' ') return -1;
  if (statusLine[7] < '0' || statusLine[7] > '9') return -1;
  for (int i = 9; i < 12; ++i)
    if (statusLine[i] < '0' || statusLine[i] > '9') return -1;
  if (statusLine.size() > 12 && statusLine[12] != ' ') return -1;
  out->minorVersion = statusLine[7] - '0';
  out->status = std::stoi(statusLine.substr(9, 3));
  out->headers.clear();
  // The entry that the last header line went to: a folded continuation extends it.
  size_t lastField = 0;
  const char* cursor = lineEnd < end ? lineEnd + 1 : end;
  while (cursor < end) {
    const char* next = static_cast<const char*>(memchr(cursor, '\n', static_cast<size_t>(end - cursor)));
    if (!next) next = end;
    if (*cursor == ' ' || *cursor == '\t') {
      // A folded continuation of the previous header line.
      if (out->headers.empty()) return -1;
      std::string more = trimmed(cursor, next);
      if (!more.empty()) out->headers[lastField].second += " " + more;
    } else {
      const char* colon = static_cast<const char*>(memchr(cursor, ':', static_cast<size_t>(next - cursor)));
      if (!colon || colon == cursor) return -1;
      std::string name(cursor, colon);
      if (name.find_first_of(" \t\r") != std::string::npos) return -1;
      std::string value = trimmed(colon + 1, next);
      auto field = std::find_if(out->headers.begin(), out->headers.end(), [&name](const auto& entry) {
        return strcasecmp(entry.first.c_str(), name.c_str()) == 0;
      });
      if (field != out->headers.end()) {
        join_field_line(&field->second, value);
      } else {
        field = out->headers.emplace(out->headers.end(), std::move(name), std::move(value));
      }
      lastField = static_cast<size_t>(field - out->headers.begin());
    }
    cursor = next < end ? next + 1 : end;
  }
  return 0;
}

namespace {

// Read buffers of finished clients, for the next ones (at most kSpareBuffers).
constexpr size_t kSpareBuffers = 64;
std::mutex spareMutex;
std::vector<uint8_t*>& spareBuffers() {
  static auto* buffers = new std::vector<uint8_t*>();  // lives until the process ends
  return *buffers;
}

uint8_t* takeReadBuffer() {
  {
    std::lock_guard<std::mutex> lock(spareMutex);
    if (!spareBuffers().empty()) {
      uint8_t* buffer = spareBuffers().back();
      spareBuffers().pop_back();
      return buffer;
    }
  }
  return static_cast<uint8_t*>(malloc(HttpRangeClient::kReadBytes));  // not zeroed: reads fill it
}

void returnReadBuffer(uint8_t* buffer) {
  {
    std::lock_guard<std::mutex> lock(spareMutex);
    if (spareBuffers().size() < kSpareBuffers) {
      spareBuffers().push_back(buffer);
      return;
    }
  }
  free(buffer);
}

timeval millisecondsToTimeval(int milliseconds) {
  if (milliseconds < 1) milliseconds = 1;
  return timeval{milliseconds / 1000, (milliseconds % 1000) * 1000};
}

}  // namespace

HttpRangeClient::HttpRangeClient(event_base* base, const sockaddr* address, socklen_t length,
                                 const HttpClientSettings& settings, HttpRangeClientListener* listener)
    : base(base), settings(settings), listener(listener) {
  addressLength = std::min<socklen_t>(length, sizeof this->address);
  memcpy(&this->address, address, addressLength);
  headTimer = evtimer_new(base, onHeadTimeout, this);
}

HttpRangeClient::~HttpRangeClient() {
  closeSocket();
  if (headTimer) event_free(headTimer);
  if (input) returnReadBuffer(input);
}

void HttpRangeClient::detach() {
  detached = true;
  closeSocket();
  if (headTimer) evtimer_del(headTimer);
  state = State::kIdle;
  requesting = warming = false;
  nextBytes = 0;
}

void HttpRangeClient::startAnswer() {
  answerStarted = false;
  headsSeen = 0;
  interimAnswers = 0;
  headScanned = 0;
  headLines = 0;
}

int HttpRangeClient::send(const std::string& request) {
  if (detached || busy() || request.empty()) return -1;
  outgoing = request;
  requestBytes = request.size();
  sent = 0;
  nextBytes = 0;
  writeFailed = nextDropped = false;
  startAnswer();
  if (warming || handshakeHeld) {
    // The connection being opened ahead carries it; should it have gone stale, one
    // fresh connection is tried.
    warming = false;
    usedBefore = true;
    if (handshakeHeld) {
      handshakeHeld = false;
      state = State::kConnecting;  // connected: the TLS handshake starts from the loop
      waitFor(false, true);
    }
  } else if (isReusable() && connectionClean()) {
    usedBefore = true;
    attempts = 1;
    begin = end = 0;
    state = State::kSending;
    // The request goes out from the loop, never inside the caller's frame.
    waitFor(false, true);
  } else {
    closeSocket();
    if (!openSocket()) return -1;
  }
  attempts = 1;
  requesting = true;
  ++requestNumber;
  timeval limit = millisecondsToTimeval(settings.headTimeoutMs);
  if (headTimer) evtimer_add(headTimer, &limit);
  return 0;
}

int HttpRangeClient::sendNext(const std::string& request) {
  if (detached || !requesting || nextBytes > 0 || fd < 0 || request.empty() || writeFailed || nextDropped)
    return -1;
  outgoing += request;
  nextBytes = request.size();
  // Once the request under way is out, the one behind it follows from the loop.
  if (state == State::kHead || state == State::kBody) waitFor(!tlsWantsWrite, true);
  return 0;
}

void HttpRangeClient::dropNext() {
  if (nextBytes == 0) return;
  // Bytes of it went out, so the server will answer it: the connection ends with
  // the current answer. Nothing more of it is written.
  if (sent > requestBytes) nextDropped = true;
  outgoing.resize(std::max(requestBytes, sent));
  nextBytes = 0;
}

int HttpRangeClient::preconnect() {
  if (detached || busy() || warming || fd >= 0) return -1;
  outgoing.clear();
  requestBytes = sent = nextBytes = 0;
  writeFailed = nextDropped = false;
  if (!openSocket()) return -1;
  warming = true;
  handshakeHeld = settings.tlsContext && !http_tls_has_session(settings.tlsHost, settings.tlsPort);
  return 0;
}

bool HttpRangeClient::openSocket() {
  usedBefore = false;
  reusable = false;
  begin = end = 0;
  fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  readEvent = event_new(base, fd, EV_READ | EV_PERSIST, onEvent, this);
  writeEvent = event_new(base, fd, EV_WRITE | EV_PERSIST, onEvent, this);
  if (!readEvent || !writeEvent) {
    closeSocket();
    return false;
  }
  int result = policy_connect(fd, reinterpret_cast<const sockaddr*>(&address), addressLength, "http source");
  if (result != 0 && errno != EINPROGRESS) {
    closeSocket();
    return false;
  }
  ++opened;
  state = State::kConnecting;
  waitFor(false, true);
  return true;
}

void HttpRangeClient::closeSocket() {
  if (readEvent) event_free(readEvent);
  if (writeEvent) event_free(writeEvent);
  readEvent = writeEvent = nullptr;
  if (tls) {
    // Dropped without a goodbye, which OpenSSL takes for a broken session and stops
    // it from being resumed; connections that failed had it dropped already.
    if (SSL_is_init_finished(tls)) SSL_set_shutdown(tls, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(tls);
  }
  tls = nullptr;
  tlsWantsWrite = false;
  if (fd >= 0) ::close(fd);
  fd = -1;
  begin = end = 0;
  reusable = false;
  handshakeHeld = false;
}

uint64_t HttpRangeClient::bytesWaiting() const {
  uint64_t held = end - begin;
  int queued = 0;
  if (fd >= 0 && !tls && ioctl(fd, FIONREAD, &queued) == 0 && queued > 0) held += static_cast<uint64_t>(queued);
  return held;
}

bool HttpRangeClient::connectionClean() const {
  if (fd < 0) return false;
  if (tls && SSL_has_pending(tls)) return false;
  uint8_t byte;
  ssize_t peeked = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void HttpRangeClient::waitFor(bool readable, bool writable) {
  timeval idle = millisecondsToTimeval(settings.idleTimeoutMs);
  // A pending persistent event keeps its time-out fresh by itself on every
  // activation; it is added only when it was not waiting yet.
  if (readable) {
    if (!event_pending(readEvent, EV_READ, nullptr)) event_add(readEvent, &idle);
  } else {
    event_del(readEvent);
  }
  if (writable) {
    if (!event_pending(writeEvent, EV_WRITE, nullptr)) event_add(writeEvent, &idle);
  } else {
    event_del(writeEvent);
  }
}

void HttpRangeClient::onEvent(int, short what, void* argument) {
  auto* self = static_cast<HttpRangeClient*>(argument);
  if (self->detached || self->fd < 0) return;
  if ((what & EV_TIMEOUT) && !(what & (EV_READ | EV_WRITE))) {
    // No byte moved for the idle time-out (a socket that is ready as its time runs
    // out is served instead: the loop was late, not the server).
    if (self->state == State::kHead || self->state == State::kBody)
      self->finish(self->headsSeen > 0, HttpFailure::kTimeout, false);
    else
      self->failOrRetry(HttpFailure::kTimeout);
    return;
  }
  self->drive();
}

void HttpRangeClient::onHeadTimeout(int, short, void* argument) {
  auto* self = static_cast<HttpRangeClient*>(argument);
  if (self->detached || self->state == State::kIdle || self->state == State::kBody) return;
  // What has arrived is read first: a loop that ran late must not fail a head that
  // is waiting in the socket (nor the request that follows, should that one end).
  const uint64_t request = self->requestNumber;
  if (self->state == State::kHead) self->readAnswer();
  if (self->detached || self->requestNumber != request || self->state == State::kIdle ||
      self->state == State::kBody)
    return;
  self->finish(false, HttpFailure::kTimeout, false);
}

void HttpRangeClient::drive() {
  if (state == State::kConnecting) {
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      failOrRetry(HttpFailure::kConnect);
      return;
    }
    if (settings.tlsContext && warming && handshakeHeld) {
      // Connected ahead; the handshake waits for the first send.
      warming = false;
      state = State::kIdle;
      event_del(readEvent);
      event_del(writeEvent);
      return;
    }
    if (settings.tlsContext) {
      if (!startTls()) {
        failOrRetry(HttpFailure::kTlsHandshake);
        return;
      }
      state = State::kHandshake;
    } else {
      state = State::kSending;
    }
  }
  if (state == State::kHandshake) {
    handshake();
    if (state != State::kSending) return;
  }
  if (state == State::kSending && warming) {
    // Opened ahead: ready for the first request. A server that closes it meanwhile
    // is found out by send (a stale connection is replaced).
    warming = false;
    state = State::kIdle;
    reusable = true;
    event_del(readEvent);
    event_del(writeEvent);
    return;
  }
  if (state == State::kSending) {
    writeRequest();
    if (state != State::kHead) return;
  }
  if (state == State::kHead || state == State::kBody) {
    if (hasUnsent()) writeNext();
    readAnswer();
  }
}

void HttpRangeClient::writeNext() {
  while (sent < outgoing.size()) {
    ssize_t written = ioWrite(outgoing.data() + sent, outgoing.size() - sent);
    if (written == kWouldBlock) return;  // readAnswer waits for writability as well
    if (written <= 0) {
      // The answer under way may still arrive whole; the connection ends with it.
      writeFailed = true;
      tlsWantsWrite = false;
      return;
    }
    sent += static_cast<size_t>(written);
  }
}

bool HttpRangeClient::startTls() {
  tls = http_tls_new(settings.tlsContext, settings.tlsHost, settings.tlsPort);
  if (!tls) return false;
  if (SSL_set_fd(tls, fd) != 1) return false;
  SSL_set_connect_state(tls);
  return true;
}

void HttpRangeClient::handshake() {
  ERR_clear_error();
  int result = SSL_connect(tls);
  if (result == 1) {
    http_tls_note_handshake(tls);
    state = State::kSending;
    return;
  }
  int error = SSL_get_error(tls, result);
  if (error == SSL_ERROR_WANT_READ) {
    waitFor(true, false);
    return;
  }
  if (error == SSL_ERROR_WANT_WRITE) {
    waitFor(false, true);
    return;
  }
  long verified = SSL_get_verify_result(tls);
  ERR_clear_error();
  failOrRetry(verified != X509_V_OK ? HttpFailure::kUntrusted : HttpFailure::kTlsHandshake);
}

void HttpRangeClient::writeRequest() {
  while (sent < outgoing.size()) {
    ssize_t written = ioWrite(outgoing.data() + sent, outgoing.size() - sent);
    if (written == kWouldBlock) {
      waitFor(!tlsWantsWrite && tls, tlsWantsWrite || !tls);
      return;
    }
    if (written <= 0) {
      failOrRetry(HttpFailure::kConnect);
      return;
    }
    sent += static_cast<size_t>(written);
  }
  state = State::kHead;
  waitFor(true, false);
}

size_t HttpRangeClient::readRoom(size_t unprocessed) const {
  const size_t room = kReadBytes - end;
  const uint64_t grid = settings.bodyGrid;
  if (grid == 0 || room == 0 || state != State::kBody || framing != Framing::kLength || end - begin >= bodyLeft)
    return room;
  // The body's offset at the end of the buffered bytes, and the last grid point
  // the room reaches.
  const uint64_t at = bodyLength - bodyLeft + (end - begin);
  const uint64_t stop = (at + room) / grid * grid;
  if (stop > at) return static_cast<size_t>(stop - at);
  return unprocessed > 0 ? 0 : room;
}

ssize_t HttpRangeClient::ioRead(uint8_t* into, size_t length) {
  if (!tls) {
    for (;;) {
      ssize_t count = ::recv(fd, into, length, 0);
      if (count >= 0) return count;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
      return kIoError;
    }
  }
  ERR_clear_error();
  int count = SSL_read(tls, into, static_cast<int>(std::min<size_t>(length, INT_MAX)));
  if (count > 0) return count;
  int error = SSL_get_error(tls, count);
  tlsWantsWrite = error == SSL_ERROR_WANT_WRITE;
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return kWouldBlock;
  ERR_clear_error();
  return error == SSL_ERROR_ZERO_RETURN ? 0 : kIoError;
}

ssize_t HttpRangeClient::ioWrite(const char* from, size_t length) {
  if (!tls) {
    for (;;) {
      ssize_t count = ::send(fd, from, length, MSG_NOSIGNAL);
      if (count >= 0) return count;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
      return kIoError;
    }
  }
  ERR_clear_error();
  int count = SSL_write(tls, from, static_cast<int>(std::min<size_t>(length, INT_MAX)));
  if (count > 0) return count;
  int error = SSL_get_error(tls, count);
  tlsWantsWrite = error == SSL_ERROR_WANT_WRITE;
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return kWouldBlock;
  ERR_clear_error();
  return kIoError;
}

void HttpRangeClient::readAnswer() {
  if (!input) input = takeReadBuffer();
  if (!input) {
    finish(false, HttpFailure::kConnect, false);  // no memory for the answer
    return;
  }
  size_t taken = 0;
  // Bytes read but not processed yet: reads go on until the buffer is full or the
  // socket has nothing more, so that the body reaches its reader in long runs
  // (whole pieces written from here, not gathered piece by piece from 16 KiB TLS
  // records).
  size_t unprocessed = 0;
  auto processRead = [&] {
    unprocessed = 0;
    return process();
  };
  // The turn ends once its share is used up and the buffer was handed on (a
  // buffer is filled to its end first, so that its runs stay whole).
  while (taken < kReadBytesPerTurn || unprocessed > 0) {
    if (begin == end) {
      begin = end = 0;
      if (!tls && state == State::kBody && framing == Framing::kLength && bodyLeft > 0) {
        int64_t took = listener->takeBodyFromSocket(fd, bodyLeft);
        if (detached) return;
        if (took > 0) {
          answerStarted = true;
          taken += static_cast<size_t>(took);
          bodyLeft -= std::min<uint64_t>(bodyLeft, static_cast<uint64_t>(took));
          if (bodyLeft > 0) continue;
          finish(true, HttpFailure::kNone, keepAlive);
          if (!answerGoesOn()) return;
          continue;
        }
        if (took == HttpRangeClientListener::kBodyWouldBlock) {
          waitFor(!tlsWantsWrite, tlsWantsWrite || hasUnsent());
          return;
        }
        if (took == HttpRangeClientListener::kBodyStopped) {
          finish(true, HttpFailure::kStopped, false);
          return;
        }
        if (took != HttpRangeClientListener::kBodyDeclined) {
          finish(headsSeen > 0, HttpFailure::kCutShort, false);
          return;
        }
      }
    }
    size_t room = readRoom(unprocessed);
    if (room == 0) {
      if (unprocessed > 0) {
        if (!processRead()) return;
        continue;
      }
      // Only an unfinished head or chunk line can be left over; move it to the front.
      if (begin == 0) {
        finish(headsSeen > 0, HttpFailure::kMalformed, false);
        return;
      }
      memmove(input, input + begin, end - begin);
      end -= begin;
      begin = 0;
      room = kReadBytes - end;
    }
    ssize_t count = ioRead(input + end, room);
    if (count > 0) {
      answerStarted = true;
      end += static_cast<size_t>(count);
      taken += static_cast<size_t>(count);
      unprocessed += static_cast<size_t>(count);
      continue;
    }
    if (unprocessed > 0 && !processRead()) return;
    if (count == kWouldBlock) {
      waitFor(!tlsWantsWrite, tlsWantsWrite || hasUnsent());
      return;
    }
    // The connection ended. A body that ends with its connection ends with an
    // orderly close; a reset or a read error cuts it short.
    if (state == State::kBody && framing == Framing::kUntilClose) {
      finish(true, count == 0 ? HttpFailure::kNone : HttpFailure::kCutShort, false);
    } else if (!answerStarted) {
      failOrRetry(HttpFailure::kConnect);
    } else {
      finish(headsSeen > 0, HttpFailure::kCutShort, false);
    }
    return;
  }
  if (unprocessed > 0 && !processRead()) return;
  // The turn's share is used up. Bytes that TLS has already taken off the socket
  // would not wake the loop again, so the next turn is asked for explicitly.
  if (tls && SSL_has_pending(tls)) event_active(readEvent, EV_READ, 1);
}

void HttpRangeClient::failOrRetry(HttpFailure failure) {
  if (warming) {
    // Nothing was asked on the connection opened ahead: send connects anew.
    warming = false;
    closeSocket();
    state = State::kIdle;
    return;
  }
  // A kept connection that closes, or answers with bytes that are no answer head
  // (left over from a server that sent more than its answer), had gone stale.
  bool retry = usedBefore && headsSeen == 0 && attempts < kAttempts && failure != HttpFailure::kUntrusted;
  closeSocket();
  if (retry) {
    // The kept connection had gone stale: one fresh connection is tried, with the
    // request waiting behind this one, if any, sent again too.
    ++attempts;
    sent = 0;
    writeFailed = false;
    if (nextDropped) outgoing.resize(requestBytes);  // not the part of a dropped one
    nextDropped = false;
    startAnswer();
    if (openSocket()) return;
  }
  finish(false, failure, false);
}

void HttpRangeClient::finish(bool answered, HttpFailure failure, bool keepConnection) {
  state = State::kIdle;
  requesting = false;
  if (headTimer) evtimer_del(headTimer);
  // Bytes after the answer belong to the request waiting behind it, if there is
  // one; otherwise they were not asked for.
  if (writeFailed || nextDropped || (begin != end && nextBytes == 0)) keepConnection = false;
  if (!keepConnection) {
    closeSocket();
  } else {
    event_del(readEvent);
    event_del(writeEvent);
    reusable = true;
  }
  HttpAnswerEnd ended;
  ended.answered = answered;
  ended.failure = failure;
  listener->onAnswerEnd(ended);
  if (detached || requesting) return;
  if (nextBytes == 0) {
    // A request given up behind this one may still be answered (its bytes went out).
    if (fd >= 0 && (nextDropped || begin != end)) closeSocket();
    return;
  }
  if (fd >= 0) {
    promoteNext();
    return;
  }
  // The connection ended with the answer before: the request waiting behind it
  // goes out again on a new connection (the server answered none of it).
  outgoing.erase(0, requestBytes);
  requestBytes = nextBytes;
  nextBytes = 0;
  sent = 0;
  writeFailed = nextDropped = false;
  startAnswer();
  attempts = 1;
  if (!openSocket()) {
    finish(false, HttpFailure::kConnect, false);
    return;
  }
  requesting = true;
  ++requestNumber;
  timeval limit = millisecondsToTimeval(settings.headTimeoutMs);
  if (headTimer) evtimer_add(headTimer, &limit);
}

void HttpRangeClient::promoteNext() {
  outgoing.erase(0, requestBytes);
  sent = sent > requestBytes ? sent - requestBytes : 0;
  requestBytes = nextBytes;
  nextBytes = 0;
  requesting = true;
  ++requestNumber;
  usedBefore = true;
  attempts = 1;
  startAnswer();
  answerStarted = begin != end;
  state = sent < outgoing.size() ? State::kSending : State::kHead;
  waitFor(state == State::kHead, state == State::kSending);
  timeval limit = millisecondsToTimeval(settings.headTimeoutMs);
  if (headTimer) evtimer_add(headTimer, &limit);
}

bool HttpRangeClient::process() {
  while (!detached) {
    if (state == State::kHead) {
      size_t before = begin;
      if (!processHead()) return false;
      if (state == State::kHead && begin == before) return true;  // the head is not complete yet
      continue;
    }
    if (state == State::kBody) {
      if (!processBody()) return false;
      if (state == State::kBody) return true;
      continue;  // the answer to the request that waited behind it follows
    }
    return false;
  }
  return false;
}

bool HttpRangeClient::processHead() {
  // The head ends with an empty line. Lines are counted as they are passed, and the
  // search goes on where the last one stopped, so a head arriving a byte at a time
  // is read once.
  size_t headEnd = 0;
  size_t bodyStart = 0;
  size_t cursor = begin + headScanned;
  for (;;) {
    size_t line = findLineEnd(input, cursor, end);
    if (line >= end) {
      headScanned = end - begin;
      break;
    }
    size_t next = line + 1;
    if (next >= end || (input[next] == '\r' && next + 1 >= end)) {
      headScanned = line - begin;  // undecided until the next byte arrives
      break;
    }
    if (input[next] == '\n' || (input[next] == '\r' && input[next + 1] == '\n')) {
      headEnd = next;
      bodyStart = next + (input[next] == '\n' ? 1 : 2);
      break;
    }
    if (++headLines > kMaxHeaderLines + 1) {  // the status line and the header lines
      failOrRetry(HttpFailure::kMalformed);
      return false;
    }
    cursor = next;
  }
  if (bodyStart == 0 || bodyStart - begin > kMaxHeadBytes) {
    if (end - begin > kMaxHeadBytes) {
      failOrRetry(HttpFailure::kMalformed);
      return false;
    }
    return true;
  }
  HttpAnswerHead head;
  if (parse_answer_head(reinterpret_cast<const char*>(input + begin), headEnd - begin, &head) != 0) {
    failOrRetry(HttpFailure::kMalformed);
    return false;
  }
  begin = bodyStart;
  headScanned = 0;
  headLines = 0;
  if (head.status < 200 && head.status != 101) {
    // An interim answer; the real one follows.
    if (++interimAnswers > kMaxInterimAnswers) {
      finish(false, HttpFailure::kMalformed, false);
      return false;
    }
    return true;
  }
  ++headsSeen;
  if (headTimer) evtimer_del(headTimer);

  bodyLeft = bodyLength = 0;
  const bool bodiless = head.status == 204 || head.status == 304;
  // Content-Length lines that agree name one length (and are read as one); lines
  // that differ leave the body's end unknown.
  int64_t length = -1;
  for (auto& field : head.headers) {
    if (bodiless || strcasecmp(field.first.c_str(), "Content-Length") != 0) continue;
    length = parse_content_length(field.second.c_str());
    if (length < 0) {
      finish(true, HttpFailure::kMalformed, false);
      return false;
    }
    field.second = std::to_string(length);
  }
  const char* transfer = head.find("Transfer-Encoding");
  if (bodiless) {
    framing = Framing::kLength;  // no body, whatever the head says
  } else if (transfer) {
    // Asked for no transfer coding, the answer may use chunked alone; a body in any
    // other one (or chunked under another) would be read as the file's bytes.
    if (transfer_framing(transfer) != TransferFraming::kChunked) {
      finish(true, HttpFailure::kTransferCoding, false);
      return false;
    }
    framing = Framing::kChunked;
    chunkStep = ChunkStep::kSize;
  } else if (length >= 0) {
    framing = Framing::kLength;
    bodyLeft = bodyLength = static_cast<uint64_t>(length);
  } else {
    framing = Framing::kUntilClose;
  }
  const char* connectionHeader = head.find("Connection");
  keepAlive = head.minorVersion >= 1 ? !listHasToken(connectionHeader, "close")
                                     : listHasToken(connectionHeader, "keep-alive");
  if (framing == Framing::kUntilClose || head.status == 101) keepAlive = false;

  if (!listener->onAnswerHead(head)) {
    if (!detached) finish(true, HttpFailure::kStopped, false);
    return false;
  }
  if (detached) return false;
  state = State::kBody;
  if (framing == Framing::kLength && bodyLeft == 0) {
    // Bytes after the end of the answer were not asked for: the connection is not kept.
    finish(true, HttpFailure::kNone, keepAlive);
    return answerGoesOn();
  }
  return true;
}

bool HttpRangeClient::deliver(const uint8_t* data, size_t length) {
  if (length == 0) return true;
  if (!listener->onAnswerBody(data, length)) {
    if (!detached) finish(true, HttpFailure::kStopped, false);
    return false;
  }
  return !detached;
}

bool HttpRangeClient::processBody() {
  if (framing == Framing::kUntilClose) {
    size_t length = end - begin;
    size_t at = begin;
    begin = end = 0;
    return deliver(input + at, length);
  }
  if (framing == Framing::kLength) {
    size_t length = static_cast<size_t>(std::min<uint64_t>(bodyLeft, end - begin));
    size_t at = begin;
    begin += length;
    bodyLeft -= length;
    if (!deliver(input + at, length)) return false;
    if (bodyLeft > 0) return true;
    finish(true, HttpFailure::kNone, keepAlive);
    return answerGoesOn();
  }
  while (begin < end) {
    if (chunkStep == ChunkStep::kData) {
      size_t length = static_cast<size_t>(std::min<uint64_t>(bodyLeft, end - begin));
      size_t at = begin;
      begin += length;
      bodyLeft -= length;
      if (bodyLeft == 0) chunkStep = ChunkStep::kDataEnd;
      if (!deliver(input + at, length)) return false;
      continue;
    }
    size_t line = findLineEnd(input, begin, end);
    if (line == end) {
      if (end - begin > kMaxChunkLineBytes) {
        finish(true, HttpFailure::kMalformed, false);
        return false;
      }
      return true;
    }
    const char* text = reinterpret_cast<const char*>(input + begin);
    const char* textEnd = reinterpret_cast<const char*>(input + line);
    begin = line + 1;
    if (chunkStep == ChunkStep::kSize) {
      int64_t size = parseChunkSize(text, textEnd);
      if (size < 0) {
        finish(true, HttpFailure::kMalformed, false);
        return false;
      }
      bodyLeft = static_cast<uint64_t>(size);
      chunkStep = size == 0 ? ChunkStep::kTrailer : ChunkStep::kData;
    } else if (chunkStep == ChunkStep::kDataEnd) {
      if (textEnd - text > 1 || (textEnd - text == 1 && *text != '\r')) {
        finish(true, HttpFailure::kMalformed, false);
        return false;
      }
      chunkStep = ChunkStep::kSize;
    } else if (textEnd == text || (textEnd - text == 1 && *text == '\r')) {
      // The empty line after the trailers ends the body.
      finish(true, HttpFailure::kNone, keepAlive);
      return answerGoesOn();
    } else if (++headLines > kMaxHeaderLines) {
      finish(true, HttpFailure::kMalformed, false);  // trailers without end
      return false;
    }
  }
  return true;
}

}  // namespace nimbrel
