#include "engine/download/http_peer_connection.h"

#include <arpa/inet.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/util.h>
#include <netinet/in.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "engine/common/engine_config.h"
#include "engine/common/engine_log.h"
#include "engine/common/piece_bitfield.h"
#include "engine/download/download_bitfield.h"
#include "engine/download/download_local_server.h"
#include "engine/download/download_resource.h"
#include "engine/download/download_task.h"
#include "engine/download/engine_manager.h"
#include "engine/download/host_lookup.h"
#include "engine/download/http_response_rules.h"
#include "engine/download/http_tls.h"
#include "platform/clock.h"
#include "platform/net_policy.h"

namespace nimbrel {

// The argument of a name lookup. Its callback always runs once (also after a
// cancel); connection is cleared when the connection no longer waits for it.
struct HttpPeerConnection::LookupCell {
  HttpPeerConnection* connection = nullptr;
};

namespace {

constexpr int64_t kMicrosecondsPerSecond = 1000000;

DownloadLocalServer* loopServer() { return EngineManager::getInstance()->getLocalServer(); }

void deleteClient(int, short, void* client) { delete static_cast<HttpRangeClient*>(client); }

std::string lowerCase(const char* text) {
  std::string value = text ? text : "";
  for (char& c : value) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return value;
}

// True when text may stand in a request line or a header value.
bool sendable(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

HttpPeerConnection::HttpPeerConnection(DownloadTask* task, DownloadResource* source, bool probe,
                                       const ConnectionTimersFactory& makeTimers)
    : BasePeerConnection(source, RESOURCE_TYPE_HTTP, makeTimers), task(task), probe(probe) {
  handle = loopServer()->addHandle(this);
  if (!task || !source) {
    close();
    return;
  }
  if (!probe) {
    becomeDownloadConnection();
    if (!peerBitfield) {
      close();
      return;
    }
  }
  if (!connectTo(source->url)) {
    engine_logf("http source: %s cannot be used", source->url.c_str());
    giveUp();
  }
}

HttpPeerConnection::~HttpPeerConnection() {
  if (!closed) {
    cancelResolve();
    releaseClient();
  }
  loopServer()->removeHandle(this);
  if (uri) evhttp_uri_free(uri);
  if (peerBitfield) bitfield_free(peerBitfield);
}

void HttpPeerConnection::becomeDownloadConnection() {
  DownloadBitfield* picker = task->getDownloadBitfield();
  if (!picker || peerBitfield) return;
  taskBitfield = picker->getBitfield();
  peerBitfield = bitfield_create(taskBitfield->bitCount, taskBitfield->pieceLength, taskBitfield->totalLength);
  if (!peerBitfield) return;
  peerBitfield->firstOffset = taskBitfield->firstOffset;
  (void)bitfield_set_all(peerBitfield);
}

// ---- connecting -------------------------------------------------------------

bool HttpPeerConnection::connectTo(const std::string& url) {
  releaseClient();
  cancelResolve();
  addressReady = false;
  if (uri) evhttp_uri_free(uri);
  uri = evhttp_uri_parse_with_flags(url.c_str(), EVHTTP_URI_NONCONFORMANT);
  if (!uri) return false;
  const char* uriScheme = evhttp_uri_get_scheme(uri);
  const char* uriHost = evhttp_uri_get_host(uri);
  if (!uriScheme || !uriHost || !*uriHost) return false;
  scheme = lowerCase(uriScheme);
  if (scheme != "http" && scheme != "https") return false;
  host = uriHost;
  int givenPort = evhttp_uri_get_port(uri);
  port = givenPort > 0 ? givenPort : (scheme == "https" ? 443 : 80);
  if (port > 65535) return false;
  hostHeader = host_header_value(scheme, host, givenPort > 0 ? givenPort : -1);
  target = request_target(evhttp_uri_get_path(uri), evhttp_uri_get_query(uri));
  if (!sendable(target) || target.find(' ') != std::string::npos || !sendable(hostHeader)) return false;
  currentUrl = url;

  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (!host_lookup_allowed(loopServer(), name)) return false;  // a destination the policy never allows
  evutil_addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = EVUTIL_AI_ADDRCONFIG;
  auto* cell = new LookupCell{this};
  lookupCell = cell;
  // The callback may run before this returns (literal addresses, localhost).
  evdns_getaddrinfo_request* request = host_lookup(loopServer(), name, &hints, onResolved, cell);
  if (lookupCell == cell) pendingResolve = request;
  return true;
}

void HttpPeerConnection::cancelResolve() {
  LookupCell* cell = lookupCell;
  evdns_getaddrinfo_request* request = pendingResolve;
  lookupCell = nullptr;
  pendingResolve = nullptr;
  if (!cell) return;
  cell->connection = nullptr;  // the callback frees the cell
  if (request) evdns_getaddrinfo_cancel(request);
}

void HttpPeerConnection::onResolved(int result, evutil_addrinfo* addresses, void* argument) {
  auto* cell = static_cast<LookupCell*>(argument);
  HttpPeerConnection* self = cell->connection;
  bool current = self && self->isAlive() && !self->closed && self->lookupCell == cell;
  delete cell;
  if (!current) {
    if (addresses) evutil_freeaddrinfo(addresses);
    return;
  }
  self->lookupCell = nullptr;
  self->pendingResolve = nullptr;
  if (result != 0 || !addresses) {
    if (addresses) evutil_freeaddrinfo(addresses);
    engine_logf("http source: cannot resolve %s", self->host.c_str());
    self->onTransientFailure("the name did not resolve");
    return;
  }
  self->onAddressReady(addresses);
  evutil_freeaddrinfo(addresses);
}

void HttpPeerConnection::onAddressReady(const evutil_addrinfo* addresses) {
  for (const evutil_addrinfo* entry = addresses; entry; entry = entry->ai_next) {
    if (!entry->ai_addr || entry->ai_addrlen > sizeof address) continue;
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    if (!destination_allowed(entry->ai_addr, static_cast<socklen_t>(entry->ai_addrlen), "http source")) continue;
    memcpy(&address, entry->ai_addr, entry->ai_addrlen);
    addressLength = static_cast<socklen_t>(entry->ai_addrlen);
    uint16_t networkPort = htons(static_cast<uint16_t>(port));
    if (entry->ai_family == AF_INET) reinterpret_cast<sockaddr_in*>(&address)->sin_port = networkPort;
    else reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = networkPort;
    addressReady = true;
    sendWhenReady();
    return;
  }
  // Every address the name has is one the policy never allows.
  onPermanentFailure("the address is not allowed");
}

void HttpPeerConnection::sendWhenReady() {
  if (closed || !addressReady || inFlight) return;
  if (probe) {
    sendProbe();
  } else if (!requests.empty()) {
    sendRun();  // the run a redirect moved here
  } else {
    (void)onPollTimer();
  }
}

bool HttpPeerConnection::ensureClient() {
  if (client) return true;
  if (!addressReady) return false;
  HttpClientSettings settings;
  const EngineConfig* config = EngineConfig::getInstance();
  settings.idleTimeoutMs = config->httpTimeoutMs;
  settings.headTimeoutMs = std::min(config->httpTimeoutMs, kHeadTimeoutSeconds * 1000);
  if (scheme == "https") {
    settings.tlsContext = http_tls_shared_context();
    if (!settings.tlsContext) return false;
    settings.tlsHost = host;
    settings.tlsPort = port;
  }
  client = new HttpRangeClient(loopServer()->getEventBase(), reinterpret_cast<const sockaddr*>(&address),
                               addressLength, settings, this);
  return true;
}

void HttpPeerConnection::releaseClient() {
  inFlight = false;
  if (!client) return;
  client->detach();
  HttpRangeClient* leftover = client;
  client = nullptr;
  // Never deleted inside one of its own callbacks: a later loop turn does it.
  timeval now{0, 0};
  if (event_base_once(loopServer()->getEventBase(), -1, EV_TIMEOUT, deleteClient, leftover, &now) != 0)
    engine_log("http source: a closed client stays allocated");  // no loop left to run it
}

// ---- requests ---------------------------------------------------------------

bool HttpPeerConnection::requestText(const std::string& range, std::string* out) const {
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("Host", hostHeader);
  if (resource && !resource->headers.empty()) {
    for (const auto& entry : resource->headers) headers.emplace_back(entry.first, entry.second);
  } else {
    const EngineConfig* config = EngineConfig::getInstance();
    const std::string& domain = config->netdiskDownloadDomain;
    bool netdisk = resource && !domain.empty() && !config->netdiskUserAgent.empty() &&
                   resource->url.find(domain) != std::string::npos;
    headers.emplace_back("User-Agent", netdisk ? config->netdiskUserAgent : std::string(kDefaultUserAgent));
  }
  headers.emplace_back("Range", range);
  std::string text = "GET " + target + " HTTP/1.1\r\n";
  for (const auto& entry : headers) {
    // No header may end the line it is on or start another one.
    if (entry.first.empty() || entry.first.find_first_of(":\r\n \t") != std::string::npos ||
        !sendable(entry.first) || !sendable(entry.second))
      return false;
    text += entry.first + ": " + entry.second + "\r\n";
  }
  text += "\r\n";
  *out = std::move(text);
  return true;
}

bool HttpPeerConnection::sendText(const std::string& range) {
  std::string text;
  if (!requestText(range, &text)) {
    onPermanentFailure("a request header cannot be sent");
    return false;
  }
  if (!ensureClient()) {
    onTransientFailure("no client");
    return false;
  }
  if (client->send(text) != 0) {
    releaseClient();
    onTransientFailure("cannot connect");
    return false;
  }
  inFlight = true;
  verdict = Verdict::kPending;
  return true;
}

void HttpPeerConnection::sendProbe() {
  if (closed) return;
  char range[64];
  snprintf(range, sizeof range, "bytes=0-%" PRId64, kProbeBytes - 1);
  requestStart = 0;
  requestEnd = kProbeBytes - 1;
  (void)sendText(range);
}

void HttpPeerConnection::sendRangeRequest(PieceState* first, PieceState* last) {
  if (closed || !first || !last || !taskBitfield) return;
  firstPiece = first->index;
  lastPiece = last->index;
  sendRun();
}

void HttpPeerConnection::sendRun() {
  if (requests.empty()) return;
  auto last = requests.find(lastPiece);
  if (requests.find(firstPiece) == requests.end() || last == requests.end()) return;
  int64_t start = pieceStart(firstPiece);
  int64_t end = pieceStart(lastPiece) + pieceBytes(last->second) - 1;
  // A server that ignores "Range" is asked from byte 0; the bytes before the run
  // are skipped.
  requestStart = ignoresRanges ? 0 : start;
  requestEnd = end;
  skip = start - requestStart;
  currentPiece = firstPiece;
  held = 0;
  delivered = false;
  piecesSinceTimer = 0;
  if (!addressReady) return;  // goes out once the address is known
  char value[64];
  snprintf(value, sizeof value, "bytes=%" PRId64 "-%" PRId64, requestStart, end);
  (void)sendText(value);
}

// ---- download mode ----------------------------------------------------------

int HttpPeerConnection::poll() {
  if (closed) return 0;
  if (resource && resource->rejected) return -1;  // another connection gave the source up
  bool waitEnded = waiting;
  waiting = false;
  if (!addressReady) {
    // A lookup that failed is made again once the wait has ended.
    if (waitEnded && !lookupCell && !connectTo(currentUrl)) onPermanentFailure("the URL cannot be used");
    return 0;
  }
  if (probe) {
    if (waitEnded && !inFlight) sendProbe();
    return 0;
  }
  return requests.empty() && !inFlight ? 1 : 0;
}

int HttpPeerConnection::fillRequests(RequestMap& map) {
  DownloadBitfield* picker = task ? task->getDownloadBitfield() : nullptr;
  if (!picker || !peerBitfield) return -1;
  return picker->pickPieces(getSerial(), DownloadBitfield::kHttpPeerType, peerBitfield, &map, 4, nullptr);
}

int64_t HttpPeerConnection::pieceStart(int index) const {
  if (index == 0) return 0;
  return static_cast<int64_t>(index) * taskBitfield->pieceLength - taskBitfield->firstOffset;
}

int HttpPeerConnection::pieceBytes(const PieceState* piece) const {
  return piece->index == 0 ? piece->length - taskBitfield->firstOffset : piece->length;
}

void HttpPeerConnection::prepareRun(int64_t answerStart, int64_t servedLast) {
  // One run of consecutive pieces, each wholly inside the answer; the rest go back.
  int previous = -1;
  bool runEnded = false;
  for (auto entry = requests.begin(); entry != requests.end();) {
    int64_t start = pieceStart(entry->first);
    bool inside = start >= answerStart && start + pieceBytes(entry->second) - 1 <= servedLast;
    if (!runEnded && inside && (previous < 0 || entry->first == previous + 1)) {
      previous = entry->first;
      ++entry;
      continue;
    }
    if (previous >= 0) runEnded = true;
    if (!entry->second->done) task->releaseRequest(entry->first);
    entry = requests.erase(entry);
  }
  if (requests.empty()) return;
  firstPiece = requests.begin()->first;
  lastPiece = requests.rbegin()->first;
  currentPiece = firstPiece;
  held = 0;
  skip = pieceStart(firstPiece) - answerStart;
}

void HttpPeerConnection::releaseRun() {
  if (task && task->isAlive())
    for (auto& entry : requests)
      if (!entry.second->done) task->releaseRequest(entry.first);
  requests.clear();
  held = 0;
}

HttpPeerConnection::Verdict HttpPeerConnection::judgeProbe(const HttpAnswerHead& head) {
  const int status = head.status;
  const char* contentRange = head.find("Content-Range");
  const char* contentLength = head.find("Content-Length");
  if (probe_says_empty(status, contentRange, contentLength)) return Verdict::kEmpty;
  if (status < 200 || status > 299) {
    failure = http_status_is_transient(status) ? "an answer that asks to try later" : "a refusing answer";
    return http_status_is_transient(status) ? Verdict::kTransient : Verdict::kRefused;
  }
  int64_t total = probe_total_length(contentRange, contentLength);
  if (total <= 0) {
    failure = "no file length";
    return Verdict::kPermanent;
  }
  if (task->getTotalLength() == 0) {
    task->setTotalLength(static_cast<uint64_t>(total));
    if (closed || task->isStopped()) return Verdict::kChecked;  // the task could not take that size
  }
  if (task->getTotalLength() != static_cast<uint64_t>(total)) {
    failure = "another file length";
    return Verdict::kPermanent;
  }
  // The answer may already carry the first pieces.
  int64_t servedLast = -1;
  RangeAnswer answer = judge_range_answer(status, contentRange, contentLength, 0, kProbeBytes - 1, total, &servedLast);
  bool data = (answer == RangeAnswer::kPartial || answer == RangeAnswer::kWhole) && servedLast >= 0;
  if (data) {
    becomeDownloadConnection();
    data = peerBitfield && fillRequests(requests) >= 0 && !requests.empty();
    if (data) prepareRun(0, servedLast);
    data = data && !requests.empty();
  }
  if (data) {
    // It counts as a connection of its source before the scheduler opens others,
    // which then take the groups after this one.
    probe = false;
    task->keepProbeConnection(this);
    int64_t bodyLength = parse_decimal(contentLength);
    int64_t wanted = pieceStart(lastPiece) + pieceBytes(requests.rbegin()->second);
    moreThanWanted = bodyLength < 0 || bodyLength > wanted;
    requestStart = 0;
    requestEnd = servedLast;
    delivered = false;
    piecesSinceTimer = 0;
    retries = 0;
    connecting = false;
    uint64_t runBytes = 0;
    for (const auto& entry : requests) runBytes += static_cast<uint64_t>(pieceBytes(entry.second));
    timers->arm(ConnectionTimers::REQUEST_TIMER, requestTimeoutSeconds(runBytes));
  }
  task->onHttpSourceChecked(this, resource, true);
  if (closed) return Verdict::kChecked;
  return data ? Verdict::kData : Verdict::kChecked;
}

HttpPeerConnection::Verdict HttpPeerConnection::judgeRange(const HttpAnswerHead& head) {
  const int status = head.status;
  const char* contentRange = head.find("Content-Range");
  const char* contentLength = head.find("Content-Length");
  int64_t servedLast = -1;
  RangeAnswer answer = judge_range_answer(status, contentRange, contentLength, requestStart, requestEnd,
                                          static_cast<int64_t>(task->getTotalLength()), &servedLast);
  switch (answer) {
    case RangeAnswer::kPartial:
    case RangeAnswer::kWhole: {
      prepareRun(requestStart, servedLast);
      if (requests.empty()) {
        failure = "answers shorter than a piece";
        return Verdict::kPermanent;
      }
      int64_t bodyLength = parse_decimal(contentLength);
      int64_t wanted = pieceStart(lastPiece) + pieceBytes(requests.rbegin()->second) - requestStart;
      moreThanWanted = bodyLength < 0 || bodyLength > wanted;
      return Verdict::kData;
    }
    case RangeAnswer::kIgnoresRanges:
      engine_logf("http source %" PRIu64 ": the server ignores Range; runs are read from byte 0", getSerial());
      ignoresRanges = true;
      return Verdict::kLearned;
    case RangeAnswer::kOtherFile:
      failure = "another file length";
      return Verdict::kPermanent;
    case RangeAnswer::kRejected:
      break;
  }
  if (http_status_is_transient(status)) {
    failure = "an answer that asks to try later";
    return Verdict::kTransient;
  }
  failure = status >= 200 && status <= 299 ? "an answer for other bytes" : "a refusing answer";
  return Verdict::kPermanent;
}

bool HttpPeerConnection::onAnswerHead(const HttpAnswerHead& head) {
  if (closed || !task->isAlive()) return false;
  engine_logf("http source %" PRIu64 ": answer %d to bytes %" PRId64 "-%" PRId64, getSerial(), head.status,
              requestStart, requestEnd);
  if (head.status >= 300 && head.status <= 399) {
    const char* next = head.find("Location");
    location = next ? next : "";
    failure = "a redirect without a Location";
    // Without a Location a probe counts it as a refusal, a range request as the end.
    verdict = !location.empty() ? Verdict::kRedirect : probe ? Verdict::kRefused : Verdict::kPermanent;
  } else {
    verdict = probe ? judgeProbe(head) : judgeRange(head);
  }
  return verdict == Verdict::kData && !closed;
}

bool HttpPeerConnection::onAnswerBody(const uint8_t* data, size_t length) {
  if (closed || verdict != Verdict::kData) return false;
  if (resource) source_note_bytes(resource);
  if (!consumeBytes(data, length)) return !closed && inFlight;
  // The run is in. Whatever else the body holds (a 200 answer, or a server that
  // sends more than asked) is not wanted: the connection is dropped.
  return !moreThanWanted && !closed;
}

bool HttpPeerConnection::consumeBytes(const uint8_t* data, size_t available) {
  if (skip > 0) {
    size_t dropped = static_cast<size_t>(std::min<int64_t>(skip, static_cast<int64_t>(available)));
    data += dropped;
    skip -= static_cast<int64_t>(dropped);
    available -= dropped;
  }
  while (currentPiece <= lastPiece) {
    if (closed || available == 0) return false;
    auto entry = requests.find(currentPiece);
    if (entry == requests.end()) return false;
    const int wanted = pieceBytes(entry->second);
    if (wanted <= 0 || wanted > kPieceBytes) return false;
    if (held == 0 && available >= static_cast<size_t>(wanted)) {
      // The whole piece lies in the bytes given: hand it over in place.
      deliverPiece(currentPiece, wanted, data);
      data += wanted;
      available -= static_cast<size_t>(wanted);
    } else {
      size_t take = std::min(available, static_cast<size_t>(wanted - held));
      memcpy(area + held, data, take);
      held += static_cast<int32_t>(take);
      data += take;
      available -= take;
      if (held < wanted) return false;
      held = 0;
      deliverPiece(currentPiece, wanted, area);
    }
    currentPiece += 1;
  }
  return true;
}

void HttpPeerConnection::deliverPiece(int index, int length, const uint8_t* data) {
  auto entry = requests.find(index);
  if (entry == requests.end()) return;
  PieceState* state = entry->second;
  delivered = true;
  piecesSinceTimer += 1;
  if (resource) resource->delivered = true;
  if (state->done) return;  // another connection brought it first (end game)
  if (length > 0 && data && length == pieceBytes(state) && task->cacheBlock(index, 0, data, length) == 0) {
    downsz += static_cast<uint64_t>(length);
    if (task->markPieceDone(index) == 1) task->addDownloadedBytes(length);
    return;
  }
  task->releaseRequest(index);
}

void HttpPeerConnection::onAnswerEnd(const HttpAnswerEnd& end) {
  if (closed) return;
  inFlight = false;
  Verdict decided = verdict;
  verdict = Verdict::kPending;
  if (!end.answered) {
    releaseRun();
    if (end.failure == HttpFailure::kUntrusted || end.failure == HttpFailure::kRefused)
      onPermanentFailure(http_failure_name(end.failure));
    else
      onTransientFailure(http_failure_name(end.failure));
    return;
  }
  switch (decided) {
    case Verdict::kData: {
      bool brought = delivered;
      releaseRun();
      if (!brought && end.failure != HttpFailure::kNone && end.failure != HttpFailure::kStopped) {
        onTransientFailure(http_failure_name(end.failure));
        return;
      }
      (void)onPollTimer();  // the next run at once
      return;
    }
    case Verdict::kLearned:
      releaseRun();
      (void)onPollTimer();
      return;
    case Verdict::kRedirect:
      followRedirect(location);
      return;
    case Verdict::kEmpty:
      if (task->getTotalLength() != 0) {
        onPermanentFailure("another file length");
        return;
      }
      task->completeEmptyFile();
      if (!closed) task->onHttpSourceChecked(this, resource, true);
      close();
      return;
    case Verdict::kTransient:
      releaseRun();
      onTransientFailure(failure);
      return;
    case Verdict::kRefused:
      onRefusedProbe(failure);
      return;
    case Verdict::kPermanent:
      onPermanentFailure(failure);
      return;
    case Verdict::kChecked:
      close();
      return;
    case Verdict::kPending:
      releaseRun();
      onTransientFailure(http_failure_name(end.failure));
      return;
  }
}

void HttpPeerConnection::onRequestTimeout() {
  if (closed || requests.empty()) return;
  if (piecesSinceTimer > 0) {
    // Slow, but whole pieces arrive: another period for what is left.
    piecesSinceTimer = 0;
    uint64_t left = 0;
    for (const auto& entry : requests)
      if (entry.first >= currentPiece) left += static_cast<uint64_t>(pieceBytes(entry.second));
    timers->arm(ConnectionTimers::REQUEST_TIMER, requestTimeoutSeconds(left));
    return;
  }
  engine_logf("http source %" PRIu64 ": no whole piece within the request time-out", getSerial());
  releaseClient();
  releaseRun();
  onTransientFailure("no whole piece in time");
}

// ---- outcomes ---------------------------------------------------------------

void HttpPeerConnection::followRedirect(const std::string& next) {
  std::string resolved = resolve_location(currentUrl, next);
  if (++redirects > kMaxRedirects || resolved.empty()) {
    releaseRun();
    onPermanentFailure(resolved.empty() ? "an unusable redirect" : "too many redirects");
    return;
  }
  redirectUrl = resolved;
  // A run in requests goes out again once the new address is known.
  if (!connectTo(redirectUrl)) {
    releaseRun();
    onPermanentFailure("a redirect to a URL that cannot be used");
  }
}

void HttpPeerConnection::onTransientFailure(const char* reason) {
  if (closed) return;
  releaseRun();
  int64_t now = wall_clock_us();
  int64_t wait = kMicrosecondsPerSecond;
  if (resource) {
    wait = source_note_failure(resource, now);
    if (source_failing_too_long(resource, now, EngineConfig::getInstance()->httpGiveUpSeconds)) {
      onPermanentFailure("failing for too long without a byte");
      return;
    }
  }
  engine_logf("http source %" PRIu64 ": %s; next try in %" PRId64 " ms", getSerial(), reason, wait / 1000);
  waiting = true;
  connecting = true;
  timers->cancel(ConnectionTimers::REQUEST_TIMER);
  timers->arm(ConnectionTimers::POLL_TIMER, (wait + kMicrosecondsPerSecond - 1) / kMicrosecondsPerSecond);
}

void HttpPeerConnection::onPermanentFailure(const char* reason) {
  if (closed) return;
  engine_logf("http source %" PRIu64 ": %s; the source is given up", getSerial(), reason);
  giveUp();
}

void HttpPeerConnection::onRefusedProbe(const char* reason) {
  if (closed) return;
  if (probeFailures++ < kMaxProbeFailures) {
    sendProbe();
    return;
  }
  onPermanentFailure(reason);
}

void HttpPeerConnection::giveUp() {
  releaseRun();
  if (probe) {
    task->onHttpSourceChecked(this, resource, false);
  } else if (resource && task->isAlive()) {
    task->onSourceRejected(resource);  // closes this connection with the others
  }
  close();
}

// ---- closing ----------------------------------------------------------------

void HttpPeerConnection::close() {
  if (closed) return;
  closed = true;
  cancelResolve();
  releaseClient();
  onClosed();
}

void HttpPeerConnection::onClosed() {
  if (!isAlive()) return;
  BasePeerConnection::onClosed();
  releaseRun();
  if (resource) resource->state = 0;
  if (task && task->isAlive()) task->onConnectionClosed(this);
}

}  // namespace nimbrel
