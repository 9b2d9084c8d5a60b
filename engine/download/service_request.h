#pragma once
// One POST to the product resource service (or one GET) on the engine loop: the endpoint
// "host[:port]" is resolved (names by the engine's resolver, IPv4 unless the owner
// allows IPv6 too), the
// address is checked against the network policy, and the body is sent with the
// one header "Host: <endpoint>". The owner hears back once per send, with the
// status and the body of the reply.
//
// Every exchange is bounded: a deadline covers it whole (name resolution, connect,
// request and the last byte of the reply), and a reply whose head passes
// kMaxReplyHeadBytes or kMaxReplyHeaderLines, or whose body passes the body cap,
// ends it without a reply. So does a reply whose body is framed in a way that is
// not read as it is meant (a transfer coding other than chunked alone,
// Content-Length lines that differ) or that is in a content coding: repeated
// header lines are read as one list.
//
// Loop thread only. The object registers a handle cell with the loop and hands
// libevent the cell, so a reply that arrives after cancel or destruction reaches
// nobody.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/download/base_download_task.h"

struct event;
struct evhttp_connection;
struct evhttp_request;
struct evdns_getaddrinfo_request;
struct addrinfo;

namespace nimbrel {

class DownloadLocalServer;
struct HandleCell;

// Splits "host[:port]" or "[v6]:port" (port 80 when none is given); false when
// the text is not of that form or the port is not 1 to 65535.
bool split_service_endpoint(const std::string& endpoint, std::string* host, uint16_t* port);

class ServiceRequest : public BaseObject {
 public:
  // status: the HTTP status, 0 when no reply arrived (connection refused or
  // reset, time-out, name not resolved, address refused by the policy).
  // body: the reply body (empty without one). The callback may send again on
  // the same object but must not destroy it.
  using Callback = std::function<void(int status, const uint8_t* body, size_t length)>;

  // Largest reply body accepted, bytes; a longer one ends the request without reply.
  static constexpr size_t kMaxReplyBody = 32u << 20;
  // Largest reply head accepted: bytes of the status line and header lines (line
  // ends not counted), and header lines after the status line.
  static constexpr size_t kMaxReplyHeadBytes = 64u << 10;
  static constexpr size_t kMaxReplyHeaderLines = 100;
  // Deadline of a whole exchange when the caller gives none, microseconds.
  static constexpr int64_t kDefaultDeadlineMicroseconds = 30 * 1000000LL;

  // purpose names the requests in policy refusals and log lines ("magnet request").
  ServiceRequest(DownloadLocalServer* loop, const char* purpose, Callback callback);
  ~ServiceRequest() override;
  ServiceRequest(const ServiceRequest&) = delete;
  ServiceRequest& operator=(const ServiceRequest&) = delete;

  // Starts one POST of body to path on endpoint; a request still in flight is
  // cancelled first. timeoutMicroseconds is the deadline of the whole exchange,
  // from this call to the last byte of the reply, however slowly the bytes come
  // (0 or less: kDefaultDeadlineMicroseconds); past it the callback hears status 0.
  // Returns 0 when the request is on its way (the callback follows), -1 when it
  // could not be started (endpoint malformed, no event base, an address refused by
  // the policy, a name that failed to resolve at once); the callback is not called
  // then, and never runs before send has returned.
  [[nodiscard]] int send(const std::string& endpoint, const std::string& path, std::vector<uint8_t> body,
                         int64_t timeoutMicroseconds = 0);
  // The same for one GET of target ("/path?query", sent as it stands) with the
  // header "Connection: close".
  [[nodiscard]] int sendGet(const std::string& endpoint, const std::string& target, int64_t timeoutMicroseconds = 0);
  // Address families a host name may resolve to for later sends: AF_INET (until
  // set) or AF_UNSPEC (an IPv4 address, else an IPv6 one).
  void setAddressFamily(int family) { addressFamily = family; }
  // Longest reply body accepted by later sends (kMaxReplyBody until set).
  void setMaxReplyBody(size_t bytes) { maxReplyBody = bytes; }
  // Drops the request in flight without calling back.
  void cancel();
  bool inFlight() const { return awaitingAddress || connection != nullptr; }

 private:
  int send(const std::string& endpoint, const std::string& path, std::vector<uint8_t> body,
           int64_t timeoutMicroseconds, bool get);
  int startSending(const std::string& endpoint, const std::string& path, std::vector<uint8_t> body,
                   int64_t timeoutMicroseconds);
  // 0 when the request was handed to libevent; -1 otherwise (nothing in flight).
  int sendTo(const sockaddr* address, socklen_t length);
  // Starts the lookup of lookupHost in family (AF_INET or AF_INET6).
  void lookUp(int family);
  void onResolved(int result, addrinfo* addresses);
  void onRequestDone(evhttp_request* request);
  // Ends the exchange without a reply and tells the owner.
  void failAsync();
  void freeSpentConnections();
  // 0 when the head of request is within kMaxReplyHeaderLines and its body can be
  // read as it is meant; -1 ends the exchange.
  int onHead(evhttp_request* request);
  void onDeadline();

  static void resolvedCallback(int result, addrinfo* addresses, void* argument);
  static void requestCallback(evhttp_request* request, void* argument);
  static int headCallback(evhttp_request* request, void* argument);
  static void deadlineCallback(int socket, short flags, void* argument);
  static ServiceRequest* fromCell(void* argument);

  DownloadLocalServer* loop;
  const char* purpose;
  Callback callback;
  HandleCell* cell = nullptr;
  event* deadlineTimer = nullptr;  // armed while an exchange is in flight

  // The request being sent.
  std::vector<uint8_t> body;
  std::string path;
  bool getMethod = false;  // GET (no body) instead of POST
  size_t maxReplyBody = kMaxReplyBody;
  int addressFamily = AF_INET;
  std::string lookupHost;        // the name being looked up
  int lookupFamily = AF_INET;    // the family of the lookup under way
  std::string hostHeader;
  uint16_t port = 80;
  int64_t timeoutMicroseconds = 0;
  evdns_getaddrinfo_request* resolving = nullptr;
  bool awaitingAddress = false;
  evhttp_connection* connection = nullptr;
  // Connections whose requests have ended; freed outside their own callbacks.
  std::vector<evhttp_connection*> spentConnections;
  evhttp_connection* connectionInCallback = nullptr;
  bool sending = false;             // inside send
  bool failedWhileSending = false;  // libevent reported a failure from inside send
};

}  // namespace nimbrel
