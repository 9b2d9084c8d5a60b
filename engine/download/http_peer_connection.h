#pragma once
// The source connection of a download for one HTTP or HTTPS URL. In probe mode it
// asks whether the URL answers and how long the file is; in download mode it
// fetches runs of consecutive 16 KiB pieces, one byte-range request per run, and
// writes the whole pieces each read brings straight to the task's file (the
// pieces of a run arrive in order, so the write cache has nothing to gather).
//
// A probe answer without a length (a 200 that ends with the server's close or its
// last chunk) is read as one stream of unknown size into the task's file, whose
// size is taken when it ends cleanly; a stream cut short is dropped and the probe
// asks again from the start after a wait. A 206 that does not name the total makes
// the probe ask for the whole file without a range.
//
// A 200 answer is the whole file from its first byte, whatever range was asked
// (a server that ignores "Range", or one whose file changed under "If-Range"): it
// is never stored as the pieces asked for. It is read in order as the download's
// one source (DownloadTask::takeWholeFileStream), over a download started afresh
// when anything else had been fetched.
//
// Over plain http, the body of a range answer goes from the socket into the file
// through a pipe (splice), without a copy through the engine; whole pieces are
// marked as they complete.
//
// All requests of a connection share one keep-alive connection (plain or TLS,
// HttpRangeClient). Over http the probe asks for 52 MiB from the file's first byte
// (or the first missing piece): when the answer carries data, the probe takes the
// pieces of its first 4 MiB group and goes on as a download-mode connection that
// reads the answer on as a stream, claiming the next group as it reaches it
// (DownloadBitfield::takeStreamRun), while the other connections are handed groups
// past the answer's end, and take groups of its lead (farthest first) only once
// nothing else is free. The stream ends with its answer, or where the next pieces
// are held by another connection or done (the rest of the answer is not read: the
// connection is dropped), so no piece comes from two answers. The download thus starts without
// a second round trip, and the probe's connection keeps bringing data while the
// other connections' first answers are on their way. Over https the probe asks for
// the first 4 MiB group only. A download-mode connection sends its first range
// request straight away; the task opens one only for a run nobody holds (see
// DownloadTask::scheduleSources), so a file that the probe's answer brings whole
// is fetched over that one connection.
//
// Where the source keeps its connections open between answers, a connection sends
// its next range request (one, no more) while the answer before it is still
// arriving, so that the next answer follows without a round trip: a loop turn after
// its first request (once the connections opened with it have a run each, so that
// what is left of the file is asked for at once), and again whenever an answer
// with data begins. A request that a
// closed connection leaves unanswered goes out again on a new one; a run given up
// goes back to the picker. A source whose answer fails while a request waits
// behind it gets one request at a time from then on.
//
// Trouble is judged by kind. Refused or reset connections, time-outs, 5xx, 408
// and 429 are transient: the pieces go back to the picker and the connection waits
// (1 second, doubling up to a minute, its own wait: bytes on other connections do
// not shorten it) before it asks again, until the source has been failing without
// a stored piece for EngineConfig::httpGiveUpSeconds (an answer cut inside its
// first piece is a failure like any other, however many bytes it brought). A
// connection refused (a busy answer or a refused connect) while other connections
// of its source bring data meets a server that takes only so many: it closes, and
// the source keeps to the number of connections it accepts
// (DownloadResource::connectionLimit), trying one more only after a wait that
// doubles up to a minute with each refusal; such a try that is served ends the
// wait, so the count grows back as the server serves. A permanent answer
// (404, 410 and other refusals, a TLS verification failure, another file length,
// a refused redirect, a body in a content encoding or in a transfer coding other
// than chunked) gives the source up at once. Requests ask for "Accept-Encoding:
// identity" (and name no transfer coding): a coded body is not the file's bytes
// and is never stored.
//
// The host is resolved through host_lookup and connected to only when the network
// policy allows the address. https verifies the server's chain and its name (or
// address) against the URL, with server name indication.
//
// Everything runs on the engine loop thread. libevent callbacks reach the
// connection only through its registered handle cell or its client, which it
// detaches before it goes.
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "engine/download/base_peer_connection.h"
#include "engine/download/http_range_client.h"

struct evhttp_uri;
struct evdns_getaddrinfo_request;
struct addrinfo;

namespace nimbrel {

struct HandleCell;
struct PieceBitfield;

class HttpPeerConnection : public BasePeerConnection, private HttpRangeClientListener {
 public:
  static constexpr int kMaxProbeFailures = 5;   // repeats of a probe refused for good (404 and the like)
  static constexpr int kMaxRedirects = 10;      // redirect hops followed
  static constexpr int kHeadTimeoutSeconds = 30;  // connect, handshake and answer head
  static constexpr int kPieceBytes = 16384;     // the assembly area
  // The pipe, and the most moved into the file at once: page-cache writes of much
  // more cost more per byte (the kernel goes after large folios for them).
  static constexpr int64_t kSpliceBytes = 262144;
  static constexpr int kMinPipeBytes = 65536;       // a smaller pipe is not used
  // The probe asks for 4 MiB (over http 4 MiB and the stream's lead) from the
  // first byte, or, when the size is known, from the first missing piece. A link
  // whose file is already on disk (a download resumed after a restart) learns which
  // pieces it has only from the answer: its probe asks for one piece, not for a
  // group that may be done.
  static constexpr int64_t kProbeBytes = 4194304;
  static constexpr int64_t kResumeProbeBytes = 16384;
  // The bytes after its first group that the probe asks for over http, left to its
  // stream while other groups are free: what one fast connection brings in while the
  // others' first answers are a round trip away.
  static constexpr int64_t kStreamLeadBytes = 50331648;
  static constexpr int64_t kReachIntervalUs = 100000;
  // Bytes of the stream's answer waiting in its socket from which on the stream is
  // held back by the engine, not by the server: other connections taking its lead
  // would not bring the file sooner, and what the server sent ahead of the stream
  // would be sent again.
  static constexpr uint64_t kEngineBoundBytes = 1048576;
  static constexpr const char* kDefaultUserAgent =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_14_5) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/78.0.3904.97 Safari/537.36  AndroidDownloadManager/3.1";

  // Connects to the source's URL. A URL that cannot be used (unparsable, a scheme
  // other than http or https, a port above 65535) marks the source rejected and
  // closes the connection before the constructor returns (the task then sees
  // onConnectionClosed). In download mode the task must know its length.
  HttpPeerConnection(DownloadTask* task, DownloadResource* source, bool probe,
                     const ConnectionTimersFactory& makeTimers = {});
  ~HttpPeerConnection() override;

  // Download mode: 1 when no run is outstanding and the address is known. Probe
  // mode: sends the probe again when a wait has ended; never ready for pieces.
  int poll() override;
  int canRetry() override { return 1; }
  int fillRequests(RequestMap& requests) override;
  // While a stream holds a lead, a connection without work looks again soon: its
  // far groups may become free once the stream's pace is known.
  int64_t idleRetrySeconds() const override;
  void wakeIfIdle() override;
  void sendRequest(PieceState*) override {}
  void sendRangeRequest(PieceState* first, PieceState* last) override;
  void close() override;
  void onClosed() override;
  // A run that brought whole pieces since the timer was armed gets another
  // period; one that brought none is given up as a time-out (transient).
  void onRequestTimeout() override;
  const PieceBitfield* getPeerBitfield() const override { return peerBitfield; }

  // True while the connection probes (it stops being a probe when it takes data).
  bool isProbe() const { return probe; }
  bool isClosed() const { return closed; }
  int getProbeFailures() const { return probeFailures; }
  int getRedirectCount() const { return redirects; }
  const std::string& getRedirectUrl() const { return redirectUrl; }
  // True once a 200 answered a range that did not start at byte 0.
  bool serverIgnoresRanges() const { return ignoresRanges; }

 private:
  // What the answer to the request in flight turned out to be.
  enum class Verdict {
    kPending,    // no head yet
    kData,       // a range (or the probe's first group) whose pieces are read
    kRedirect,   // 3xx with a Location
    kEmpty,      // the probe found an empty file
    kTransient,  // try again after a wait
    kPermanent,  // the source is gone
    kRefused,    // an answer refused for good by a probe (counted, repeated a few times)
    kChecked,    // the probe has told the task; nothing more to read
    kOtherVersion,  // another version of the file: nothing is stored, the task starts over
    kWithoutRange,  // a range answer that does not name the size: the probe asks again without a range
  };

  // Parses url and starts resolving its host; false when the URL cannot be used.
  bool connectTo(const std::string& url);
  static void onResolved(int result, addrinfo* addresses, void* argument);
  void onAddressReady(const addrinfo* addresses);
  // Sends what waits for the address: the probe, a run that a redirect moved, or
  // the first poll step.
  void sendWhenReady();
  void cancelResolve();
  // Hands the client (and the request on it) to a later loop turn to be freed.
  void releaseClient();
  bool ensureClient();
  // How this connection's clients talk to the server; false when https has no context.
  bool clientSettings(HttpClientSettings* settings) const;

  // The request head for range (a "Range" value); false when a header or the
  // target cannot be sent.
  bool requestText(const std::string& range, std::string* out) const;
  void sendProbe();
  void sendRun();
  bool sendText(const std::string& range);
  // Sends the next run behind the one under way (see above) when the source allows.
  void sendAhead();
  bool hasNextRun() const { return nextLast >= nextFirst; }
  // The run sent ahead becomes the one under way (its answer follows).
  void startNextRun();
  // Gives the run sent ahead back to the picker and withdraws its request.
  void releaseNextRun();

  // HttpRangeClientListener.
  bool onAnswerHead(const HttpAnswerHead& head) override;
  bool onAnswerBody(const uint8_t* data, size_t length) override;
  int64_t takeBodyFromSocket(int socket, uint64_t limit) override;
  void onAnswerEnd(const HttpAnswerEnd& end) override;
  // The pipe that moves body bytes from the socket into the file (splice).
  bool openPipe();
  void closePipe();

  Verdict judgeProbe(const HttpAnswerHead& head);
  Verdict judgeRange(const HttpAnswerHead& head);
  // A 200: this connection reads the whole file in order, as the task's one source.
  Verdict startWholeFile(const HttpAnswerHead& head);
  // A probe answer that does not name the file's size: a 200 without a length is
  // read as one stream of unknown size (DownloadTask::takeUnknownSizeStream); a 206
  // of "bytes a-b/*" makes the probe ask for the whole file without a range.
  Verdict judgeUnknownSize(const HttpAnswerHead& head);
  // Whole-file answers: the run after the one just read; false at the end of the file.
  bool nextWholeFileRun();
  void endWholeFile();
  // The stream (the probe's long answer): the run after the one just read,
  // claimed from the picker; false where the answer or the free pieces end.
  bool nextStreamRun();
  void stopStreaming();
  // Tells the picker how far the stream will have read before an answer asked for
  // now could bring anything (at most every kReachIntervalUs).
  void noteStreamPace();
  // Turns the probe into a download-mode connection holding the pieces that the
  // probe answer carries (bytes 0 .. servedLast); false when it holds none.
  bool takeProbeData(int64_t servedLast);
  void becomeDownloadConnection();
  // Sets up the run in requests for an answer that starts at file byte
  // answerStart and holds bytes up to servedLast: pieces past it go back.
  void prepareRun(int64_t answerStart, int64_t servedLast);

  int64_t pieceStart(int index) const;
  int pieceBytes(const PieceState* piece) const;
  // Stores count whole consecutive pieces (bytes in all) from first on.
  void deliverPieces(int first, int count, const uint8_t* data, size_t bytes);
  // Pieces of this connection were stored: the source serves, its trouble and
  // this connection's wait are over. Body bytes alone are no such proof (a server
  // that cuts every answer inside its first piece sends some each time).
  void noteStoredPieces();
  // Takes what the run wants from the body bytes (data and length move past what
  // was taken); true when the run is complete.
  bool consumeBytes(const uint8_t*& data, size_t& length);
  // Gives the pieces not brought in back to the picker (the run sent ahead too).
  void releaseRun();
  // The same for the run under way only.
  void releaseCurrentRun();
  void armRunTimer();

  // The outcomes.
  void followRedirect(const std::string& location);
  // The URL the task knows this source by (its validators are kept under it).
  const std::string& sourceUrl() const;
  // false when an answer is of another version of the file than the one being
  // downloaded (its validator differs from the one known for this source): the
  // task starts over and nothing of the answer may be stored.
  bool sameVersion(int status, const char* etag, const char* lastModified, const char* contentRange,
                   const char* contentLength);
  // busy: the server refused this request or connection (a busy answer, a
  // refused connect), as a server does that takes only so many connections.
  void onTransientFailure(const char* reason, bool busy = false);
  // The source refuses this connection while others of its own work: this one
  // closes and the source keeps to the number that work.
  void onBusyRefusal(const char* reason);
  // The answer with data ended: no longer counted as answering for the source.
  void stopAnswering();
  void onPermanentFailure(const char* reason);
  void onRefusedProbe(const char* reason);
  // The source answered nothing usable and is given up: tells the task (probe
  // mode) or marks the source rejected (download mode), then closes.
  void giveUp();

  DownloadTask* task;
  evhttp_uri* uri = nullptr;
  PieceBitfield* peerBitfield = nullptr;  // download mode: every bit set
  std::string redirectUrl;
  PieceBitfield* taskBitfield = nullptr;  // download mode: the task's completed bitfield (not owned)
  bool probe;
  int probeFailures = 0;
  HandleCell* handle = nullptr;

  std::string currentUrl;   // the URL in use, as given
  std::string scheme;       // "http" or "https", lower case
  std::string host;         // as in the URL (brackets kept for IPv6)
  int port = 0;
  std::string hostHeader;
  std::string target;       // request target, never decoded
  sockaddr_storage address{};
  socklen_t addressLength = 0;
  bool addressReady = false;
  struct LookupCell;
  LookupCell* lookupCell = nullptr;  // the name lookup being waited for
  evdns_getaddrinfo_request* pendingResolve = nullptr;
  int redirects = 0;
  bool ignoresRanges = false;
  bool closed = false;
  bool waiting = false;      // a wait after a transient failure is under way
  int32_t backoffSeconds = 0;  // the next wait after a transient failure (0: the first, 1 second)
  HttpRangeClient* client = nullptr;

  // The request in flight (one at a time).
  bool inFlight = false;
  Verdict verdict = Verdict::kPending;
  std::string location;      // kRedirect
  const char* failure = "";  // kTransient, kPermanent, kRefused: why
  int64_t requestStart = 0;  // first byte asked for
  int64_t probeStart = 0;    // first byte the probe asked for
  int64_t probeEnd = 0;      // last byte the probe asked for
  int64_t requestEnd = 0;    // last byte asked for
  int64_t skip = 0;          // body bytes before the first wanted piece
  int32_t firstPiece = 0;
  int32_t lastPiece = -1;
  // The run sent ahead; its pieces are in requests as well. None while nextLast < nextFirst.
  int32_t nextFirst = 0;
  int32_t nextLast = -1;
  bool aheadDue = false;     // the poll timer is to send the next run ahead
  int32_t currentPiece = 0;
  int32_t held = 0;          // bytes of currentPiece in area
  int32_t inFile = 0;        // bytes of currentPiece moved into the file (takeBodyFromSocket)
  int pipeEnds[2] = {-1, -1};
  bool noPipe = false;       // no (usable) pipe could be made: the body is read in
  bool delivered = false;    // a whole piece was stored from this request
  bool moreThanWanted = false;  // the body goes on past the run
  bool wholeFile = false;    // the answer is the whole file, read run after run
  bool streaming = false;    // the probe's long answer is read on, run after run
  int64_t probeSentUs = 0;   // when the probe went out
  int64_t streamStartUs = 0;  // when its answer's head came
  int64_t streamFirstByte = 0;
  int64_t reachNotedUs = 0;
  int32_t wokenReach = 0;    // the reach when idle connections were last woken
  bool probeStreams = false;  // the probe asked for its first group and a lead after it
  bool answering = false;    // counted in the source's answering connections
  bool extraTry = false;     // opened past the source's connection limit, not served yet
  bool probeWithoutRange = false;  // the probe asks for the whole file, with no "Range"
  // The answer under way is read as the task's stream of unknown size. Its bytes do
  // not count as the source serving (its waits and give-up time go on) until the
  // answer ends cleanly: a source that cuts every stream is given up in time.
  bool unknownSize = false;
  int piecesSinceTimer = 0;  // pieces stored since the request timer was armed
  uint8_t area[kPieceBytes];
};

}  // namespace nimbrel
