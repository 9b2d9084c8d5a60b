#pragma once
// Limits that keep the local HTTP server serving when a local client misbehaves:
// request heads are bounded in size and must arrive within a deadline, a request
// that announces a body is refused at its head (nothing of the body is kept), the
// bytes a connection sends before its request reaches a handler are bounded, and
// when the process runs out of file descriptors the listener pauses instead of
// spinning on accept. Everything here runs on the engine loop thread.
#include <cstddef>
#include <unordered_map>

struct event;
struct event_base;
struct evhttp;
struct evhttp_bound_socket;
struct evhttp_connection;
struct evhttp_request;
struct evconnlistener;
struct bufferevent;
struct evbuffer;
struct evbuffer_cb_info;

namespace nimbrel {

class LocalHttpGuard {
 public:
  // Bytes of a request head (request line and header lines, without line ends);
  // a longer head is answered 413 and its connection closed.
  static constexpr size_t kMaxHeadBytes = 8192;
  // Seconds from the first byte of a head to its end; then the connection is closed.
  static constexpr int kHeadTimeoutSeconds = 10;
  // Bytes a connection may send from the first byte of a head until a handler has
  // the request (a head, its line ends, and what a client sends ahead); past them
  // the connection is closed. Requests carry no body: one that announces a body
  // (a Content-Length above 0 or a chunked body) is answered 413 at its head.
  static constexpr size_t kMaxUnhandledBytes = 65536;
  // Seconds the listener rests after accept failed for want of descriptors.
  static constexpr int kAcceptPauseSeconds = 1;

  // Called when a watched connection closes, with the argument given.
  using CloseHook = void (*)(evhttp_connection* connection, void* argument);

  explicit LocalHttpGuard(event_base* base);
  ~LocalHttpGuard();
  LocalHttpGuard(const LocalHttpGuard&) = delete;
  LocalHttpGuard& operator=(const LocalHttpGuard&) = delete;

  // Installs the limits on http and on the listener of bound (may be null). Call
  // on the loop thread before the loop serves; one guard per loop thread.
  void install(evhttp* http, evhttp_bound_socket* bound);
  // The head of request is complete: its connection's deadline is off until the
  // first byte of the next head.
  void headComplete(evhttp_request* request);
  // The guard owns the connections' close callbacks; others register here (null
  // hook: none). A connection keeps one hook.
  void setCloseHook(evhttp_connection* connection, CloseHook hook, void* argument);
  // The guard installed on the loop running on the calling thread; null when none.
  static LocalHttpGuard* ofThisLoop();

  // Connections that have sent bytes and are still open.
  size_t watchedConnections() const { return connections.size(); }
  bool isAcceptPaused() const { return acceptPaused; }

 private:
  struct Watch;

  static bufferevent* makeConnectionBuffer(event_base* base, void* guard);
  static void onInputChanged(evbuffer* buffer, const evbuffer_cb_info* info, void* bev);
  static void onConnectionClosed(evhttp_connection* connection, void* watch);
  static void onHeadTimeout(int, short, void* watch);
  static void onAcceptError(evconnlistener* listener, void* http);
  static void onAcceptResume(int, short, void* guard);

  // The watch of connection, made when missing; null when it cannot be made.
  Watch* watch(evhttp_connection* connection);
  void onBytes(bufferevent* bev, size_t added);
  void pauseAccept(int error);

  event_base* base;
  evconnlistener* listener = nullptr;
  event* resumeTimer = nullptr;
  bool acceptPaused = false;
  bool pauseLogged = false;  // one line per spell of failing accepts
  std::unordered_map<evhttp_connection*, Watch*> connections;
};

}  // namespace nimbrel
