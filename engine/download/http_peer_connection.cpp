#include "engine/download/http_peer_connection.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cinttypes>
#include <cstring>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/util.h>
#include <openssl/ssl.h>
#include <strings.h>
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
#include "engine/download/http_response_rules.h"
#include "engine/download/http_tls.h"
#include "platform/clock.h"
#include "platform/net_policy.h"

namespace nimbrel {

// One run of pieces being received: the piece being assembled and how far it got.
struct HttpPeerConnection::HttpRangeBuffer {
  int32_t firstPiece = 0;
  int32_t lastPiece = 0;
  uint8_t area[kPieceBytes];
  int32_t held = 0;           // bytes of currentPiece in area
  int32_t currentPiece = 0;
  int64_t skip = 0;           // body bytes before the first piece (a request from byte 0)
  HttpPeerConnection* connection = nullptr;
};

// One HTTP request of this connection; owned through liveRequests until its
// completion callback has run (or the connection dropped it).
struct HttpPeerConnection::HttpRequestContext {
  HandleCell* cell = nullptr;
  uint64_t number = 0;
  evhttp_request* request = nullptr;
  HttpRangeBuffer* range = nullptr;  // none for a probe request
  bool orphaned = false;             // the connection has let go of the request
  // What the header callback saw (the completion may come without the reply).
  bool decided = false;
  int status = 0;
  int64_t total = 0;
  std::string location;
  std::string validator;  // what the answer's ETag or Last-Modified says of its version
  // Range requests.
  int64_t requestStart = 0;
  int64_t requestEnd = 0;
  bool rejected = false;
  bool learnedIgnoresRanges = false;
  bool delivered = false;    // at least one piece was stored
  bool abandoned = false;    // the wanted bytes are in; the rest of the body is dropped
  bool moreThanWanted = false;  // the body goes on past the requested bytes
  ~HttpRequestContext() { delete range; }
};

// A name resolution in flight. Its callback always runs once (also after a
// cancel); connection is cleared when the connection no longer waits for it.
struct HttpPeerConnection::ResolveRequest {
  HttpPeerConnection* connection = nullptr;
  evdns_getaddrinfo_request* request = nullptr;
};

namespace {

DownloadLocalServer* loopServer() { return EngineManager::getInstance()->getLocalServer(); }

// A client connection and the requests still on it, freed on a later loop turn so
// that no libevent frame that is running on them is pulled away.
struct ClosedHttpConnection {
  evhttp_connection* connection = nullptr;
  std::vector<void*> contexts;
  void (*freeContext)(void*) = nullptr;
};

void freeClosedConnection(int, short, void* argument) {
  auto* closed = static_cast<ClosedHttpConnection*>(argument);
  if (closed->connection) evhttp_connection_free(closed->connection);
  for (void* context : closed->contexts) closed->freeContext(context);
  delete closed;
}

const char* header(evhttp_request* request, const char* name) {
  return evhttp_find_header(evhttp_request_get_input_headers(request), name);
}

std::string lowerCase(const char* text) {
  std::string value = text ? text : "";
  for (char& c : value) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return value;
}

}  // namespace

HttpPeerConnection::HttpPeerConnection(DownloadTask* task, DownloadResource* source, bool probe,
                                       const ConnectionTimersFactory& makeTimers)
    : BasePeerConnection(source, RESOURCE_TYPE_HTTP, makeTimers), task(task), probe(probe) {
  handle = loopServer()->addHandle(this);
  DownloadBitfield* picker = task ? task->getDownloadBitfield() : nullptr;
  if (!probe && picker) {
    taskBitfield = picker->getBitfield();
    peerBitfield = bitfield_create(taskBitfield->bitCount, taskBitfield->pieceLength, taskBitfield->totalLength);
    if (peerBitfield) {
      peerBitfield->firstOffset = taskBitfield->firstOffset;
      (void)bitfield_set_all(peerBitfield);
    }
  }
  bool usable = task && source && (probe || peerBitfield);
  if (!usable || !connectTo(source->url)) close();
}

HttpPeerConnection::~HttpPeerConnection() {
  if (!closed) {
    cancelResolve();
    releaseConnection();
    releaseRangeClient();
  }
  if (abandonTimer) event_free(abandonTimer);
  loopServer()->removeHandle(this);
  if (tlsContext) SSL_CTX_free(tlsContext);
  if (uri) evhttp_uri_free(uri);
  if (peerBitfield) bitfield_free(peerBitfield);
}

// ---- connecting -------------------------------------------------------------

bool HttpPeerConnection::connectTo(const std::string& url) {
  releaseRangeClient();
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
  currentUrl = url;
  addressReady = false;

  evdns_base* dns = loopServer()->getDnsBase();
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  evutil_addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = EVUTIL_AI_ADDRCONFIG;
  if (!dns) {
    // No resolver: only literal addresses can be used.
    hints.ai_flags = EVUTIL_AI_NUMERICHOST;
    evutil_addrinfo* found = nullptr;
    if (evutil_getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return false;
    onAddressReady(found);
    evutil_freeaddrinfo(found);
    return true;
  }
  auto* resolve = new ResolveRequest{this, nullptr};
  pendingResolve = resolve;
  // The callback may run before this returns (literal addresses, the hosts file).
  evdns_getaddrinfo_request* request = evdns_getaddrinfo(dns, name.c_str(), nullptr, &hints, onResolved, resolve);
  if (pendingResolve == resolve) resolve->request = request;
  return true;
}

void HttpPeerConnection::onResolved(int result, evutil_addrinfo* addresses, void* argument) {
  auto* resolve = static_cast<ResolveRequest*>(argument);
  HttpPeerConnection* self = resolve->connection;
  delete resolve;
  if (!self || !self->isAlive() || self->closed) {
    if (addresses) evutil_freeaddrinfo(addresses);
    return;
  }
  self->pendingResolve = nullptr;
  if (result != 0 || !addresses) {
    engine_logf("http source: cannot resolve %s", self->host.c_str());
    if (addresses) evutil_freeaddrinfo(addresses);
    self->onAddressReady(nullptr);
    return;
  }
  self->onAddressReady(addresses);
  evutil_freeaddrinfo(addresses);
}

void HttpPeerConnection::onAddressReady(const evutil_addrinfo* addresses) {
  for (const evutil_addrinfo* entry = addresses; entry; entry = entry->ai_next) {
    if (!entry->ai_addr || !destination_allowed(entry->ai_addr, static_cast<socklen_t>(entry->ai_addrlen), "http source"))
      continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = entry->ai_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr);
    if (!inet_ntop(entry->ai_family, raw, text, sizeof text)) continue;
    addressText = text;
    addressReady = true;
    break;
  }
  // Every step after an address is found goes through the probe request; without
  // one the probe fails as a failed connection would.
  if (!addressReady) {
    probeFailures = kMaxProbeFailures;
    onProbeFailed();
    return;
  }
  sendProbeRequest();
}

void HttpPeerConnection::cancelResolve() {
  if (!pendingResolve) return;
  ResolveRequest* resolve = pendingResolve;
  pendingResolve = nullptr;
  resolve->connection = nullptr;  // the callback only frees it
  if (resolve->request) evdns_getaddrinfo_cancel(resolve->request);
}

bool HttpPeerConnection::ensureConnection() {
  if (connection && !freshConnectionNeeded) return true;
  if (connection) releaseConnection();
  freshConnectionNeeded = false;
  if (!addressReady) return false;
  event_base* base = loopServer()->getEventBase();
  if (scheme == "https") {
    if (!tlsContext) tlsContext = http_tls_context_new();
    SSL* tls = http_tls_new(tlsContext, host);
    if (!tls) return false;
    bufferevent* layer = bufferevent_openssl_socket_new(base, -1, tls, BUFFEREVENT_SSL_CONNECTING,
                                                        BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
    if (!layer) {
      SSL_free(tls);
      return false;
    }
    bufferevent_openssl_set_allow_dirty_shutdown(layer, 1);
    connection = evhttp_connection_base_bufferevent_new(base, nullptr, layer, addressText.c_str(),
                                                        static_cast<uint16_t>(port));
    if (!connection) bufferevent_free(layer);
  } else {
    connection = evhttp_connection_base_bufferevent_new(base, nullptr, nullptr, addressText.c_str(),
                                                        static_cast<uint16_t>(port));
  }
  if (!connection) return false;
  evhttp_connection_set_retries(connection, kConnectRetries);
  evhttp_connection_set_timeout(connection, kTimeoutSeconds);
  return true;
}

void HttpPeerConnection::releaseConnection() {
  std::vector<void*> contexts;
  for (auto& entry : liveRequests) {
    if (!entry.second) continue;
    entry.second->orphaned = true;
    contexts.push_back(entry.second);
  }
  liveRequests.clear();
  if (!connection && contexts.empty()) return;
  if (connection) {
    bufferevent* layer = evhttp_connection_get_bufferevent(connection);
    if (layer) bufferevent_disable(layer, EV_READ | EV_WRITE);
  }
  auto* leftover = new ClosedHttpConnection{connection, std::move(contexts),
                                            [](void* context) { delete static_cast<HttpRequestContext*>(context); }};
  connection = nullptr;
  timeval now{0, 0};
  if (event_base_once(loopServer()->getEventBase(), -1, EV_TIMEOUT, freeClosedConnection, leftover, &now) != 0)
    delete leftover;  // no loop left to run it: the memory goes with the process
}

// ---- requests -------------------------------------------------------------

HttpPeerConnection::HttpRequestContext* HttpPeerConnection::newContext() {
  auto* context = new HttpRequestContext();
  context->cell = handle;
  context->number = ++requestCounter;
  liveRequests[context->number] = context;
  return context;
}

void HttpPeerConnection::dropContext(HttpRequestContext* context) {
  liveRequests.erase(context->number);
  delete context;
}

HttpPeerConnection* HttpPeerConnection::owner(HttpRequestContext* context) {
  if (!context || context->orphaned) return nullptr;
  if (!loopServer()->hasHandle(context->cell)) return nullptr;
  auto* self = static_cast<HttpPeerConnection*>(context->cell->object);
  if (!self || !self->isAlive() || self->closed || !self->task || !self->task->isAlive()) return nullptr;
  return self;
}

bool HttpPeerConnection::addHeaders(evhttp_request* request, const std::string& range) {
  evkeyvalq* headers = evhttp_request_get_output_headers(request);
  if (evhttp_add_header(headers, "Host", hostHeader.c_str()) != 0) return false;
  if (resource && !resource->headers.empty()) {
    for (const auto& entry : resource->headers)
      if (evhttp_add_header(headers, entry.first.c_str(), entry.second.c_str()) != 0) return false;
  } else {
    const EngineConfig* config = EngineConfig::getInstance();
    const std::string& domain = config->netdiskDownloadDomain;
    bool netdisk = resource && !domain.empty() && !config->netdiskUserAgent.empty() &&
                   resource->url.find(domain) != std::string::npos;
    evhttp_add_header(headers, "User-Agent", netdisk ? config->netdiskUserAgent.c_str() : kDefaultUserAgent);
  }
  if (evhttp_add_header(headers, "Range", range.c_str()) != 0) return false;
  // Only bytes of the version being downloaded: another one answers in full (200).
  const std::string& known = task->validatorOf(sourceUrl());
  return known.empty() || evhttp_add_header(headers, "If-Range", known.c_str()) == 0;
}

void HttpPeerConnection::sendProbeRequest() {
  if (closed) return;
  if (!ensureConnection()) {
    probeFailures = kMaxProbeFailures;
    onProbeFailed();
    return;
  }
  HttpRequestContext* context = newContext();
  evhttp_request* request = evhttp_request_new(onProbeReply, context);
  if (!request) {
    dropContext(context);
    close();
    return;
  }
  context->request = request;
  evhttp_request_set_header_cb(request, onProbeHeaders);
  char range[64];
  snprintf(range, sizeof range, "bytes=%lld-%lld", 0LL, 5LL);
  if (!addHeaders(request, range) ||
      evhttp_make_request(connection, request, EVHTTP_REQ_GET, target.c_str()) != 0) {
    // The request was not queued: it is ours to free.
    evhttp_request_free(request);
    dropContext(context);
    freshConnectionNeeded = true;
    probeFailures = kMaxProbeFailures;
    onProbeFailed();
  }
}

int HttpPeerConnection::onProbeHeaders(evhttp_request* request, void* argument) {
  auto* context = static_cast<HttpRequestContext*>(argument);
  HttpPeerConnection* self = owner(context);
  if (!self) return -1;
  context->decided = true;
  context->status = evhttp_request_get_response_code(request);
  const char* contentRange = header(request, "Content-Range");
  const char* contentLength = header(request, "Content-Length");
  context->total = probe_total_length(contentRange, contentLength);
  const char* location = header(request, "Location");
  context->location = location ? location : "";
  context->validator = content_validator(header(request, "ETag"), header(request, "Last-Modified"));
  // Decide from the headers: a large body (a server that ignores "Range", a big
  // error page) is never read; the connection is dropped instead.
  int64_t bodyLength = parse_decimal(contentLength);
  bool small = bodyLength >= 0 && bodyLength <= kSmallProbeBody;
  if (small) return 0;
  self->freshConnectionNeeded = true;
  return -1;
}

void HttpPeerConnection::onProbeReply(evhttp_request* request, void* argument) {
  auto* context = static_cast<HttpRequestContext*>(argument);
  HttpPeerConnection* self = owner(context);
  if (!self) {
    if (!context->orphaned) delete context;  // the connection is gone; nobody else frees it
    return;
  }
  int status = 0;
  int64_t total = 0;
  std::string location;
  std::string validator;
  if (context->decided) {
    status = context->status;
    total = context->total;
    location = context->location;
    validator = context->validator;
  } else if (request) {
    status = evhttp_request_get_response_code(request);
    total = probe_total_length(header(request, "Content-Range"), header(request, "Content-Length"));
    const char* value = header(request, "Location");
    location = value ? value : "";
    validator = content_validator(header(request, "ETag"), header(request, "Last-Modified"));
  }
  self->dropContext(context);
  self->onProbeAnswer(status, total, location, validator);
}

void HttpPeerConnection::onProbeAnswer(int status, int64_t total, const std::string& location,
                                       const std::string& validator) {
  if (status >= 300 && status <= 399 && !location.empty()) {
    followRedirect(location);
    return;
  }
  if (status < 200 || status > 299) {
    // Also a 3xx without a Location: nothing to follow.
    freshConnectionNeeded = true;
    onProbeFailed();
    return;
  }
  // Another version of the file than the one being downloaded: the task starts over
  // (a source check still reports that the source answers).
  if (!task->acceptContentValidator(sourceUrl(), validator, total) && !probe) {
    close();
    return;
  }
  if (!probe) {
    if (onPollTimer() < 0) return;
    return;
  }
  bool outcome = total > 0;
  if (outcome) task->setTotalLength(static_cast<uint64_t>(total));
  task->onHttpSourceChecked(this, resource, outcome);
  close();
}

void HttpPeerConnection::onProbeFailed() {
  if (closed) return;
  if (probeFailures++ < kMaxProbeFailures) {
    sendProbeRequest();
    return;
  }
  giveUp();
}

void HttpPeerConnection::giveUp() {
  if (probe) {
    task->onHttpSourceChecked(this, resource, false);
  } else if (resource) {
    // The scheduler would otherwise open the next connection to it at once.
    resource->usable = false;
    resource->disabledAt = wall_clock_us() / 1000000;
  }
  close();
}

void HttpPeerConnection::followRedirect(const std::string& location) {
  std::string next = resolve_location(currentUrl, location);
  if (++redirects > kMaxRedirects || next.empty()) {
    engine_logf("http source: %s after %d redirects", next.empty() ? "unusable Location" : "gave up", redirects);
    giveUp();
    return;
  }
  redirectUrl = next;
  releaseConnection();
  if (!connectTo(redirectUrl)) giveUp();
}

// ---- download mode ----------------------------------------------------------

int HttpPeerConnection::poll() { return requests.empty() ? 1 : 0; }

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

void HttpPeerConnection::sendRangeRequest(PieceState* first, PieceState* last) {
  if (closed || !first || !last || !taskBitfield) return;
  auto* range = new HttpRangeBuffer();
  range->firstPiece = first->index;
  range->lastPiece = last->index;
  range->currentPiece = first->index;
  range->connection = this;
  int64_t start = pieceStart(first->index);
  int64_t end = pieceStart(last->index) + pieceBytes(last) - 1;
  // Before the context exists: replacing the connection drops the requests on it.
  bool connected = !usesRangeClient() && ensureConnection();
  HttpRequestContext* context = newContext();
  context->range = range;
  // A server that ignores "Range" is asked from byte 0; the bytes before the run
  // are skipped.
  context->requestStart = ignoresRanges ? 0 : start;
  context->requestEnd = end;
  range->skip = start - context->requestStart;

  char value[64];
  snprintf(value, sizeof value, "bytes=%" PRId64 "-%" PRId64, context->requestStart, end);
  evhttp_request* request = connected ? evhttp_request_new(onRangeComplete, context) : nullptr;
  bool sent = false;
  if (usesRangeClient()) {
    // The context belongs to the range client's request, not to liveRequests.
    liveRequests.erase(context->number);
    std::string text;
    if (rangeRequestText(value, &text)) {
      if (freshConnectionNeeded) releaseRangeClient();
      freshConnectionNeeded = false;
      if (!rangeClient) {
        sockaddr_storage address{};
        socklen_t length = 0;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        if (inet_pton(AF_INET, addressText.c_str(), &v4->sin_addr) == 1) {
          v4->sin_family = AF_INET;
          v4->sin_port = htons(static_cast<uint16_t>(port));
          length = sizeof *v4;
        } else if (inet_pton(AF_INET6, addressText.c_str(), &v6->sin6_addr) == 1) {
          v6->sin6_family = AF_INET6;
          v6->sin6_port = htons(static_cast<uint16_t>(port));
          length = sizeof *v6;
        }
        if (length > 0)
          rangeClient = new HttpRangeClient(loopServer()->getEventBase(), reinterpret_cast<sockaddr*>(&address),
                                            length, kTimeoutSeconds, this);
      }
      rangeContext = context;
      sent = rangeClient && rangeClient->send(text) == 0;
      if (!sent) rangeContext = nullptr;
    }
    // The probe's connection is no longer needed.
    if (sent && connection) releaseConnection();
  }
  if (request) {
    context->request = request;
    evhttp_request_set_header_cb(request, onRangeHeaders);
    evhttp_request_set_chunked_cb(request, onRangeChunk);
    sent = addHeaders(request, value) && evhttp_make_request(connection, request, EVHTTP_REQ_GET, target.c_str()) == 0;
    if (!sent) evhttp_request_free(request);
  }
  if (!sent) {
    // Never re-enter the poll step from inside it: the retry comes from the timer.
    freshConnectionNeeded = true;
    for (auto& entry : requests) task->releaseRequest(entry.first);
    requests.clear();
    dropContext(context);  // also when it is not in liveRequests
    ++failedRanges;
    timers->arm(ConnectionTimers::POLL_TIMER, kFailedRangeDelaySeconds);
  }
}

int HttpPeerConnection::onRangeHeaders(evhttp_request* request, void* argument) {
  auto* context = static_cast<HttpRequestContext*>(argument);
  HttpPeerConnection* self = owner(context);
  if (!self) return -1;
  int status = evhttp_request_get_response_code(request);
  if (!self->sameVersion(status, header(request, "ETag"), header(request, "Last-Modified"),
                         header(request, "Content-Range"), header(request, "Content-Length"))) {
    context->rejected = true;
    context->status = status;
    self->freshConnectionNeeded = true;
    return -1;
  }
  RangeAnswer answer = judge_range_answer(status, header(request, "Content-Range"), header(request, "Content-Length"),
                                          context->requestStart, context->requestEnd,
                                          static_cast<int64_t>(self->task->getTotalLength()));
  if (answer != RangeAnswer::kRejected) {
    int64_t bodyLength = parse_decimal(header(request, "Content-Length"));
    context->moreThanWanted = bodyLength < 0 || bodyLength > context->requestEnd + 1 - context->requestStart;
    return 0;
  }
  context->rejected = true;
  context->status = status;
  engine_logf("http source %" PRIu64 ": answer %d to bytes %" PRId64 "-%" PRId64 " not usable", self->getSerial(),
              status, context->requestStart, context->requestEnd);
  if (status == 200 && context->requestStart > 0 && !self->ignoresRanges) {
    self->ignoresRanges = true;
    context->learnedIgnoresRanges = true;
  }
  // Nothing of this body is read; the connection is dropped.
  self->freshConnectionNeeded = true;
  return -1;
}

void HttpPeerConnection::onRangeChunk(evhttp_request* request, void* argument) {
  auto* context = static_cast<HttpRequestContext*>(argument);
  HttpPeerConnection* self = owner(context);
  if (!self || context->rejected || context->abandoned || !context->range) return;
  evbuffer* body = evhttp_request_get_input_buffer(request);
  if (self->consumeBody(context, body)) {
    // The run is in. Whatever else the body holds (a 200 answer, or a server that
    // sends more than asked) is not wanted; a later loop turn drops the request.
    if (context->moreThanWanted) self->abandonRange(context);
  }
}

bool HttpPeerConnection::consumeBody(HttpRequestContext* context, evbuffer* body) {
  // Block by block, in place; what is read is drained.
  bool complete = false;
  while (!complete && evbuffer_get_length(body) > 0) {
    evbuffer_iovec block;
    if (evbuffer_peek(body, -1, nullptr, &block, 1) < 1 || block.iov_len == 0) break;
    complete = consumeBytes(context, static_cast<const uint8_t*>(block.iov_base), block.iov_len);
    evbuffer_drain(body, block.iov_len);
    if (closed) break;
  }
  return complete;
}

bool HttpPeerConnection::consumeBytes(HttpRequestContext* context, const uint8_t* data, size_t available) {
  HttpRangeBuffer* range = context->range;
  if (range->skip > 0) {
    size_t dropped = static_cast<size_t>(std::min<int64_t>(range->skip, static_cast<int64_t>(available)));
    data += dropped;
    range->skip -= static_cast<int64_t>(dropped);
    available -= dropped;
  }
  if (requests.find(range->firstPiece) == requests.end()) return false;
  while (range->currentPiece <= range->lastPiece) {
    if (closed) return false;
    auto entry = requests.find(range->currentPiece);
    if (entry == requests.end()) return false;
    const int wanted = pieceBytes(entry->second);
    if (wanted <= 0 || wanted > kPieceBytes) return false;
    if (available == 0) return false;
    if (range->held == 0 && available >= static_cast<size_t>(wanted)) {
      // The whole piece lies in the bytes given: hand it over in place.
      deliverPiece(range->currentPiece, wanted, data);
      data += wanted;
      available -= static_cast<size_t>(wanted);
    } else {
      size_t take = std::min(available, static_cast<size_t>(wanted - range->held));
      memcpy(range->area + range->held, data, take);
      range->held += static_cast<int32_t>(take);
      data += take;
      available -= take;
      if (range->held < wanted) return false;
      range->held = 0;
      deliverPiece(range->currentPiece, wanted, range->area);
    }
    context->delivered = true;
    if (resource) resource->delivered = true;
    range->currentPiece += 1;
  }
  return true;
}

void HttpPeerConnection::deliverPiece(int index, int length, const uint8_t* data) {
  auto entry = requests.find(index);
  if (entry == requests.end()) return;
  PieceState* state = entry->second;
  if (state->done) return;  // another connection brought it first (end game)
  if (length > 0 && data && length == pieceBytes(state) && task->cacheBlock(index, 0, data, length) == 0) {
    downsz += static_cast<uint64_t>(length);
    if (task->markPieceDone(index) == 1) task->addDownloadedBytes(length);
    return;
  }
  task->releaseRequest(index);
}

void HttpPeerConnection::abandonRange(HttpRequestContext* context) {
  context->abandoned = true;
  if (connection) {
    bufferevent* layer = evhttp_connection_get_bufferevent(connection);
    if (layer) bufferevent_disable(layer, EV_READ);
  }
  if (!abandonTimer) abandonTimer = evtimer_new(loopServer()->getEventBase(), onAbandonTimer, handle);
  timeval now{0, 0};
  if (abandonTimer) evtimer_add(abandonTimer, &now);
}

void HttpPeerConnection::onAbandonTimer(int, short, void* argument) {
  auto* cell = static_cast<HandleCell*>(argument);
  if (!loopServer()->hasHandle(cell)) return;
  auto* self = static_cast<HttpPeerConnection*>(cell->object);
  if (!self || !self->isAlive() || self->closed || !self->task->isAlive()) return;
  HttpRequestContext* abandoned = nullptr;
  for (auto& entry : self->liveRequests)
    if (entry.second && entry.second->abandoned) abandoned = entry.second;
  if (!abandoned) return;  // it completed on its own meanwhile
  bool delivered = abandoned->delivered;
  // The request goes with the connection; its callbacks no longer run.
  self->releaseConnection();
  self->finishRange(delivered, false, true);
}

void HttpPeerConnection::onRangeComplete(evhttp_request* request, void* argument) {
  auto* context = static_cast<HttpRequestContext*>(argument);
  HttpPeerConnection* self = owner(context);
  if (!self) {
    if (!context->orphaned) delete context;
    return;
  }
  bool answered = request && evhttp_request_get_response_code(request) != 0;
  bool usable = answered && !context->rejected;
  bool delivered = context->delivered;
  bool learned = context->learnedIgnoresRanges;
  self->dropContext(context);
  self->finishRange(delivered, learned, usable);
}

bool HttpPeerConnection::rangeRequestText(const std::string& range, std::string* out) const {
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
  const std::string& known = task->validatorOf(sourceUrl());
  if (!known.empty()) headers.emplace_back("If-Range", known);
  std::string text = "GET " + target + " HTTP/1.1\r\n";
  for (const auto& entry : headers) {
    // No header may end the line it is on or start another one.
    if (entry.first.empty() || entry.first.find_first_of(":\r\n \t") != std::string::npos ||
        entry.second.find_first_of("\r\n") != std::string::npos)
      return false;
    text += entry.first + ": " + entry.second + "\r\n";
  }
  text += "\r\n";
  if (target.empty() || target.find_first_of("\r\n ") != std::string::npos) return false;
  *out = std::move(text);
  return true;
}

namespace {

struct ClosedRangeClient {
  HttpRangeClient* client = nullptr;
  void* context = nullptr;
  void (*freeContext)(void*) = nullptr;
};

void freeClosedRangeClient(int, short, void* argument) {
  auto* closed = static_cast<ClosedRangeClient*>(argument);
  delete closed->client;
  if (closed->context) closed->freeContext(closed->context);
  delete closed;
}

}  // namespace

void HttpPeerConnection::releaseRangeClient() {
  if (!rangeClient && !rangeContext) return;
  if (rangeClient) rangeClient->detach();
  auto* leftover = new ClosedRangeClient{rangeClient, rangeContext,
                                         [](void* context) { delete static_cast<HttpRequestContext*>(context); }};
  rangeClient = nullptr;
  rangeContext = nullptr;
  timeval now{0, 0};
  if (event_base_once(loopServer()->getEventBase(), -1, EV_TIMEOUT, freeClosedRangeClient, leftover, &now) != 0)
    delete leftover;  // no loop left to run it: the memory goes with the process
}

bool HttpPeerConnection::onAnswerHead(const HttpAnswerHead& head) {
  HttpRequestContext* context = rangeContext;
  if (!context || closed || !task->isAlive()) return false;
  if (!sameVersion(head.status, head.find("ETag"), head.find("Last-Modified"), head.find("Content-Range"),
                   head.find("Content-Length"))) {
    context->rejected = true;
    context->status = head.status;
    freshConnectionNeeded = true;
    return false;
  }
  RangeAnswer answer = judge_range_answer(head.status, head.find("Content-Range"), head.find("Content-Length"),
                                          context->requestStart, context->requestEnd,
                                          static_cast<int64_t>(task->getTotalLength()));
  if (answer != RangeAnswer::kRejected) {
    int64_t bodyLength = parse_decimal(head.find("Content-Length"));
    context->moreThanWanted = bodyLength < 0 || bodyLength > context->requestEnd + 1 - context->requestStart;
    return true;
  }
  context->rejected = true;
  context->status = head.status;
  engine_logf("http source %" PRIu64 ": answer %d to bytes %" PRId64 "-%" PRId64 " not usable", getSerial(),
              head.status, context->requestStart, context->requestEnd);
  if (head.status == 200 && context->requestStart > 0 && !ignoresRanges) {
    ignoresRanges = true;
    context->learnedIgnoresRanges = true;
  }
  // Nothing of this body is read; the connection is dropped.
  freshConnectionNeeded = true;
  return false;
}

bool HttpPeerConnection::onAnswerBody(const uint8_t* data, size_t length) {
  HttpRequestContext* context = rangeContext;
  if (!context || closed || !task->isAlive() || context->rejected || !context->range) return false;
  if (!consumeBytes(context, data, length)) return !closed && rangeContext == context;
  // The run is in. Whatever else the body holds (a 200 answer, or a server that
  // sends more than asked) is not wanted: the connection is dropped.
  return !context->moreThanWanted && !closed;
}

void HttpPeerConnection::onAnswerEnd(bool answered) {
  HttpRequestContext* context = rangeContext;
  if (!context || closed || !task->isAlive()) return;
  rangeContext = nullptr;
  bool usable = answered && !context->rejected;
  bool delivered = context->delivered;
  bool learned = context->learnedIgnoresRanges;
  delete context;
  finishRange(delivered, learned, usable);
}

void HttpPeerConnection::finishRange(bool delivered, bool learned, bool connectionUsable) {
  engine_logf("http source %" PRIu64 ": range ended (delivered %d, usable %d, %zu pieces asked)", getSerial(),
              delivered, connectionUsable, requests.size());
  if (!connectionUsable) freshConnectionNeeded = true;
  // Pieces not brought in go back to the picker.
  for (auto& entry : requests)
    if (!entry.second->done) task->releaseRequest(entry.first);
  requests.clear();
  if (delivered || learned) {
    failedRanges = delivered ? 0 : failedRanges;
    (void)onPollTimer();
    return;
  }
  if (++failedRanges >= kMaxFailedRanges) {
    // A source that keeps failing is set aside instead of being asked again and
    // again; the scheduler retries it later.
    if (resource) {
      resource->usable = false;
      resource->disabledAt = wall_clock_us() / 1000000;
    }
    close();
    return;
  }
  timers->arm(ConnectionTimers::POLL_TIMER, kFailedRangeDelaySeconds);
}

// ---- closing ----------------------------------------------------------------

void HttpPeerConnection::close() {
  if (closed) return;
  closed = true;
  cancelResolve();
  releaseConnection();
  releaseRangeClient();
  if (abandonTimer) event_del(abandonTimer);
  onClosed();
}

void HttpPeerConnection::onClosed() {
  if (!isAlive()) return;
  BasePeerConnection::onClosed();
  if (task && task->isAlive())
    for (auto& entry : requests) task->releaseRequest(entry.first);
  requests.clear();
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
