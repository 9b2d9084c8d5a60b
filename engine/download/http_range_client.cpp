#include "engine/download/http_range_client.h"

#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/download/http_response_rules.h"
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
  const char* cursor = lineEnd < end ? lineEnd + 1 : end;
  while (cursor < end) {
    const char* next = static_cast<const char*>(memchr(cursor, '\n', static_cast<size_t>(end - cursor)));
    if (!next) next = end;
    if (*cursor == ' ' || *cursor == '\t') {
      // A folded continuation of the previous header.
      if (out->headers.empty()) return -1;
      std::string more = trimmed(cursor, next);
      if (!more.empty()) out->headers.back().second += " " + more;
    } else {
      const char* colon = static_cast<const char*>(memchr(cursor, ':', static_cast<size_t>(next - cursor)));
      if (!colon || colon == cursor) return -1;
      std::string name(cursor, colon);
      if (name.find_first_of(" \t\r") != std::string::npos) return -1;
      out->headers.emplace_back(name, trimmed(colon + 1, next));
    }
    cursor = next < end ? next + 1 : end;
  }
  return 0;
}

HttpRangeClient::HttpRangeClient(event_base* base, const sockaddr* address, socklen_t length, int timeoutSeconds,
                                 HttpRangeClientListener* listener)
    : base(base), timeoutSeconds(timeoutSeconds), listener(listener) {
  addressLength = std::min<socklen_t>(length, sizeof this->address);
  memcpy(&this->address, address, addressLength);
}

HttpRangeClient::~HttpRangeClient() { closeSocket(); }

void HttpRangeClient::detach() {
  detached = true;
  closeSocket();
  state = State::kIdle;
}

int HttpRangeClient::send(const std::string& request) {
  if (detached || busy() || request.empty()) return -1;
  outgoing = request;
  sent = 0;
  answerStarted = false;
  headsSeen = 0;
  if (isReusable()) {
    usedBefore = true;
    attempts = 1;
    state = State::kSending;
    startWrite();
    return 0;
  }
  closeSocket();
  if (!openSocket()) return -1;
  attempts = 1;
  return 0;
}

bool HttpRangeClient::openSocket() {
  usedBefore = false;
  reusable = false;
  begin = end = 0;
  if (input.size() != kReadBytes) input.assign(kReadBytes, 0);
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
  state = result == 0 ? State::kSending : State::kConnecting;
  startWrite();
  return true;
}

void HttpRangeClient::closeSocket() {
  if (readEvent) event_free(readEvent);
  if (writeEvent) event_free(writeEvent);
  readEvent = writeEvent = nullptr;
  if (fd >= 0) ::close(fd);
  fd = -1;
  begin = end = 0;
  reusable = false;
}

void HttpRangeClient::startWrite() {
  timeval timeout{timeoutSeconds, 0};
  event_add(writeEvent, &timeout);
}

void HttpRangeClient::onEvent(int, short what, void* argument) {
  auto* self = static_cast<HttpRangeClient*>(argument);
  if (self->detached || self->fd < 0) return;
  if (what & EV_TIMEOUT) {
    if (self->state == State::kBody)
      self->finish(true, false);
    else
      self->failOrRetry();
    return;
  }
  if (what & EV_WRITE) self->onWritable();
  else if (what & EV_READ) self->onReadable();
}

void HttpRangeClient::onWritable() {
  if (state == State::kConnecting) {
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      failOrRetry();
      return;
    }
    state = State::kSending;
  }
  if (state != State::kSending) {
    event_del(writeEvent);
    return;
  }
  while (sent < outgoing.size()) {
    ssize_t written = ::send(fd, outgoing.data() + sent, outgoing.size() - sent, MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      failOrRetry();
      return;
    }
    sent += static_cast<size_t>(written);
  }
  event_del(writeEvent);
  state = State::kHead;
  timeval timeout{timeoutSeconds, 0};
  event_add(readEvent, &timeout);
}

void HttpRangeClient::onReadable() {
  size_t taken = 0;
  while (taken < kReadBytesPerTurn) {
    if (begin == end) begin = end = 0;
    if (end == input.size()) {
      // Only an unfinished head or chunk line can be left over; move it to the front.
      if (begin == 0) {
        finish(headsSeen > 0, false);
        return;
      }
      memmove(input.data(), input.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    ssize_t count = ::recv(fd, input.data() + end, input.size() - end, 0);
    if (count > 0) {
      answerStarted = true;
      end += static_cast<size_t>(count);
      taken += static_cast<size_t>(count);
      if (!process()) return;
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // The connection ended.
    if (state == State::kBody && framing == Framing::kUntilClose) {
      finish(true, false);
    } else if (!answerStarted) {
      failOrRetry();
    } else {
      finish(headsSeen > 0, false);
    }
    return;
  }
}

void HttpRangeClient::failOrRetry() {
  closeSocket();
  if (!answerStarted && attempts < kAttempts) {
    ++attempts;
    sent = 0;
    if (openSocket()) return;
  }
  finish(false, false);
}

void HttpRangeClient::finish(bool answered, bool keepConnection) {
  state = State::kIdle;
  if (!keepConnection) {
    closeSocket();
  } else {
    event_del(readEvent);
    event_del(writeEvent);
    reusable = true;
  }
  listener->onAnswerEnd(answered);
}

bool HttpRangeClient::process() {
  while (!detached) {
    if (state == State::kHead) {
      size_t before = begin;
      if (!processHead()) return false;
      if (state == State::kHead && begin == before) return true;  // the head is not complete yet
      continue;
    }
    if (state == State::kBody) return processBody();
    return false;
  }
  return false;
}

bool HttpRangeClient::processHead() {
  // The head ends with an empty line.
  size_t headEnd = 0;
  size_t bodyStart = 0;
  for (size_t line = findLineEnd(input.data(), begin, end); line < end; line = findLineEnd(input.data(), line + 1, end)) {
    if (line + 1 < end && input[line + 1] == '\n') {
      headEnd = line + 1;
      bodyStart = line + 2;
      break;
    }
    if (line + 2 < end && input[line + 1] == '\r' && input[line + 2] == '\n') {
      headEnd = line + 1;
      bodyStart = line + 3;
      break;
    }
  }
  if (bodyStart == 0 || bodyStart - begin > kMaxHeadBytes) {
    if (end - begin > kMaxHeadBytes) {
      finish(false, false);
      return false;
    }
    return true;
  }
  HttpAnswerHead head;
  if (parse_answer_head(reinterpret_cast<const char*>(input.data() + begin), headEnd - begin, &head) != 0) {
    finish(false, false);
    return false;
  }
  begin = bodyStart;
  if (head.status < 200 && head.status != 101) return true;  // an interim answer; the real one follows
  ++headsSeen;

  const char* transfer = head.find("Transfer-Encoding");
  const char* contentLength = head.find("Content-Length");
  bodyLeft = 0;
  if (transfer && listHasToken(transfer, "chunked")) {
    framing = Framing::kChunked;
    chunkStep = ChunkStep::kSize;
  } else if (head.status == 204 || head.status == 304) {
    framing = Framing::kLength;
  } else if (contentLength) {
    int64_t length = parse_decimal(contentLength);
    if (length < 0) {
      finish(true, false);
      return false;
    }
    framing = Framing::kLength;
    bodyLeft = static_cast<uint64_t>(length);
  } else {
    framing = Framing::kUntilClose;
  }
  const char* connectionHeader = head.find("Connection");
  keepAlive = head.minorVersion >= 1 ? !listHasToken(connectionHeader, "close")
                                     : listHasToken(connectionHeader, "keep-alive");
  if (framing == Framing::kUntilClose || head.status == 101) keepAlive = false;

  if (!listener->onAnswerHead(head)) {
    if (!detached) finish(true, false);
    return false;
  }
  if (detached) return false;
  state = State::kBody;
  if (framing == Framing::kLength && bodyLeft == 0) {
    finish(true, keepAlive && begin == end);
    return false;
  }
  return true;
}

bool HttpRangeClient::deliver(const uint8_t* data, size_t length) {
  if (length == 0) return true;
  if (!listener->onAnswerBody(data, length)) {
    if (!detached) finish(true, false);
    return false;
  }
  return !detached;
}

bool HttpRangeClient::processBody() {
  if (framing == Framing::kUntilClose) {
    size_t length = end - begin;
    size_t at = begin;
    begin = end = 0;
    return deliver(input.data() + at, length);
  }
  if (framing == Framing::kLength) {
    size_t length = static_cast<size_t>(std::min<uint64_t>(bodyLeft, end - begin));
    size_t at = begin;
    begin += length;
    bodyLeft -= length;
    if (!deliver(input.data() + at, length)) return false;
    if (bodyLeft > 0) return true;
    finish(true, keepAlive && begin == end);
    return false;
  }
  while (begin < end) {
    if (chunkStep == ChunkStep::kData) {
      size_t length = static_cast<size_t>(std::min<uint64_t>(bodyLeft, end - begin));
      size_t at = begin;
      begin += length;
      bodyLeft -= length;
      if (bodyLeft == 0) chunkStep = ChunkStep::kDataEnd;
      if (!deliver(input.data() + at, length)) return false;
      continue;
    }
    size_t line = findLineEnd(input.data(), begin, end);
    if (line == end) {
      if (end - begin > kMaxChunkLineBytes) {
        finish(true, false);
        return false;
      }
      return true;
    }
    const char* text = reinterpret_cast<const char*>(input.data() + begin);
    const char* textEnd = reinterpret_cast<const char*>(input.data() + line);
    begin = line + 1;
    if (chunkStep == ChunkStep::kSize) {
      int64_t size = parseChunkSize(text, textEnd);
      if (size < 0) {
        finish(true, false);
        return false;
      }
      bodyLeft = static_cast<uint64_t>(size);
      chunkStep = size == 0 ? ChunkStep::kTrailer : ChunkStep::kData;
    } else if (chunkStep == ChunkStep::kDataEnd) {
      if (textEnd - text > 1 || (textEnd - text == 1 && *text != '\r')) {
        finish(true, false);
        return false;
      }
      chunkStep = ChunkStep::kSize;
    } else if (textEnd == text || (textEnd - text == 1 && *text == '\r')) {
      // The empty line after the trailers ends the body.
      finish(true, keepAlive && begin == end);
      return false;
    }
  }
  return true;
}

}  // namespace nimbrel
