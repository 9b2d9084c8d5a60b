/*
 * Runs the endless query cycle of one download: a plain query, then a mirror query whatever the
 * first one brought, then a pause whose timer starts the next plain one. Replies and failed sends
 * end in afterReply or afterFailure, which read queryMirror to tell which half of the cycle just
 * ended, so only one query may be in flight. The owner may call stop from inside its reply
 * handler, hence the checks of stopped between the steps.
 */
#include "engine/download/resource_query.h"

#include <event2/event.h>

#include <cstdlib>

#include "engine/common/aes_codec.h"
#include "engine/common/engine_config.h"
#include "engine/common/engine_log.h"
#include "engine/download/download_local_server.h"
#include "engine/download/service_request.h"

namespace nimbrel {

ResourceServiceEndpoints ResourceServiceEndpoints::fromConfig() {
  const EngineConfig* config = EngineConfig::getInstance();
  // Filled by position in the order the struct declares its fields; all are strings, so a swapped
  // pair would still compile.
  return {config->btServiceHost, config->btFallbackAddress, config->btMirrorHost, config->resourceServiceKey};
}

bool ResourceServiceEndpoints::enabled() const {
  return key.size() == 16 && (!serviceHost.empty() || !fallbackAddress.empty() || !mirrorHost.empty());
}

ResourceQuery::ResourceQuery(DownloadLocalServer* loop, ResourceServiceEndpoints endpoints,
                             ResourceQueryCallbacks callbacks, ResourceQueryTiming timing)
    : loop(loop), endpoints(std::move(endpoints)), callbacks(std::move(callbacks)), timing(std::move(timing)) {
  cell = loop->addHandle(this);
  request = std::make_unique<ServiceRequest>(
      loop, "resource query",
      [this](int status, const uint8_t* body, size_t length) { onServiceReply(status, body, length); });
}

ResourceQuery::~ResourceQuery() {
  stop();
  // The request's callback captures this, so the request goes while the object is still whole; the
  // handle that pauseCallback looks up is removed last.
  request.reset();
  if (pauseTimer) event_free(pauseTimer);
  loop->removeHandle(this);
}

int ResourceQuery::start() {
  if (!endpoints.enabled()) return -1;
  event_base* base = loop->getEventBase();
  if (!base) return -1;
  // Must exist before the first query: if both sends fail at once, armPause adds the timer before
  // start has returned.
  if (!pauseTimer) pauseTimer = evtimer_new(base, pauseCallback, cell);
  if (!pauseTimer) return -1;
  // The counters are not reset, so a restarted cycle goes on with the pause length and the
  // endpoint turn it had reached.
  stopped = false;
  finished = false;
  queryResources(false);
  return 0;
}

void ResourceQuery::stop() {
  stopped = true;
  if (pauseTimer) evtimer_del(pauseTimer);
  request->cancel();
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
  // Reached only when all three are empty, which the enabled check in start rules out.
  return endpoints.mirrorHost;
}

void ResourceQuery::queryResources(bool mirror) {
  if (stopped) return;
  queryMirror = mirror;

  ResourceQueryFields fields = callbacks.fields();
  std::vector<uint8_t> plain = build_resource_query_body(fields);
  int cipherLength = 0;
  // The key goes in without its length; enabled has made sure of the 16 bytes.
  uint8_t* cipher = aes128_ecb_encrypt(plain.data(), static_cast<int>(plain.size()), &cipherLength,
                                       reinterpret_cast<const uint8_t*>(endpoints.key.data()));
  if (!cipher) {
    afterFailure(-1);
    return;
  }
  std::vector<uint8_t> body(cipher, cipher + cipherLength);
  free(cipher);
  std::string path = resource_query_path(mirror, callbacks.needsHashes());

  // Counted before the endpoint is chosen: the first plain query sees 1, which is odd, and goes to
  // the fallback address.
  queryCount += 1;
  if (!mirror) plainQueryCount += 1;
  if (request->send(chooseEndpoint(mirror), path, std::move(body), timing.deadlineMicroseconds) != 0)
    afterFailure(-1);
}

ResourceQuery* ResourceQuery::fromCell(void* argument) {
  auto* handle = static_cast<HandleCell*>(argument);
  if (!handle || !handle->object) return nullptr;
  auto* self = static_cast<ResourceQuery*>(handle->object);
  if (!self->loop->hasHandle(handle) || !self->isAlive()) return nullptr;
  return self;
}

void ResourceQuery::onServiceReply(int status, const uint8_t* bytes, size_t length) {
  if (stopped) return;
  if (status != 200) {
    afterFailure(status == 0 ? -1 : status);
    return;
  }
  if (length == 0) {
    // Holds for the plain query too: no mirror query follows and no pause is armed.
    finished = true;  // an empty reply ends the cycle
    return;
  }
  ResourceReply reply;
  (void)decode_resource_reply(bytes, length, endpoints.key, &reply);
  // The call comes from a libevent callback, and an exception must not unwind through C code. A
  // handler that throws still counts as a reply.
  try {
    callbacks.onReply(reply);
  } catch (const std::exception& error) {
    engine_logf("resource query: reply handler failed: %s", error.what());
  } catch (...) {
    engine_log("resource query: reply handler failed");
  }
  if (!stopped) afterReply();
}

void ResourceQuery::afterReply() {
  if (!queryMirror) {
    errorCode = 0;
    queryResources(true);
    return;
  }
  // The first answered mirror query (n = 0) gives 49 seconds, the second 64.
  int n = queryAttempts;
  queryAttempts = n + 1;
  armPause((n + 7) * (n + 7));
}

void ResourceQuery::afterFailure(int code) {
  if (stopped) return;
  // Only the plain query sets errorCode; a failed mirror query leaves it as it was.
  if (!queryMirror) {
    errorCode = code;
    queryResources(true);
    return;
  }
  int n = queryAttempts;
  queryAttempts = n + 1;
  // n = 10 gives 11 seconds; n = 11 gives 12, which is no longer below 12, so 10.
  armPause(n + 1 < 12 ? n + 1 : 10);
}

void ResourceQuery::armPause(int seconds) {
  if (timing.pauseObserver) timing.pauseObserver(seconds);
  // 49 seconds at 1000 microseconds each become 49000, so 0 seconds and 49000 microseconds in the
  // timeval.
  int64_t micros = static_cast<int64_t>(seconds) * timing.microsecondsPerSecond;
  timeval delay{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  evtimer_add(pauseTimer, &delay);
}

void ResourceQuery::pauseCallback(int, short, void* argument) {
  ResourceQuery* self = fromCell(argument);
  if (!self || self->stopped) return;
  self->queryResources(false);
}

}  // namespace nimbrel
