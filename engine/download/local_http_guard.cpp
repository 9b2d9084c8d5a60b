#include "engine/download/local_http_guard.h"

#include <cerrno>
#include <cstring>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/listener.h>

#include "engine/common/engine_log.h"
#include "engine/download/local_http_handlers.h"

namespace nimbrel {
namespace {

// The guard of the loop running on this thread: libevent hands the input
// buffer's and the listener's callbacks no argument of ours.
thread_local LocalHttpGuard* loopGuard = nullptr;

}  // namespace

// One connection that has sent bytes: its head deadline and its close hook.
struct LocalHttpGuard::Watch {
  LocalHttpGuard* guard = nullptr;
  evhttp_connection* connection = nullptr;
  event* headTimer = nullptr;
  size_t unhandledBytes = 0;  // received since the head began, while no handler has the request
  bool flooding = false;      // past kMaxUnhandledBytes: closing
  CloseHook hook = nullptr;
  void* hookArgument = nullptr;
};

LocalHttpGuard::LocalHttpGuard(event_base* base) : base(base) {}

LocalHttpGuard::~LocalHttpGuard() {
  // The server's connections are freed (and their watches with them) before this.
  for (auto& entry : connections) {
    if (entry.second->headTimer) event_free(entry.second->headTimer);
    delete entry.second;
  }
  if (resumeTimer) event_free(resumeTimer);
  if (loopGuard == this) loopGuard = nullptr;
}

void LocalHttpGuard::install(evhttp* http, evhttp_bound_socket* bound) {
  loopGuard = this;
  evhttp_set_max_headers_size(http, static_cast<ev_ssize_t>(kMaxHeadBytes));
  // A body announced by Content-Length, or a chunk of a chunked one, is refused
  // with 413 before any of it is read.
  evhttp_set_max_body_size(http, 0);
  evhttp_set_bevcb(http, makeConnectionBuffer, this);
  listener = bound ? evhttp_bound_socket_get_listener(bound) : nullptr;
  if (listener) evconnlistener_set_error_cb(listener, onAcceptError);
  resumeTimer = evtimer_new(base, onAcceptResume, this);
}

bufferevent* LocalHttpGuard::makeConnectionBuffer(event_base* base, void* argument) {
  auto* guard = static_cast<LocalHttpGuard*>(argument);
  // An accept went through: the next run of failures is logged again.
  guard->pauseLogged = false;
  bufferevent* bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
  // The callback lives with the buffer, so its argument never outlives the bev.
  if (bev) evbuffer_add_cb(bufferevent_get_input(bev), onInputChanged, bev);
  return bev;
}

void LocalHttpGuard::onInputChanged(evbuffer*, const evbuffer_cb_info* info, void* bev) {
  if (info->n_added > 0 && loopGuard) loopGuard->onBytes(static_cast<bufferevent*>(bev), info->n_added);
}

void LocalHttpGuard::onBytes(bufferevent* bev, size_t added) {
  // The HTTP server hands its connection to the buffer's callbacks as their argument.
  void* connection = nullptr;
  bufferevent_data_cb read = nullptr;
  bufferevent_getcb(bev, &read, nullptr, nullptr, &connection);
  if (!read || !connection) return;
  Watch* watched = watch(static_cast<evhttp_connection*>(connection));
  if (!watched || watched->flooding) return;
  if (!evtimer_pending(watched->headTimer, nullptr)) {
    // The first byte of a head: it must be complete within the deadline.
    watched->unhandledBytes = added;
    timeval deadline = LocalHttpHandlers::waitTime(kHeadTimeoutSeconds);
    evtimer_add(watched->headTimer, &deadline);
    return;
  }
  watched->unhandledBytes += added;
  if (watched->unhandledBytes <= kMaxUnhandledBytes) return;
  // Closed on the next turn of the loop, outside the server's own read callback.
  watched->flooding = true;
  bufferevent_disable(bev, EV_READ);
  timeval now{0, 0};
  evtimer_add(watched->headTimer, &now);
}

LocalHttpGuard::Watch* LocalHttpGuard::watch(evhttp_connection* connection) {
  auto found = connections.find(connection);
  if (found != connections.end()) return found->second;
  auto* watched = new Watch();
  watched->guard = this;
  watched->connection = connection;
  watched->headTimer = evtimer_new(base, onHeadTimeout, watched);
  if (!watched->headTimer) {
    delete watched;
    return nullptr;
  }
  connections.emplace(connection, watched);
  evhttp_connection_set_closecb(connection, onConnectionClosed, watched);
  return watched;
}

void LocalHttpGuard::headComplete(evhttp_request* request) {
  evhttp_connection* connection = request ? evhttp_request_get_connection(request) : nullptr;
  auto found = connection ? connections.find(connection) : connections.end();
  if (found == connections.end()) return;
  evtimer_del(found->second->headTimer);
  found->second->unhandledBytes = 0;
}

void LocalHttpGuard::setCloseHook(evhttp_connection* connection, CloseHook hook, void* argument) {
  if (!connection) return;
  Watch* watched = hook ? watch(connection) : nullptr;
  if (!watched) {
    auto found = connections.find(connection);
    if (found == connections.end()) return;
    watched = found->second;
  }
  watched->hook = hook;
  watched->hookArgument = argument;
}

LocalHttpGuard* LocalHttpGuard::ofThisLoop() { return loopGuard; }

void LocalHttpGuard::onConnectionClosed(evhttp_connection* connection, void* argument) {
  auto* watched = static_cast<Watch*>(argument);
  LocalHttpGuard* guard = watched->guard;
  guard->connections.erase(connection);
  CloseHook hook = watched->hook;
  void* hookArgument = watched->hookArgument;
  event_free(watched->headTimer);
  delete watched;
  if (hook) hook(connection, hookArgument);
}

void LocalHttpGuard::onHeadTimeout(int, short, void* argument) {
  auto* watched = static_cast<Watch*>(argument);
  engine_log(watched->flooding ? "local server: a client sent more than a request head; connection closed"
                               : "local server: a request head did not arrive in time; connection closed");
  // Frees the watch through the close callback.
  evhttp_connection_free(watched->connection);
}

void LocalHttpGuard::onAcceptError(evconnlistener*, void*) {
  int error = EVUTIL_SOCKET_ERROR();
  if (loopGuard) loopGuard->pauseAccept(error);
}

void LocalHttpGuard::pauseAccept(int error) {
  // Retrying at once would find the same failure and keep the loop busy.
  if (!listener || !resumeTimer) return;
  evconnlistener_disable(listener);
  acceptPaused = true;
  if (!pauseLogged) {
    pauseLogged = true;
    engine_logf("local server: accept failed (%s); accepting again after a pause", strerror(error));
  }
  timeval pause = LocalHttpHandlers::waitTime(kAcceptPauseSeconds);
  evtimer_add(resumeTimer, &pause);
}

void LocalHttpGuard::onAcceptResume(int, short, void* argument) {
  auto* guard = static_cast<LocalHttpGuard*>(argument);
  guard->acceptPaused = false;
  if (guard->listener) evconnlistener_enable(guard->listener);
}

}  // namespace nimbrel
