#pragma once
// The engine's single event loop: one thread running one libevent base with an
// asynchronous resolver and the local HTTP server. Other threads hand work to it
// through post(); engine objects reached from libevent callbacks register a handle
// cell here and hand libevent the cell, never themselves.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

struct event_base;
struct evdns_base;
struct evhttp;
struct evhttp_request;
struct event;

namespace nimbrel {

class BaseDownloadTask;
class LocalHttpHandlers;

// A heap cell holding one object pointer; owned by the loop's registry.
struct HandleCell {
  void* object = nullptr;
};

using PostedFunction = void (*)(void* argument);

class DownloadLocalServer {
 public:
  // The product has exactly one, owned by the engine manager; tests may build
  // their own.
  DownloadLocalServer();
  virtual ~DownloadLocalServer();
  DownloadLocalServer(const DownloadLocalServer&) = delete;
  DownloadLocalServer& operator=(const DownloadLocalServer&) = delete;

  // Creates the wake-up channel and starts the loop thread; returns at once.
  void start();
  // Waits until the loop can serve (base, resolver, local server and wake-up
  // channel in place, or their creation failed) and returns the base, or null when
  // it could not be created.
  event_base* getEventBase();
  // Returns the resolver without waiting; valid after getEventBase has returned.
  // Look names up through host_lookup (host_lookup.h), which applies the network
  // policy.
  evdns_base* getDnsBase() const { return dnsBase; }
  // True when the resolver has name servers and every one of them is on loopback
  // (so a lookup under the loopback-only switch stays on the machine). Valid
  // after getEventBase has returned.
  bool nameServersOnLoopback() const { return dnsOnLoopback; }
  // Reads the resolver's configuration from path (resolv.conf format) instead of
  // the system's. Call before start (tests).
  void setResolverConfig(const std::string& path) { resolverConfig = path; }
  // The local HTTP server's port; 0 while it is not bound.
  int getHttpPort() const { return httpPort.load(); }

  // Runs fn(argument) on the loop thread: at once when called on the loop thread,
  // otherwise after the messages posted before it. Posts after the loop has ended
  // are dropped: then the result is false and the caller still owns argument.
  bool post(PostedFunction fn, void* argument);
  // Leaves the dispatch loop after the current callback. Loop thread only.
  void loopBreak();
  // True on the loop thread.
  bool isLoopThread() const;
  // Waits for the loop thread to end (after loopBreak). Not for the loop thread.
  void join();
  // Waits at most timeoutMs milliseconds for the loop thread to end, then joins
  // it; true when it has ended (or was never started). Not for the loop thread.
  bool waitForEnd(int timeoutMs);

  // The handle registry. Loop thread only.
  HandleCell* addHandle(void* object);
  void removeHandle(void* object);
  HandleCell* findHandle(void* object) const;
  // 1 when cell is non-null and registered, else 0.
  int hasHandle(const HandleCell* cell) const;

  // The posting end of the wake-up channel, for tests that write raw bytes.
  int wakeChannelForTesting() const { return wakeWriteSocket; }
  // Messages posts have written to the channel so far.
  size_t wakeMessagesSent();

  // How the local HTTP server finds a task by id on the loop thread (null when no
  // task has it). Set before start; without one no task is found.
  using TaskLookup = BaseDownloadTask* (*)(void* owner, int id);
  void setTaskLookup(TaskLookup lookup, void* owner);
  BaseDownloadTask* lookupTask(int id) const { return taskLookup ? taskLookup(taskLookupOwner, id) : nullptr; }
  // The local HTTP server's handlers; null when the server could not be created.
  // Loop thread.
  LocalHttpHandlers* getHttpHandlers() const { return httpHandlers; }

  // Registers a further handler on the local HTTP server when it exists.
  void setHttpCallback(const char* path, void (*callback)(evhttp_request*, void*), void* argument);

 private:
  static void runLoopThread(DownloadLocalServer* self);
  void runLoop();
  static void onWakeup(int socket, short flags, void* argument);
  void readWakeChannel();
  // Runs the posts that waited in `overflow` once the channel is empty; false when
  // it holds messages again, which go first (they were sent before those waiting).
  bool runOverflow();
  void markReady();
  // Creates and binds the local HTTP server; false when it cannot be created.
  bool setupHttpServer();

  std::thread loopThread;
  bool loopEnded = false;  // guarded by endMutex
  std::mutex endMutex;
  std::condition_variable endCondition;
  std::atomic<std::thread::id> loopThreadId{};
  event_base* base = nullptr;
  evdns_base* dnsBase = nullptr;
  bool dnsOnLoopback = false;
  std::string resolverConfig;
  std::atomic<bool> ready{false};
  std::mutex readyMutex;
  std::condition_variable readyCondition;
  evhttp* http = nullptr;
  LocalHttpHandlers* httpHandlers = nullptr;
  TaskLookup taskLookup = nullptr;
  void* taskLookupOwner = nullptr;
  std::atomic<int> httpPort{0};
  int wakeReadSocket = -1;
  int wakeWriteSocket = -1;
  event* wakeEvent = nullptr;
  std::mutex postMutex;
  bool channelClosed = false;  // guarded by postMutex
  // Posts that found the wake-up channel full, in order (guarded by postMutex): a
  // thread posting never waits for the loop, which may itself be waiting for that
  // thread. While it holds any, later posts queue behind them. So do posts made
  // while a message on the channel is unread: the loop is bound to come to them
  // after it, and a busy loop is not woken (nor a thread's post a write) for each.
  std::deque<std::pair<PostedFunction, void*>> overflow;
  // A message may be on the channel unread (guarded by postMutex; set by a post
  // that sent one, cleared by the loop when it found the channel empty).
  bool messageUnread = false;
  size_t messagesSent = 0;  // guarded by postMutex
  // Bytes of a wake-up message that arrived in pieces.
  unsigned char pending[1 + 2 * sizeof(void*)];
  size_t pendingSize = 0;
  std::vector<HandleCell*> handles;        // in order of registration
  std::unordered_set<const HandleCell*> registeredCells;  // the same cells, for hasHandle
};

}  // namespace nimbrel
