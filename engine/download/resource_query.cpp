#include "engine/download/resource_query.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/util.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "engine/common/aes_codec.h"
#include "engine/common/engine_config.h"
#include "engine/common/engine_log.h"
#include "engine/download/download_local_server.h"
#include "engine/download/host_lookup.h"
#include "platform/net_policy.h"

namespace nimbrel {
namespace {

constexpr const char* kPurpose = "resource query";
// Largest reply body accepted, bytes.
constexpr size_t kMaxReplyBody = 32u << 20;

// Splits "host[:port]" or "[v6]:port"; false when the text is not of that form.
bool splitEndpoint(const std::string& endpoint, std::string* host, uint16_t* port) {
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
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  long value = strtol(digits.c_str(), nullptr, 10);
  if (value <= 0 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

ResourceServiceEndpoints ResourceServiceEndpoints::fromConfig() {
  const EngineConfig* config = EngineConfig::getInstance();
  return {config->btServiceHost, config->btFallbackAddress, config->btMirrorHost, config->resourceServiceKey};
}

bool ResourceServiceEndpoints::enabled() const {
  return key.size() == 16 && (!serviceHost.empty() || !fallbackAddress.empty() || !mirrorHost.empty());
}

ResourceQuery::ResourceQuery(DownloadLocalServer* loop, ResourceServiceEndpoints endpoints,
                             ResourceQueryCallbacks callbacks, ResourceQueryTiming timing)
    : loop(loop), endpoints(std::move(endpoints)), callbacks(std::move(callbacks)), timing(std::move(timing)) {
  cell = loop->addHandle(this);
}

ResourceQuery::~ResourceQuery() {
  stop();
  connectionInCallback = nullptr;
  freeSpentConnections();
  if (pauseTimer) event_free(pauseTimer);
  loop->removeHandle(this);
}

int ResourceQuery::start() {
  if (!endpoints.enabled()) return -1;
  event_base* base = loop->getEventBase();
  if (!base) return -1;
  if (!pauseTimer) pauseTimer = evtimer_new(base, pauseCallback, cell);
  if (!pauseTimer) return -1;
  stopped = false;
  finished = false;
  queryResources(false);
  return 0;
}

void ResourceQuery::stop() {
  stopped = true;
  if (pauseTimer) evtimer_del(pauseTimer);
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
    request = nullptr;
  }
  freeSpentConnections();
}

const std::string& ResourceQuery::chooseEndpoint(bool mirror) const {
  const std::string* order[3];
  if (mirror) {
    order[0] = &endpoints.mirrorHost;
    order[1] = &endpoints.serviceHost;
    order[2] = &endpoints.fallbackAddress;
  } else if (plainQueryCount % 2 == 0) {
    order[0] = &endpoints.serviceHost;
    order[1] = &endpoints.fallbackAddress;
    order[2] = &endpoints.mirrorHost;
  } else {
    order[0] = &endpoints.fallbackAddress;
    order[1] = &endpoints.serviceHost;
    order[2] = &endpoints.mirrorHost;
  }
  for (const std::string* endpoint : order) {
    if (!endpoint->empty()) return *endpoint;
  }
  return endpoints.mirrorHost;
}

void ResourceQuery::queryResources(bool mirror) {
  if (stopped) return;
  freeSpentConnections();
  queryMirror = mirror;

  ResourceQueryFields fields = callbacks.fields();
  std::vector<uint8_t> plain = build_resource_query_body(fields);
  int cipherLength = 0;
  uint8_t* cipher = aes128_ecb_encrypt(plain.data(), static_cast<int>(plain.size()), &cipherLength,
                                       reinterpret_cast<const uint8_t*>(endpoints.key.data()));
  if (!cipher) {
    afterFailure(-1);
    return;
  }
  body.assign(cipher, cipher + cipherLength);
  free(cipher);
  path = resource_query_path(mirror, callbacks.needsHashes());

  queryCount += 1;
  if (!mirror) plainQueryCount += 1;
  hostHeader = chooseEndpoint(mirror);
  std::string host;
  if (!splitEndpoint(hostHeader, &host, &port)) {
    engine_logf("resource query: endpoint \"%s\" is not host[:port]", hostHeader.c_str());
    afterFailure(-1);
    return;
  }

  // Numeric addresses need no resolver.
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    sendTo(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
    return;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    sendTo(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
    return;
  }
  evutil_addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  awaitingAddress = true;
  evdns_getaddrinfo_request* pending = host_lookup(loop, host, &hints, resolvedCallback, cell);
  // A null result means the callback has already run.
  if (pending && awaitingAddress) resolving = pending;
}

ResourceQuery* ResourceQuery::fromCell(void* argument) {
  auto* handle = static_cast<HandleCell*>(argument);
  if (!handle || !handle->object) return nullptr;
  auto* self = static_cast<ResourceQuery*>(handle->object);
  if (!self->loop->hasHandle(handle) || !self->isAlive()) return nullptr;
  return self;
}

void ResourceQuery::resolvedCallback(int result, evutil_addrinfo* addresses, void* argument) {
  if (result == EVUTIL_EAI_CANCEL) {
    if (addresses) evutil_freeaddrinfo(addresses);
    return;
  }
  ResourceQuery* self = fromCell(argument);
  if (!self) {
    if (addresses) evutil_freeaddrinfo(addresses);
    return;
  }
  self->onResolved(result, addresses);
  if (addresses) evutil_freeaddrinfo(addresses);
}

void ResourceQuery::onResolved(int result, evutil_addrinfo* addresses) {
  resolving = nullptr;
  if (!awaitingAddress || stopped) return;
  awaitingAddress = false;
  for (evutil_addrinfo* entry = addresses; result == 0 && entry; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addr) {
      reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_port = htons(port);
      sendTo(entry->ai_addr, static_cast<socklen_t>(entry->ai_addrlen));
      return;
    }
  }
  engine_logf("resource query: cannot resolve \"%s\"", hostHeader.c_str());
  afterFailure(-1);
}

void ResourceQuery::sendTo(const sockaddr* address, socklen_t length) {
  // libevent connects by itself; it is handed only an address the policy allows.
  if (!destination_allowed(address, length, kPurpose)) {
    afterFailure(-1);
    return;
  }
  char numeric[INET6_ADDRSTRLEN] = "";
  const void* raw = address->sa_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  if (!evutil_inet_ntop(address->sa_family, raw, numeric, sizeof numeric)) {
    afterFailure(-1);
    return;
  }
  connection = evhttp_connection_base_new(loop->getEventBase(), nullptr, numeric, port);
  if (!connection) {
    afterFailure(-1);
    return;
  }
  evhttp_connection_set_max_body_size(connection, kMaxReplyBody);
  request = evhttp_request_new(requestCallback, cell);
  if (!request) {
    evhttp_connection_free(connection);
    connection = nullptr;
    afterFailure(-1);
    return;
  }
  evhttp_add_header(evhttp_request_get_output_headers(request), "Host", hostHeader.c_str());
  evbuffer_add(evhttp_request_get_output_buffer(request), body.data(), body.size());
  if (evhttp_make_request(connection, request, EVHTTP_REQ_POST, path.c_str()) != 0) {
    // Not queued: the request is still ours.
    evhttp_request_free(request);
    evhttp_connection_free(connection);
    request = nullptr;
    connection = nullptr;
    afterFailure(-1);
  }
}

void ResourceQuery::requestCallback(evhttp_request* request, void* argument) {
  ResourceQuery* self = fromCell(argument);
  if (!self || self->stopped) return;
  self->onRequestDone(request);
}

void ResourceQuery::onRequestDone(evhttp_request* done) {
  // The connection is freed later, outside its own callback.
  evhttp_connection* finishedConnection = connection;
  connection = nullptr;
  request = nullptr;
  if (finishedConnection) spentConnections.push_back(finishedConnection);
  evhttp_connection* outer = connectionInCallback;
  connectionInCallback = finishedConnection;

  int status = done ? evhttp_request_get_response_code(done) : 0;
  if (status != 200) {
    afterFailure(status == 0 ? -1 : status);
  } else {
    evbuffer* input = evhttp_request_get_input_buffer(done);
    size_t length = input ? evbuffer_get_length(input) : 0;
    if (length == 0) {
      finished = true;  // an empty reply ends the cycle
    } else {
      const uint8_t* bytes = evbuffer_pullup(input, -1);
      ResourceReply reply;
      if (bytes) (void)decode_resource_reply(bytes, length, endpoints.key, &reply);
      try {
        callbacks.onReply(reply);
      } catch (const std::exception& error) {
        engine_logf("resource query: reply handler failed: %s", error.what());
      } catch (...) {
        engine_log("resource query: reply handler failed");
      }
      if (!stopped) afterReply();
    }
  }
  connectionInCallback = outer;
}

void ResourceQuery::afterReply() {
  if (!queryMirror) {
    errorCode = 0;
    queryResources(true);
    return;
  }
  int n = queryAttempts;
  queryAttempts = n + 1;
  armPause((n + 7) * (n + 7));
}

void ResourceQuery::afterFailure(int code) {
  if (stopped) return;
  if (!queryMirror) {
    errorCode = code;
    queryResources(true);
    return;
  }
  int n = queryAttempts;
  queryAttempts = n + 1;
  armPause(n + 1 < 12 ? n + 1 : 10);
}

void ResourceQuery::armPause(int seconds) {
  if (timing.pauseObserver) timing.pauseObserver(seconds);
  int64_t micros = static_cast<int64_t>(seconds) * timing.microsecondsPerSecond;
  timeval delay{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  evtimer_add(pauseTimer, &delay);
}

void ResourceQuery::pauseCallback(int, short, void* argument) {
  ResourceQuery* self = fromCell(argument);
  if (!self || self->stopped) return;
  self->queryResources(false);
}

void ResourceQuery::freeSpentConnections() {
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
