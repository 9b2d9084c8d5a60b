#include "engine/download/download_local_server.h"

#include <chrono>

#include <cerrno>
#include <cstring>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/thread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>

#include "engine/common/engine_log.h"
#include "engine/download/local_http_handlers.h"
#include "platform/net_policy.h"
#include "platform/process.h"

namespace nimbrel {
namespace {

constexpr unsigned char kRunMessage = 'r';
constexpr size_t kMessageSize = 1 + 2 * sizeof(void*);

// Writes all of data, retrying on EINTR; false on any other failure.
bool writeAll(int socket, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t written = ::send(socket, data, size, MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

DownloadLocalServer::DownloadLocalServer() = default;

// Waits for the loop to end: the owner breaks the loop first.
DownloadLocalServer::~DownloadLocalServer() {
  bool loopEnded = true;
  if (loopThread.joinable()) {
    if (std::this_thread::get_id() == loopThread.get_id()) {
      loopThread.detach();
      loopEnded = false;
    } else {
      loopThread.join();
    }
  }
  for (HandleCell* cell : handles) delete cell;
  if (wakeWriteSocket >= 0) ::close(wakeWriteSocket);
  // Its play requests' timers live on the base.
  if (loopEnded) delete httpHandlers;
  if (base && loopEnded) event_base_free(base);
}

void DownloadLocalServer::start() {
  platform_socket_startup();
  platform_file_startup();
  (void)platform_raise_open_file_limit();
  static std::once_flag threadsOnce;
  std::call_once(threadsOnce, [] { evthread_use_pthreads(); });
  // An AF_UNIX pair instead of a loopback TCP pair: same stream semantics, no port.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
    wakeReadSocket = pair[0];
    wakeWriteSocket = pair[1];
    fcntl(wakeReadSocket, F_SETFL, fcntl(wakeReadSocket, F_GETFL) | O_NONBLOCK);
  }
  loopThread = std::thread(runLoopThread, this);
}

void DownloadLocalServer::runLoopThread(DownloadLocalServer* self) {
  self->runLoop();
  {
    std::lock_guard<std::mutex> lock(self->endMutex);
    self->loopEnded = true;
  }
  self->endCondition.notify_all();
}

void DownloadLocalServer::markReady() {
  {
    std::lock_guard<std::mutex> lock(readyMutex);
    ready.store(true);
  }
  readyCondition.notify_all();
}

event_base* DownloadLocalServer::getEventBase() {
  if (!ready.load()) {
    std::unique_lock<std::mutex> lock(readyMutex);
    readyCondition.wait(lock, [this] { return ready.load(); });
  }
  return base;
}

bool DownloadLocalServer::isLoopThread() const { return std::this_thread::get_id() == loopThreadId.load(); }

void DownloadLocalServer::runLoop() {
  loopThreadId.store(std::this_thread::get_id());
  engine_log("DownloadLocalServer::start!!");
  base = event_base_new();
  if (!base) {
    engine_log("[UPLOAD]server->base = event_base_new() return NULL!!");
    markReady();
    return;
  }
  // The system's resolver configuration only; no name servers of our own.
  if (resolverConfig.empty()) {
    dnsBase = evdns_base_new(base, EVDNS_BASE_INITIALIZE_NAMESERVERS);
  } else {
    dnsBase = evdns_base_new(base, 0);
    if (dnsBase && evdns_base_resolv_conf_parse(dnsBase, DNS_OPTIONS_ALL, resolverConfig.c_str()) != 0)
      engine_logf("resolver: cannot read %s", resolverConfig.c_str());
  }
  if (!dnsBase) {
    // A machine without resolv.conf still gets a resolver; names then fail to resolve.
    dnsBase = evdns_base_new(base, 0);
  }
  if (!dnsBase) {
    engine_log("[UPLOAD]server->dns = evdns_base_new return NULL!!");
    markReady();
    return;
  }
  dnsOnLoopback = evdns_base_count_nameservers(dnsBase) > 0;
  for (int i = 0; i < evdns_base_count_nameservers(dnsBase); ++i) {
    sockaddr_storage address{};
    int length = evdns_base_get_nameserver_addr(dnsBase, i, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (length <= 0 || !is_loopback_address(reinterpret_cast<sockaddr*>(&address), static_cast<socklen_t>(length)))
      dnsOnLoopback = false;
  }
  if (!setupHttpServer()) {
    engine_log("[UPLOAD]evhttp_new return NULL!!");
    markReady();
    return;
  }
  if (wakeReadSocket >= 0) {
    wakeEvent = event_new(base, wakeReadSocket, EV_READ | EV_PERSIST, onWakeup, this);
    if (wakeEvent) event_add(wakeEvent, nullptr);
  }
  // Ready only now: everything that serves posts and requests is in place.
  markReady();
  engine_log("start event_base_dispatch~!!");
  event_base_dispatch(base);
  engine_log("[UPLOAD]end event_base_dispatch!!");

  {
    std::lock_guard<std::mutex> lock(postMutex);
    channelClosed = true;
    overflow.clear();  // as the channel's unread messages, never run
  }
  if (http) {
    evhttp_free(http);
    http = nullptr;
  }
  if (wakeEvent) {
    event_free(wakeEvent);
    wakeEvent = nullptr;
  }
  if (wakeReadSocket >= 0) {
    ::close(wakeReadSocket);
    wakeReadSocket = -1;
  }
  evdns_base_free(dnsBase, 0);
  dnsBase = nullptr;
  // The base itself stays allocated: objects of a finished engine may still hold
  // events on it and free them later.
}

bool DownloadLocalServer::post(PostedFunction fn, void* argument) {
  if (isLoopThread()) {
    fn(argument);
    return true;
  }
  unsigned char message[kMessageSize];
  message[0] = kRunMessage;
  memcpy(message + 1, &fn, sizeof(void*));
  memcpy(message + 1 + sizeof(void*), &argument, sizeof(void*));
  std::lock_guard<std::mutex> lock(postMutex);
  if (channelClosed || wakeWriteSocket < 0) return false;
  if (!overflow.empty() || messageUnread) {
    overflow.emplace_back(fn, argument);
    return true;
  }
  ssize_t written;
  do {
    written = ::send(wakeWriteSocket, message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (written < 0 && errno == EINTR);
  if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // The channel is full, so the loop has a wake-up waiting: it runs this after
    // the messages before it.
    overflow.emplace_back(fn, argument);
    return true;
  }
  // A message is taken whole or not at all; the rest of a cut one follows.
  if (written < 0 ||
      !writeAll(wakeWriteSocket, message + written, sizeof message - static_cast<size_t>(written))) {
    channelClosed = true;
    return false;
  }
  messageUnread = true;
  messagesSent += 1;
  return true;
}

size_t DownloadLocalServer::wakeMessagesSent() {
  std::lock_guard<std::mutex> lock(postMutex);
  return messagesSent;
}

bool DownloadLocalServer::runOverflow() {
  std::deque<std::pair<PostedFunction, void*>> waiting;
  {
    // Posts send under this lock: with the channel seen empty here, every message
    // sent before the waiting posts has been run.
    std::lock_guard<std::mutex> lock(postMutex);
    // Cleared wrongly, a flag only costs the next post a message of its own.
    if (overflow.empty()) {
      messageUnread = false;
      return true;
    }
    unsigned char next;
    if (::recv(wakeReadSocket, &next, 1, MSG_PEEK | MSG_DONTWAIT) > 0) return false;
    messageUnread = false;
    waiting.swap(overflow);
  }
  for (auto& [fn, argument] : waiting) fn(argument);
  return true;
}

void DownloadLocalServer::onWakeup(int, short, void* argument) {
  static_cast<DownloadLocalServer*>(argument)->readWakeChannel();
}

void DownloadLocalServer::readWakeChannel() {
  unsigned char buffer[64 * kMessageSize];
  for (;;) {
    ssize_t got = ::recv(wakeReadSocket, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!runOverflow()) continue;  // the channel filled meanwhile: its messages first
      return;
    }
    if (got <= 0) {
      // End of stream or a read error: stop watching the channel.
      event_del(wakeEvent);
      return;
    }
    for (ssize_t i = 0; i < got; ++i) {
      unsigned char byte = buffer[i];
      if (pendingSize == 0) {
        if (byte == 0) {
          event_del(wakeEvent);
          return;
        }
        if (byte != kRunMessage) continue;  // stray byte: skip it
      }
      pending[pendingSize++] = byte;
      if (pendingSize == kMessageSize) {
        pendingSize = 0;
        PostedFunction fn;
        void* fnArgument;
        memcpy(&fn, pending + 1, sizeof(void*));
        memcpy(&fnArgument, pending + 1 + sizeof(void*), sizeof(void*));
        fn(fnArgument);
      }
    }
  }
}

void DownloadLocalServer::loopBreak() {
  if (base) event_base_loopbreak(base);
}

void DownloadLocalServer::join() {
  if (loopThread.joinable() && std::this_thread::get_id() != loopThread.get_id()) loopThread.join();
}

bool DownloadLocalServer::waitForEnd(int timeoutMs) {
  if (!loopThread.joinable()) return true;
  if (std::this_thread::get_id() == loopThread.get_id()) return false;
  {
    std::unique_lock<std::mutex> lock(endMutex);
    if (!endCondition.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return loopEnded; })) return false;
  }
  loopThread.join();
  return true;
}

HandleCell* DownloadLocalServer::addHandle(void* object) {
  auto* cell = new HandleCell{object};
  handles.push_back(cell);
  registeredCells.insert(cell);
  return cell;
}

void DownloadLocalServer::removeHandle(void* object) {
  for (auto it = handles.begin(); it != handles.end(); ++it) {
    if ((*it)->object == object) {
      HandleCell* cell = *it;
      handles.erase(it);
      registeredCells.erase(cell);
      cell->object = nullptr;
      delete cell;
      return;
    }
  }
}

HandleCell* DownloadLocalServer::findHandle(void* object) const {
  for (HandleCell* cell : handles)
    if (cell->object == object) return cell;
  return nullptr;
}

int DownloadLocalServer::hasHandle(const HandleCell* cell) const {
  return cell && registeredCells.count(cell) ? 1 : 0;
}

void DownloadLocalServer::setTaskLookup(TaskLookup lookup, void* owner) {
  taskLookup = lookup;
  taskLookupOwner = owner;
}

void DownloadLocalServer::setHttpCallback(const char* path, void (*callback)(evhttp_request*, void*),
                                          void* argument) {
  if (http) evhttp_set_cb(http, path, callback, argument);
}

}  // namespace nimbrel
