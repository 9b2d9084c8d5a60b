#pragma once
// The handlers of the engine's local HTTP server: "/play" streams the file of a
// running download to a video player while it downloads, "/down_info" lists the
// peer connections of a torrent task. Everything here runs on the engine loop
// thread.
#include <sys/time.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "engine/download/local_http_guard.h"

struct event_base;
struct evhttp;
struct evhttp_bound_socket;
struct evhttp_request;
struct evhttp_connection;

namespace nimbrel {

class Aria2DownloadTask;
class BaseDownloadTask;
class DownloadLocalServer;
class DownloadTask;
struct DownloadResRange;
struct PlayRequest;

// Microseconds the local HTTP server waits where it would wait `seconds` seconds
// (play retries and connection timeouts). Tests install shorter waits; null means
// real seconds.
using PlayWaitDelay = int64_t (*)(int seconds);

class LocalHttpHandlers {
 public:
  // Retry steps, in seconds: while the task does not know its size yet, and while
  // the bytes to send next are not on disk yet.
  static constexpr int kSizeWaitSeconds = 2;
  static constexpr int kDataWaitSeconds = 4;
  // Read and write timeout of the server's connections, in seconds (a request
  // head has a shorter deadline, LocalHttpGuard::kHeadTimeoutSeconds).
  static constexpr int kTimeoutSeconds = 60;
  // Bytes of the file handed to the connection at once.
  static constexpr uint64_t kMaxChunkBytes = 104857600;

  LocalHttpHandlers(DownloadLocalServer* server, event_base* base);
  // Releases every play request still open (their connections are gone by then).
  ~LocalHttpHandlers();
  LocalHttpHandlers(const LocalHttpHandlers&) = delete;
  LocalHttpHandlers& operator=(const LocalHttpHandlers&) = delete;

  // Registers "/play" and "/down_info" on http (other paths are answered 404) and
  // guards its connections and the listener of bound (may be null).
  void registerOn(evhttp* http, evhttp_bound_socket* bound);

  static void setWaitDelay(PlayWaitDelay delay);
  // `seconds` as the installed wait delay makes them.
  static timeval waitTime(int seconds);

  // Play requests not yet released.
  size_t openPlayRequests() const { return open.size(); }
  const LocalHttpGuard& getGuard() const { return guard; }
  // (task id, file index) -> full path of the file streamed for it in this run.
  const std::map<std::pair<int, int>, std::string>& getServedFiles() const { return servedFiles; }

 private:
  // What a play request reads from at one step.
  struct PlayTarget {
    enum Kind { NONE, DOWNLOAD, ARIA2, SERVED_FILE };
    Kind kind = NONE;
    DownloadTask* download = nullptr;  // DOWNLOAD
    Aria2DownloadTask* aria2 = nullptr;  // ARIA2
    int fd = -1;                       // SERVED_FILE: open read-only, owned by the target
    uint64_t fileSize = 0;             // SERVED_FILE: bytes on disk
    PlayTarget() = default;
    PlayTarget(const PlayTarget&) = delete;
    PlayTarget& operator=(const PlayTarget&) = delete;
    ~PlayTarget();

    // For the running tasks (DOWNLOAD, ARIA2): what the task says of its file.
    bool isTask() const { return kind == DOWNLOAD || kind == ARIA2; }
    uint64_t totalLength() const;
    int findAvailableRange(uint64_t offset, uint64_t wanted, DownloadResRange* out) const;
    std::string filePath() const;
    // Steers the task towards offset: a download's picker prefers pieces from there
    // on; an aria2 download switches (once) to fetching in file order.
    void steer(uint64_t offset) const;
  };

  static void onPlayRequest(evhttp_request* request, void* handlers);
  static void onDownInfoRequest(evhttp_request* request, void* handlers);
  static void onOtherRequest(evhttp_request* request, void* handlers);
  static void onPlayConnectionClosed(evhttp_connection* connection, void* play);
  static void onChunkSent(evhttp_connection* connection, void* play);
  static void onPlayTimer(int, short, void* play);

  void handlePlay(evhttp_request* request);
  void handleDownInfo(evhttp_request* request);
  void startPlay(PlayRequest* play);
  void sendNextChunk(PlayRequest* play);
  // Fills target for (id, index); NONE when neither a running task nor a served file
  // can give the bytes.
  void findTarget(int id, int index, PlayTarget* target);
  BaseDownloadTask* findTask(int id) const;
  // Fires the play request's timer in `seconds` (scaled by the wait delay).
  void waitAndRetry(PlayRequest* play, int seconds);
  // true when the stream is over (closed by the client, or the request is gone):
  // then play has been released.
  bool releaseIfClosed(PlayRequest* play);
  // Ends the reply (when it still has a connection) and frees play.
  void finish(PlayRequest* play);
  void release(PlayRequest* play);

  DownloadLocalServer* server;
  event_base* base;
  std::set<PlayRequest*> open;
  std::map<std::pair<int, int>, std::string> servedFiles;
  LocalHttpGuard guard;
};

}  // namespace nimbrel
