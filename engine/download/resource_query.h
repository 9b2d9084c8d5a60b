#pragma once
// The resource-service query cycle of one download: ask where else the file can be
// fetched and how to verify it, then keep asking.
//
// A cycle is a query without the mirror flag followed at once by one with it. After
// a reply to the mirror query the next cycle starts after (n + 7)^2 seconds, after a
// failed mirror query after n + 1 seconds (10 seconds from n = 11 on), where n is
// the number of mirror queries answered or failed before. Queries without the mirror
// flag alternate between the fallback address (first) and the service host; mirror
// queries go to the mirror host. An empty 200 reply ends the cycle.
//
// Runs on the engine loop thread only. The owner (a download task) supplies its
// fields and receives every decoded reply; it applies the reply with the rules of
// engine/common/resource_reply.h.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/resource_query_body.h"
#include "engine/common/resource_reply.h"
#include "engine/download/base_download_task.h"

struct event;

namespace nimbrel {

class DownloadLocalServer;
class ServiceRequest;
struct HandleCell;

// Where the service is and the key of its bodies. An endpoint is "host[:port]"
// (port 80 by default; "[v6]:port" for an IPv6 literal).
struct ResourceServiceEndpoints {
  std::string serviceHost;      // queries without the mirror flag, even counts
  std::string fallbackAddress;  // queries without the mirror flag, odd counts (the first)
  std::string mirrorHost;       // queries with the mirror flag
  std::string key;              // 16 bytes, AES-128

  // The values of EngineConfig (btServiceHost, btFallbackAddress, btMirrorHost,
  // resourceServiceKey).
  static ResourceServiceEndpoints fromConfig();
  // True when the key has 16 bytes and at least one endpoint is set. A query whose
  // own endpoint is empty goes to another one that is set.
  bool enabled() const;
};

// What the owner provides. Every member must be set.
struct ResourceQueryCallbacks {
  // The task's fields at the time a query is built.
  std::function<ResourceQueryFields()> fields;
  // True while the task has no piece hashes (the query then asks for them).
  std::function<bool()> needsHashes;
  // A 200 reply with a body: the decoded record (hasContent false when the body did
  // not decrypt or its marker was wrong). May call ResourceQuery::stop, must not
  // destroy the query.
  std::function<void(const ResourceReply&)> onReply;
};

// Seconds one query may take from its start to the last byte of the reply; a
// query still unanswered then counts as one without reply.
constexpr int kResourceQueryDeadlineSeconds = 30;

// The timer seam: tests shrink the pauses and the deadline and watch the pauses.
struct ResourceQueryTiming {
  int64_t microsecondsPerSecond = 1000000;  // length of one second of pause
  std::function<void(int seconds)> pauseObserver;  // told each pause armed, in seconds
  int64_t deadlineMicroseconds = kResourceQueryDeadlineSeconds * 1000000LL;  // of one whole query
};

class ResourceQuery : public BaseObject {
 public:
  // loop: the engine loop (EngineManager::getInstance()->getLocalServer()).
  // Construct, use and destroy on the loop thread.
  ResourceQuery(DownloadLocalServer* loop, ResourceServiceEndpoints endpoints, ResourceQueryCallbacks callbacks,
                ResourceQueryTiming timing = {});
  ~ResourceQuery() override;

  // Sends the first query of a cycle. 0 when the cycle runs, -1 when the query is
  // off (no key or no endpoint) or the loop has no event base; the task then runs
  // on its own link.
  [[nodiscard]] int start();
  // Ends the cycle: the pause timer is removed and a request in flight is
  // cancelled; nothing is called back afterwards. start may run it again.
  void stop();

  // Outcome of the last query without the mirror flag: 0 after a reply, the HTTP
  // status after another status, -1 without a reply. Readable from any thread.
  int getErrorCode() const { return errorCode.load(); }
  int getQueryCount() const { return queryCount; }
  int getAttempts() const { return queryAttempts; }
  bool isRunning() const { return !stopped; }
  // True after an empty 200 reply ended the cycle.
  bool isFinished() const { return finished; }

 private:
  // Builds and sends one query; failures to send count as a query without reply.
  void queryResources(bool mirror);
  // The endpoint of the next query.
  const std::string& chooseEndpoint(bool mirror) const;
  // The outcome of the query in flight (status 0: no reply).
  void onServiceReply(int status, const uint8_t* body, size_t length);
  // After a reply (status 200 with a body) or a failure (status, or -1 without reply).
  void afterReply();
  void afterFailure(int code);
  void armPause(int seconds);

  static void pauseCallback(int socket, short flags, void* argument);
  static ResourceQuery* fromCell(void* argument);

  DownloadLocalServer* loop;
  ResourceServiceEndpoints endpoints;
  ResourceQueryCallbacks callbacks;
  ResourceQueryTiming timing;
  HandleCell* cell = nullptr;
  event* pauseTimer = nullptr;
  std::unique_ptr<ServiceRequest> request;

  bool stopped = true;
  bool finished = false;
  bool queryMirror = false;
  int queryCount = 0;       // queries sent
  int plainQueryCount = 0;  // queries without the mirror flag sent: odd to the fallback, even to the service
  int queryAttempts = 0;
  std::atomic<int> errorCode{0};
};

}  // namespace nimbrel
