#pragma once
// The source connection of a download for one HTTP or HTTPS URL, on libevent's HTTP
// client. In probe mode it only asks whether the URL answers and how long the file
// is; in download mode it fetches runs of consecutive 16 KiB pieces, one byte-range
// request per run, and hands every whole piece to the task's write cache.
//
// The host is resolved with the loop's resolver and connected to only when the
// network policy allows the address. https verifies the server's chain and its
// name (or address) against the URL, with server name indication.
//
// Everything runs on the engine loop thread. libevent callbacks reach the
// connection only through its registered handle cell.
#include <cstdint>
#include <map>
#include <string>

#include "engine/download/base_peer_connection.h"
#include "engine/download/http_range_client.h"

struct evhttp_connection;
struct evhttp_request;
struct evhttp_uri;
struct event;
struct evbuffer;
struct addrinfo;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace nimbrel {

struct HandleCell;
struct PieceBitfield;

class HttpPeerConnection : public BasePeerConnection, private HttpRangeClientListener {
 public:
  static constexpr int kMaxProbeFailures = 5;      // repeats of a failed probe
  static constexpr int kMaxRedirects = 10;         // redirect hops followed
  static constexpr int kTimeoutSeconds = 30;       // connect and read timeout
  static constexpr int kConnectRetries = 1;        // reconnects of one request
  static constexpr int kMaxFailedRanges = 3;       // range requests in a row that brought nothing
  static constexpr int kFailedRangeDelaySeconds = 1;
  static constexpr int kPieceBytes = 16384;        // the assembly area
  static constexpr int64_t kSmallProbeBody = 65536;  // probe bodies up to this are read, larger ones dropped
  static constexpr const char* kDefaultUserAgent =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_14_5) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/78.0.3904.97 Safari/537.36  AndroidDownloadManager/3.1";

  // Connects to the source's URL and sends the probe request; a URL that cannot be
  // used closes the connection before the constructor returns (the task then sees
  // onConnectionClosed). In download mode the task must know its length.
  HttpPeerConnection(DownloadTask* task, DownloadResource* source, bool probe,
                     const ConnectionTimersFactory& makeTimers = {});
  ~HttpPeerConnection() override;

  int poll() override;
  int canRetry() override { return 1; }
  int fillRequests(RequestMap& requests) override;
  void sendRequest(PieceState*) override {}
  void sendRangeRequest(PieceState* first, PieceState* last) override;
  void close() override;
  void onClosed() override;
  const PieceBitfield* getPeerBitfield() const override { return peerBitfield; }

  bool isProbe() const { return probe; }
  bool isClosed() const { return closed; }
  int getProbeFailures() const { return probeFailures; }
  int getRedirectCount() const { return redirects; }
  const std::string& getRedirectUrl() const { return redirectUrl; }
  // True once a 200 answer showed that the server ignores "Range".
  bool serverIgnoresRanges() const { return ignoresRanges; }

 private:
  struct HttpRangeBuffer;
  struct HttpRequestContext;
  struct ResolveRequest;

  // Parses url and starts resolving its host; false when the URL cannot be used.
  bool connectTo(const std::string& url);
  static void onResolved(int result, addrinfo* addresses, void* argument);
  void onAddressReady(const addrinfo* addresses);
  // Creates the HTTP client connection to the resolved address; false on failure.
  bool ensureConnection();
  // Hands the client connection (and the requests still on it) to a later loop
  // turn to be freed; their callbacks do nothing meanwhile.
  void releaseConnection();
  void cancelResolve();

  HttpRequestContext* newContext();
  void dropContext(HttpRequestContext* context);
  bool addHeaders(evhttp_request* request, const std::string& range);
  void sendProbeRequest();
  void onProbeFailed();
  // The source answered nothing usable: tells the task (probe mode) or sets the
  // source aside (download mode), then closes.
  void giveUp();
  void onProbeAnswer(int status, int64_t total, const std::string& location, const std::string& validator);
  // The URL the task knows this source by (its validators are kept under it).
  const std::string& sourceUrl() const;
  // false when a range answer is of another version of the file than the one
  // being downloaded (its validator differs from the one known for this source):
  // the task starts over and nothing of the answer may be stored.
  bool sameVersion(int status, const char* etag, const char* lastModified, const char* contentRange,
                   const char* contentLength);
  void followRedirect(const std::string& location);

  // Range requests of an http (not https) source go through rangeClient.
  bool usesRangeClient() const { return scheme == "http"; }
  // The request head for a range request; false when a header cannot be sent.
  bool rangeRequestText(const std::string& range, std::string* out) const;
  // Hands the range client (and its request) to a later loop turn to be freed.
  void releaseRangeClient();
  bool onAnswerHead(const HttpAnswerHead& head) override;
  bool onAnswerBody(const uint8_t* data, size_t length) override;
  void onAnswerEnd(bool answered) override;

  int64_t pieceStart(int index) const;
  int pieceBytes(const PieceState* piece) const;
  void deliverPiece(int index, int length, const uint8_t* data);
  // Takes what the range buffer wants from body; true when the run is complete.
  bool consumeBody(HttpRequestContext* context, evbuffer* body);
  // Takes what the range buffer wants from length body bytes; true when the run is complete.
  bool consumeBytes(HttpRequestContext* context, const uint8_t* data, size_t length);
  // The end of a range request: pieces not brought in go back, then the next run.
  void finishRange(bool delivered, bool learnedIgnoresRanges, bool connectionUsable);
  void abandonRange(HttpRequestContext* context);

  static int onProbeHeaders(evhttp_request* request, void* argument);
  static void onProbeReply(evhttp_request* request, void* argument);
  static int onRangeHeaders(evhttp_request* request, void* argument);
  static void onRangeChunk(evhttp_request* request, void* argument);
  static void onRangeComplete(evhttp_request* request, void* argument);
  static void onAbandonTimer(int, short, void* argument);
  // The live connection behind a context, or null when its callbacks must do nothing.
  static HttpPeerConnection* owner(HttpRequestContext* context);

  evhttp_connection* connection = nullptr;
  SSL_CTX* tlsContext = nullptr;
  DownloadTask* task;
  evhttp_uri* uri = nullptr;
  PieceBitfield* peerBitfield = nullptr;
  std::string redirectUrl;
  PieceBitfield* taskBitfield = nullptr;
  bool probe;
  int probeFailures = 0;
  uint64_t requestCounter = 0;
  std::map<uint64_t, HttpRequestContext*> liveRequests;
  HandleCell* handle = nullptr;

  std::string currentUrl;   // the URL in use, as given
  std::string scheme;       // "http" or "https", lower case
  std::string host;         // as in the URL (brackets kept for IPv6)
  int port = 0;
  std::string hostHeader;
  std::string target;       // request target, never decoded
  std::string addressText;  // the resolved address in use
  bool addressReady = false;
  bool freshConnectionNeeded = false;
  ResolveRequest* pendingResolve = nullptr;
  int redirects = 0;
  int failedRanges = 0;
  bool ignoresRanges = false;
  bool closed = false;
  event* abandonTimer = nullptr;
  HttpRangeClient* rangeClient = nullptr;
  HttpRequestContext* rangeContext = nullptr;  // the range request on rangeClient
};

}  // namespace nimbrel
