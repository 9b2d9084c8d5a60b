#include "engine/download/http_peer_connection.h"

#include <arpa/inet.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/util.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "engine/common/engine_config.h"
#include "engine/common/engine_log.h"
#include "engine/common/piece_bitfield.h"
#include "engine/download/content_validator.h"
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
    // Opened while the source already has the connections it took last: the one
    // more try its limit allows now and then.
    extraTry = source->connectionLimit > 0 && source->activeConnections >= source->connectionLimit;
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
  closePipe();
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

bool HttpPeerConnection::clientSettings(HttpClientSettings* settings) const {
  const EngineConfig* config = EngineConfig::getInstance();
  settings->idleTimeoutMs = config->httpTimeoutMs;
  settings->headTimeoutMs = std::min(config->httpTimeoutMs, kHeadTimeoutSeconds * 1000);
  if (scheme == "https") {
    settings->tlsContext = http_tls_shared_context();
    if (!settings->tlsContext) return false;
    settings->tlsHost = host;
    settings->tlsPort = port;
  }
  return true;
}

bool HttpPeerConnection::ensureClient() {
  if (client) return true;
  if (!addressReady) return false;
  HttpClientSettings settings;
  if (!clientSettings(&settings)) return false;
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
  // The file's own bytes, never a coding of them (a server may answer a range of
  // text gzipped otherwise); a source's own header map may say otherwise.
  bool codingNamed = false;
  for (const auto& entry : headers) codingNamed = codingNamed || strcasecmp(entry.first.c_str(), "Accept-Encoding") == 0;
  if (!codingNamed) headers.emplace_back("Accept-Encoding", "identity");
  if (!range.empty()) {
    headers.emplace_back("Range", range);
    // Only bytes of the version being downloaded: another one answers in full (200).
    const std::string& known = task->validatorOf(sourceUrl());
    if (!known.empty()) headers.emplace_back("If-Range", known);
  }
  // Every header goes through the check below.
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
  if (probeWithoutRange) {
    probeStreams = false;
    probeStart = requestStart = 0;
    probeEnd = requestEnd = -1;
    probeSentUs = wall_clock_us();
    (void)sendText("");
    return;
  }
  // A resumed download knows its pieces: the probe's answer is to bring missing
  // ones, not the first group again.
  probeStart = 0;
  // Over http the probe asks for its lead too, read on while the other connections'
  // first answers are on their way. Over https the first group only: decrypting
  // already keeps the loop busy, and a TLS answer cut short costs a handshake.
  probeStreams = scheme == "http";
  int64_t bytes = kProbeBytes;
  DownloadBitfield* picker = task->getDownloadBitfield();
  if (const PieceBitfield* done = picker ? picker->getBitfield() : nullptr) {
    int32_t missing = 0;
    while (missing < done->bitCount && bitfield_get(done, missing) == 1) ++missing;
    if (missing > 0 && missing < done->bitCount)
      probeStart = static_cast<int64_t>(missing) * done->pieceLength - done->firstOffset;
    // The lead ends where the pieces the file has begin again.
    int32_t runEnd = missing;
    while (runEnd < done->bitCount && bitfield_get(done, runEnd) == 0) ++runEnd;
    const int64_t missingBytes = static_cast<int64_t>(runEnd) * done->pieceLength - done->firstOffset - probeStart;
    if (probeStreams) bytes = std::max(bytes, std::min(bytes + kStreamLeadBytes, missingBytes));
  } else if (task->mayHoldEarlierFile()) {
    probeStreams = false;
    bytes = kResumeProbeBytes;
  } else if (probeStreams) {
    bytes += kStreamLeadBytes;
  }
  probeEnd = probeStart + bytes - 1;
  char range[64];
  snprintf(range, sizeof range, "bytes=%" PRId64 "-%" PRId64, probeStart, probeEnd);
  requestStart = probeStart;
  requestEnd = probeEnd;
  probeSentUs = wall_clock_us();
  (void)sendText(range);
}

void HttpPeerConnection::sendRangeRequest(PieceState* first, PieceState* last) {
  if (closed || !first || !last || !taskBitfield) return;
  firstPiece = first->index;
  lastPiece = last->index;
  sendRun();
  if (inFlight && !aheadDue) {
    // One loop turn later, so that the connections the task opens with this one
    // each have a run before any of them takes a second.
    aheadDue = true;
    timers->arm(ConnectionTimers::POLL_TIMER, 0);
  }
}

void HttpPeerConnection::sendAhead() {
  if (closed || !inFlight || probe || wholeFile || streaming || hasNextRun() || !client || !resource ||
      !resource->keepsConnections || resource->sendingAheadFailed || !peerBitfield)
    return;
  DownloadBitfield* picker = task->getDownloadBitfield();
  RequestMap next;
  if (!picker || picker->pickHttpAhead(getSerial(), peerBitfield, &next) < 0) return;
  // One run of consecutive pieces, none of which this connection holds already (a
  // piece handed out again near the end); the rest goes back.
  int32_t first = next.empty() ? 0 : next.begin()->first;
  int32_t last = first - 1;
  for (const auto& entry : next) {
    if (entry.first != last + 1 || requests.count(entry.first) != 0) break;
    last = entry.first;
  }
  std::string text;
  char range[64];
  if (last >= first) {
    int64_t end = pieceStart(last) + pieceBytes(next[last]) - 1;
    snprintf(range, sizeof range, "bytes=%" PRId64 "-%" PRId64, pieceStart(first), end);
  }
  bool sent = last >= first && requestText(range, &text) && client->sendNext(text) == 0;
  for (const auto& entry : next) {
    if (sent && entry.first >= first && entry.first <= last) {
      requests.emplace(entry.first, entry.second);
    } else {
      task->releaseRequest(entry.first);
    }
  }
  if (!sent) return;
  nextFirst = first;
  nextLast = last;
}

void HttpPeerConnection::startNextRun() {
  firstPiece = currentPiece = nextFirst;
  lastPiece = nextLast;
  nextFirst = 0;
  nextLast = -1;
  auto last = requests.find(lastPiece);
  requestStart = pieceStart(firstPiece);
  requestEnd = last == requests.end() ? requestStart - 1 : pieceStart(lastPiece) + pieceBytes(last->second) - 1;
  skip = 0;
  held = 0;
  inFile = 0;
  delivered = false;
  moreThanWanted = false;
  piecesSinceTimer = 0;
  inFlight = true;
  verdict = Verdict::kPending;
  retries = 0;
  connecting = false;
  armRunTimer();
}

void HttpPeerConnection::releaseNextRun() {
  if (!hasNextRun()) return;
  if (client) client->dropNext();
  for (int32_t piece = nextFirst; piece <= nextLast; ++piece) {
    auto entry = requests.find(piece);
    if (entry == requests.end()) continue;
    if (!entry->second->done && task && task->isAlive()) task->releaseRequest(piece);
    requests.erase(entry);
  }
  nextFirst = 0;
  nextLast = -1;
}

void HttpPeerConnection::armRunTimer() {
  uint64_t runBytes = 0;
  for (const auto& entry : requests)
    if (entry.first >= firstPiece && entry.first <= lastPiece) runBytes += static_cast<uint64_t>(pieceBytes(entry.second));
  timers->arm(ConnectionTimers::REQUEST_TIMER, requestTimeoutSeconds(runBytes));
}

void HttpPeerConnection::sendRun() {
  if (requests.empty()) return;
  auto last = requests.find(lastPiece);
  if (requests.find(firstPiece) == requests.end() || last == requests.end()) return;
  int64_t start = pieceStart(firstPiece);
  int64_t end = pieceStart(lastPiece) + pieceBytes(last->second) - 1;
  requestStart = start;
  requestEnd = end;
  skip = 0;
  currentPiece = firstPiece;
  held = 0;
  inFile = 0;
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
  if (aheadDue) {
    aheadDue = false;
    if (inFlight && !probe) {
      sendAhead();
      return 0;
    }
  }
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
  if (streaming) {
    // Its pace is looked at also while no byte comes: a stream that stalls soon
    // leaves its lead to the others.
    noteStreamPace();
    timers->arm(ConnectionTimers::POLL_TIMER, 1);
    return 0;
  }
  return requests.empty() && !inFlight ? 1 : 0;
}

int64_t HttpPeerConnection::idleRetrySeconds() const {
  DownloadBitfield* picker = task && task->isAlive() ? task->getDownloadBitfield() : nullptr;
  return picker && picker->streamHeld() ? 1 : kRetryDelaySeconds;
}

void HttpPeerConnection::wakeIfIdle() {
  // Not one that waits out a failure, nor the stream itself.
  if (!closed && !waiting && !inFlight && !streaming && waitsForWork()) lookForWorkNow();
}

int HttpPeerConnection::fillRequests(RequestMap& map) {
  DownloadBitfield* picker = task ? task->getDownloadBitfield() : nullptr;
  if (!picker || !peerBitfield) return -1;
  return picker->pickPieces(getSerial(), DownloadBitfield::kHttpPeerType, peerBitfield, &map, 4, nullptr);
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
  releaseNextRun();       // asked of the old address
  // A run in requests goes out again once the new address is known.
  if (!connectTo(redirectUrl)) {
    releaseRun();
    onPermanentFailure("a redirect to a URL that cannot be used");
  }
}

void HttpPeerConnection::onTransientFailure(const char* reason, bool busy) {
  if (closed) return;
  releaseRun();
  int64_t now = wall_clock_us();
  if (resource) {
    // The source's trouble (the scheduler waits with new connections; the give-up rule).
    (void)source_note_failure(resource, now);
    if (source_failing_too_long(resource, now, EngineConfig::getInstance()->httpGiveUpSeconds)) {
      onPermanentFailure("failing for too long without a stored piece");
      return;
    }
    if (busy && !probe && resource->answering > 0) {
      onBusyRefusal(reason);
      return;
    }
  }
  // This connection's own wait: what other connections receive does not shorten it.
  int32_t seconds = backoffSeconds > 0 ? backoffSeconds : kSourceFirstBackoffSeconds;
  backoffSeconds = std::min(seconds * 2, kSourceMaxBackoffSeconds);
  int64_t wait = seconds * kMicrosecondsPerSecond;
  engine_logf("http source %" PRIu64 ": %s; next try in %" PRId64 " ms", getSerial(), reason, wait / 1000);
  waiting = true;
  connecting = true;
  timers->cancel(ConnectionTimers::REQUEST_TIMER);
  timers->arm(ConnectionTimers::POLL_TIMER, (wait + kMicrosecondsPerSecond - 1) / kMicrosecondsPerSecond);
}

void HttpPeerConnection::onBusyRefusal(const char* reason) {
  int32_t accepted = source_note_busy_refusal(resource, wall_clock_us());
  engine_logf("http source %" PRIu64 ": %s while %d other connections receive data; the source keeps to %d",
              getSerial(), reason, resource->answering, accepted);
  // Connections of the source past that number that wait for work go too.
  task->keepToConnectionLimit(resource, this);
  close();
}

void HttpPeerConnection::stopAnswering() {
  if (!answering) return;
  answering = false;
  if (resource && resource->answering > 0) resource->answering -= 1;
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
  closePipe();
  onClosed();
}

void HttpPeerConnection::onClosed() {
  if (!isAlive()) return;
  BasePeerConnection::onClosed();
  stopStreaming();
  releaseRun();
  stopAnswering();
  wholeFile = false;  // the task lets go of its stream as it removes the connection
  if (resource) resource->state = 0;
  if (task && task->isAlive()) task->onConnectionClosed(this);
}

// ---- the version of the file --------------------------------------------------

const std::string& HttpPeerConnection::sourceUrl() const { return resource ? resource->url : task->getUrl(); }

bool HttpPeerConnection::sameVersion(int status, const char* etag, const char* lastModified,
                                     const char* contentRange, const char* contentLength) {
  if (status != 200 && status != 206) return true;  // judged as an answer of its own
  std::string answered = content_validator(etag, lastModified);
  const std::string& known = task->validatorOf(sourceUrl());
  // A 200 with the known validator is a server that ignores ranges (judged later);
  // a 200 to "If-Range" that names another one is the server saying the file changed.
  if (!content_changed(known, answered)) return true;
  engine_logf("http source %" PRIu64 ": answer %d carries validator %s, not %s", getSerial(), status,
              answered.c_str(), known.c_str());
  return task->acceptContentValidator(sourceUrl(), answered, probe_total_length(contentRange, contentLength));
}

}  // namespace nimbrel
