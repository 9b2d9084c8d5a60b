/*
 * Sends one HTTP request at a time through libevent on the loop thread and reports its outcome to
 * the owner's callback. send drops the previous request, then startSending connects straight to a
 * numeric address or goes through lookUp and onResolved; both ways meet in sendTo. The reply's
 * head passes onHead before onRequestDone hands status and body over, while one deadline timer
 * bounds the whole exchange. Failures during send are returned as -1, later ones reach the
 * callback as status 0. libevent holds a cell instead of the object, and fromCell turns it back
 * into one.
 */
#include "engine/download/service_request.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/util.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "engine/common/engine_log.h"
#include "engine/download/download_local_server.h"
#include "engine/download/host_lookup.h"
#include "engine/download/http_header_fields.h"
#include "engine/download/http_response_rules.h"
#include "platform/net_policy.h"

namespace nimbrel {

// "[::1]:8080" gives host "::1" and port 8080, and a host without a port gets 80. An IPv6 literal
// without brackets is refused: it is cut at its first colon, which leaves either an empty host or
// a rest that is no port. On false, *port and perhaps *host have already been written.
bool split_service_endpoint(const std::string& endpoint, std::string* host, uint16_t* port) {
  *port = 80;
  std::string rest;
  if (!endpoint.empty() && endpoint[0] == '[') {
    size_t close = endpoint.find(']');
    if (close == std::string::npos) return false;
    *host = endpoint.substr(1, close - 1);
    rest = endpoint.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
  } else {
    size_t colon = endpoint.find(':');
    *host = endpoint.substr(0, colon);
    if (colon != std::string::npos) rest = endpoint.substr(colon);
  }
  if (host->empty()) return false;
  if (rest.empty()) return true;
  const std::string digits = rest.substr(1);
  // Five digits at most keep strtol far from overflow (99999 at worst); the range check below then
  // refuses 0 and anything above 65535.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  long value = strtol(digits.c_str(), nullptr, 10);
  if (value <= 0 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

ServiceRequest::ServiceRequest(DownloadLocalServer* loop, const char* purpose, Callback callback)
    : loop(loop), purpose(purpose), callback(std::move(callback)) {
  cell = loop->addHandle(this);
}

ServiceRequest::~ServiceRequest() {
  cancel();
  // cancel spares the connection marked here; with the mark cleared the next call frees that one
  // too, as nothing could do so later.
  connectionInCallback = nullptr;
  freeSpentConnections();
  if (deadlineTimer) event_free(deadlineTimer);
  loop->removeHandle(this);
}

// Drops whatever is under way without telling the owner. It may be called from the owner's
// callback: onRequestDone has by then moved the connection to spentConnections, where it is kept
// until its callback is over.
void ServiceRequest::cancel() {
  if (deadlineTimer) evtimer_del(deadlineTimer);
  if (resolving) {
    evdns_getaddrinfo_request* pending = resolving;
    resolving = nullptr;
    awaitingAddress = false;
    evdns_getaddrinfo_cancel(pending);  // calls back with EVUTIL_EAI_CANCEL, which is ignored
  }
  awaitingAddress = false;
  if (connection) {
    // Frees the request in flight without calling it back.
    evhttp_connection_free(connection);
    connection = nullptr;
  }
  freeSpentConnections();
}

int ServiceRequest::sendGet(const std::string& endpoint, const std::string& target, int64_t timeout) {
  int result = send(endpoint, target, {}, timeout, true);
  return result;
}

int ServiceRequest::send(const std::string& endpoint, const std::string& requestPath, std::vector<uint8_t> requestBody,
                         int64_t timeout) {
  return send(endpoint, requestPath, std::move(requestBody), timeout, false);
}

int ServiceRequest::send(const std::string& endpoint, const std::string& requestPath, std::vector<uint8_t> requestBody,
                         int64_t timeout, bool get) {
  // Also stops the old deadline, which would otherwise cut the new request short.
  cancel();
  getMethod = get;
  // Failures that libevent reports from inside this call are returned as -1
  // instead of being called back.
  sending = true;
  failedWhileSending = false;
  int result = startSending(endpoint, requestPath, std::move(requestBody), timeout);
  sending = false;
  // A lookup that fails at once still lets startSending return 0, because lookUp has no result of
  // its own; the flag is what turns this into -1.
  if (failedWhileSending) {
    cancel();
    return -1;
  }
  if (result == 0 && inFlight()) {
    // The deadline runs from here: resolution, connect, request and the whole reply.
    int64_t limit = timeout > 0 ? timeout : kDefaultDeadlineMicroseconds;
    timeval deadline{static_cast<time_t>(limit / 1000000), static_cast<suseconds_t>(limit % 1000000)};
    // No request runs without a deadline: if the timer cannot be added, the request is dropped.
    if (evtimer_add(deadlineTimer, &deadline) != 0) {
      cancel();
      return -1;
    }
  }
  return result;
}

int ServiceRequest::startSending(const std::string& endpoint, const std::string& requestPath,
                                 std::vector<uint8_t> requestBody, int64_t timeout) {
  // Kept in members because a name is resolved later, when the arguments of send are gone.
  body = std::move(requestBody);
  path = requestPath;
  hostHeader = endpoint;
  timeoutMicroseconds = timeout;
  std::string host;
  if (!split_service_endpoint(endpoint, &host, &port)) {
    engine_logf("%s: endpoint \"%s\" is not host[:port]", purpose, endpoint.c_str());
    return -1;
  }
  if (!loop->getEventBase()) return -1;
  if (!deadlineTimer) deadlineTimer = evtimer_new(loop->getEventBase(), deadlineCallback, cell);
  if (!deadlineTimer) return -1;

  // Numeric addresses need no resolver.
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return sendTo(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    return sendTo(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
  }
  // Checked before the lookup, since the name itself would already leave with the query;
  // destination_allowed in sendTo sees only the resulting address.
  if (!host_lookup_allowed(loop, host)) {
    engine_logf("%s: lookup of \"%s\" refused: only loopback destinations are allowed", purpose, host.c_str());
    return -1;
  }
  lookupHost = host;
  lookUp(AF_INET);
  return 0;
}

void ServiceRequest::lookUp(int family) {
  evutil_addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  lookupFamily = family;
  // Set before the call because the callback may run inside it. onResolved clears it again, and
  // that keeps a finished lookup from being stored as pending.
  awaitingAddress = true;
  evdns_getaddrinfo_request* pending = host_lookup(loop, lookupHost, &hints, resolvedCallback, cell);
  // A null result means the callback has already run (a name answered from the
  // hosts file, or an immediate failure): then the request is on its way or the
  // owner has been told.
  if (pending && awaitingAddress) resolving = pending;
}

ServiceRequest* ServiceRequest::fromCell(void* argument) {
  // Cells outlive every callback that libevent still holds: the destructor frees
  // the connection (its request is dropped without a call) and cancels the
  // resolver request (which then calls back with EVUTIL_EAI_CANCEL only).
  auto* handle = static_cast<HandleCell*>(argument);
  if (!handle || !handle->object) return nullptr;
  auto* self = static_cast<ServiceRequest*>(handle->object);
  if (!self->loop->hasHandle(handle) || !self->isAlive()) return nullptr;
  return self;
}

void ServiceRequest::resolvedCallback(int result, evutil_addrinfo* addresses, void* argument) {
  // Decided before the cell is used, because a cancelled lookup may call back after its request is
  // gone.
  if (result == EVUTIL_EAI_CANCEL) {
    if (addresses) evutil_freeaddrinfo(addresses);
    return;
  }
  ServiceRequest* self = fromCell(argument);
  if (self) self->onResolved(result, addresses);
  // The address list belongs to this callback; onResolved only borrows it.
  if (addresses) evutil_freeaddrinfo(addresses);
}

void ServiceRequest::onResolved(int result, evutil_addrinfo* addresses) {
  resolving = nullptr;
  // An answer that arrives after cancel is dropped here.
  if (!awaitingAddress) return;
  awaitingAddress = false;
  // The first usable address decides: if sendTo fails for it, the request fails and the later ones
  // are not tried.
  for (evutil_addrinfo* entry = addresses; result == 0 && entry; entry = entry->ai_next) {
    if (!entry->ai_addr) continue;
    if (entry->ai_family == AF_INET6 && lookupFamily == AF_INET6 &&
        entry->ai_addrlen >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
      // Written in so that the policy check in sendTo gets the whole destination; the connection
      // takes its port from the member.
      reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_port = htons(port);
      if (sendTo(entry->ai_addr, static_cast<socklen_t>(entry->ai_addrlen)) != 0) failAsync();
      return;
    }
    if (entry->ai_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_port = htons(port);
      if (sendTo(entry->ai_addr, static_cast<socklen_t>(entry->ai_addrlen)) != 0) failAsync();
      return;
    }
  }
  // Runs at most once per request, because the second lookup has lookupFamily AF_INET6 and ends in
  // the failure below.
  if (addressFamily == AF_UNSPEC && lookupFamily == AF_INET && result != EVUTIL_EAI_CANCEL) {
    // No IPv4 address: the name may have an IPv6 one.
    lookUp(AF_INET6);
    return;
  }
  engine_logf("%s: cannot resolve \"%s\"", purpose, hostHeader.c_str());
  failAsync();
}

// Reports a failure in the way that fits the moment: while send is still on the stack it only
// leaves a mark, so the owner gets -1 and no callback as well; afterwards it calls back with
// status 0.
void ServiceRequest::failAsync() {
  if (sending) {
    failedWhileSending = true;
    return;
  }
  if (deadlineTimer) evtimer_del(deadlineTimer);
  if (callback) callback(0, nullptr, 0);
}

void ServiceRequest::deadlineCallback(int, short, void* argument) {
  ServiceRequest* self = fromCell(argument);
  if (self) self->onDeadline();
}

void ServiceRequest::onDeadline() {
  if (!inFlight()) return;
  engine_logf("%s: no whole reply from \"%s\" within the deadline", purpose, hostHeader.c_str());
  // Drops the connection (or the name lookup) without a call back from libevent.
  cancel();
  if (callback) callback(0, nullptr, 0);
}

int ServiceRequest::headCallback(evhttp_request* request, void* argument) {
  ServiceRequest* self = fromCell(argument);
  return self ? self->onHead(request) : -1;
}

int ServiceRequest::onHead(evhttp_request* request) {
  size_t lines = 0;
  const evkeyvalq* headers = evhttp_request_get_input_headers(request);
  for (const evkeyval* header = headers ? headers->tqh_first : nullptr; header; header = header->next.tqe_next) {
    // Exactly kMaxReplyHeaderLines lines still pass; one more fails the reply.
    if (++lines > kMaxReplyHeaderLines) {
      engine_logf("%s: reply from \"%s\" has more than %zu header lines", purpose, hostHeader.c_str(),
                  kMaxReplyHeaderLines);
      return -1;  // the connection fails; the request callback hears no reply
    }
  }
  const int status = evhttp_request_get_response_code(request);
  if (status == 204 || status == 304) return 0;  // no body, whatever the head says
  // A body framed in a way libevent does not read (it would take chunk framing or
  // coded bytes for the reply itself), or in a content coding, is no reply.
  const char* unreadable = unreadable_body_framing(headers);
  std::string coding;
  if (!unreadable && header_field(headers, "Content-Encoding", &coding) && content_encoded(coding.c_str()))
    unreadable = "a content coding";
  if (unreadable) {
    engine_logf("%s: reply from \"%s\" comes in %s; not read", purpose, hostHeader.c_str(), unreadable);
    return -1;
  }
  return 0;
}

int ServiceRequest::sendTo(const sockaddr* address, socklen_t length) {
  // libevent connects by itself; it is handed only an address the policy allows.
  if (!destination_allowed(address, length, purpose)) return -1;
  char numeric[INET6_ADDRSTRLEN] = "";
  const void* raw = address->sa_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  // The connection gets the checked address as text and no resolver, so the name is not looked up
  // a second time with a possibly different answer. The Host header still carries the endpoint as
  // configured.
  if (!evutil_inet_ntop(address->sa_family, raw, numeric, sizeof numeric)) return -1;
  freeSpentConnections();
  connection = evhttp_connection_base_new(loop->getEventBase(), nullptr, numeric, port);
  if (!connection) return -1;
  // libevent connects over IPv4 unless told the family.
  evhttp_connection_set_family(connection, address->sa_family);
  evhttp_connection_set_max_body_size(connection, static_cast<ev_ssize_t>(maxReplyBody));
  evhttp_connection_set_max_headers_size(connection, static_cast<ev_ssize_t>(kMaxReplyHeadBytes));
  // This bounds the single waits of libevent for connecting, reading and writing. A reply that
  // trickles in could outlast it, which is why send arms the deadline timer as well.
  if (timeoutMicroseconds > 0) {
    timeval limit{static_cast<time_t>(timeoutMicroseconds / 1000000),
                  static_cast<suseconds_t>(timeoutMicroseconds % 1000000)};
    evhttp_connection_set_timeout_tv(connection, &limit);
  }
  evhttp_request* request = evhttp_request_new(requestCallback, cell);
  if (!request) {
    evhttp_connection_free(connection);
    connection = nullptr;
    return -1;
  }
  evhttp_request_set_header_cb(request, headCallback);
  evhttp_add_header(evhttp_request_get_output_headers(request), "Host", hostHeader.c_str());
  if (getMethod) {
    evhttp_add_header(evhttp_request_get_output_headers(request), "Connection", "close");
  } else {
    evbuffer_add(evhttp_request_get_output_buffer(request), body.data(), body.size());
  }
  if (evhttp_make_request(connection, request, getMethod ? EVHTTP_REQ_GET : EVHTTP_REQ_POST, path.c_str()) != 0) {
    // Not queued: the request is still ours.
    evhttp_request_free(request);
    evhttp_connection_free(connection);
    connection = nullptr;
    return -1;
  }
  return 0;
}

void ServiceRequest::requestCallback(evhttp_request* request, void* argument) {
  ServiceRequest* self = fromCell(argument);
  if (self) self->onRequestDone(request);
}

void ServiceRequest::onRequestDone(evhttp_request* done) {
  if (deadlineTimer) evtimer_del(deadlineTimer);
  // The connection is freed later, outside its own callback.
  evhttp_connection* finished = connection;
  // Cleared before the owner is called, so that a send from its callback opens a new connection
  // and cancel does not free the one whose callback is running.
  connection = nullptr;
  if (finished) spentConnections.push_back(finished);
  // libevent called back from within evhttp_make_request; send reports this by its return value.
  if (sending) {
    failedWhileSending = true;
    return;
  }
  // Saved and put back, so a nested call leaves the mark of the outer one in place.
  evhttp_connection* outer = connectionInCallback;
  connectionInCallback = finished;

  // libevent reports a failed exchange with a null request or with response code 0; the owner sees
  // status 0 for both.
  int status = done ? evhttp_request_get_response_code(done) : 0;
  evbuffer* input = done ? evhttp_request_get_input_buffer(done) : nullptr;
  size_t length = input ? evbuffer_get_length(input) : 0;
  // Joins the buffer's pieces into one block. It belongs to the request, so the owner must copy
  // what it wants to keep beyond the callback.
  const uint8_t* bytes = length > 0 ? evbuffer_pullup(input, -1) : nullptr;
  if (!bytes) length = 0;
  if (callback) callback(status, bytes, length);
  // Touches a member after the callback, so the owner must not destroy this object from inside it.
  // The finished connection is freed by the next cancel or sendTo, or by the destructor.
  connectionInCallback = outer;
}

// Frees finished connections except the one whose callback is on the stack, because libevent goes
// on using it after the callback returns.
void ServiceRequest::freeSpentConnections() {
  std::vector<evhttp_connection*> kept;
  for (evhttp_connection* spent : spentConnections) {
    if (spent == connectionInCallback) {
      kept.push_back(spent);
    } else {
      evhttp_connection_free(spent);
    }
  }
  spentConnections.swap(kept);
}

}  // namespace nimbrel
