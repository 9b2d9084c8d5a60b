#pragma once
// The record of one download source and the kinds of source. Records live on the
// engine loop thread; nothing here is locked.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nimbrel {

// The kind of a source, and the peer type of the connection that serves it.
enum ResourceType : int32_t {
  RESOURCE_TYPE_BITTORRENT = 0,  // BitTorrent peer (torrent tasks only)
  RESOURCE_TYPE_TARN = 1,        // Tarn peer
  RESOURCE_TYPE_HTTP = 2,        // HTTP or HTTPS URL
  RESOURCE_TYPE_MIRROR = 3,      // mirror URL named by the resource service; served as HTTP
  RESOURCE_TYPE_OVEX = 4,        // Ovex peer
};

// The two opaque byte blocks the resource reply hands to a task (one per task);
// the Tarn hello carries blobB.
struct ServiceBlobs {
  std::vector<uint8_t> blobA;
  std::vector<uint8_t> blobB;
  uint32_t lengthA() const { return static_cast<uint32_t>(blobA.size()); }
  uint32_t lengthB() const { return static_cast<uint32_t>(blobB.size()); }
};

// One source of a download. Owned by the task (or peer source) that lists it;
// connections only point at it. Times in Unix seconds are 64-bit; the two
// microsecond times are compared only with the microsecond clock.
struct DownloadResource {
  // Every field zero, false, null or empty, except usable (true).
  DownloadResource();
  // serviceBlobs belongs to the task and is not released.
  ~DownloadResource();

  std::string host;        // peer address as text (dotted IPv4 or textual IPv6)
  uint16_t port = 0;       // peer port, host order
  bool isIPv6 = false;     // ipv6 holds the address
  uint32_t ipv4 = 0;       // IPv4 address, network order
  uint8_t ipv6[16] = {};   // IPv6 address when isIPv6
  int32_t state = 0;       // 0 no connection, 1 a connection was created, 2 connected
  int64_t attempts = 0;    // connections created for this source
  int32_t failures = 0;    // failed connects in a row
  int64_t lastFailureTime = 0;  // Unix seconds
  int64_t lastAttemptTime = 0;  // Unix seconds: the last connection created for this source
  uint32_t peerValue = 0;       // Tarn: third value of the source's entry in the resource reply
  ServiceBlobs* serviceBlobs = nullptr;  // Tarn: the task's blobs; not owned
  std::array<uint8_t, 16> fileId{};      // Ovex: the file's id in the network
  bool hasFileId = false;                // Ovex: fileId holds an id
  bool fromService = false;     // Ovex: named by the resource service
  int64_t lastQueryTime = 0;    // Ovex: Unix seconds of the last peer query for this source
  uint32_t id = 0;              // compared by the duplicate tests
  int32_t type = 0;             // ResourceType
  std::string url;              // URL of an HTTP or mirror source
  std::map<std::string, std::string> headers;  // extra request headers of a mirror source
  int32_t mirrorInterval = 0;   // mirrors: seconds between two connections once 20 are open
  int32_t activeConnections = 0;  // connections of this task open to this source now
  bool usable = true;           // false after a connection found no work and could not retry
  int64_t disabledAt = 0;       // Unix seconds when usable was cleared
  bool delivered = false;       // the source delivered data or an acceptable piece list
  bool incoming = false;        // BitTorrent: the peer connected to us
  uint64_t refusedAt = 0;       // microseconds: when the peer last refused service
  uint64_t noInterestAt = 0;    // microseconds: when the peer last had no piece the task lacks
  bool rejected = false;        // HTTP: the source is gone for good (a permanent answer); never scheduled again
  // Sources in trouble (HTTP and mirrors: refused or reset connections, time-outs,
  // 5xx, 408, 429; Tarn peers: failed or useless connections, protocol
  // violations): no connection or request goes to the source before retryAt, and
  // the wait doubles with each failure. Microseconds of the engine clock.
  int64_t retryAt = 0;          // the earliest time of the next request; 0 for none
  int32_t backoffSeconds = 0;   // the next wait (0: the first, 1 second)
  int64_t failingSince = 0;     // the first failure since the source last served a piece; 0 while healthy
  // HTTP and mirror sources that refuse connections beyond a number while others
  // of theirs work (a busy server): the connections the source accepts (0 while
  // it has not refused one), and when the scheduler may try one more (engine
  // clock, microseconds), a wait that doubles with each refused try.
  int32_t connectionLimit = 0;
  int64_t extraConnectionAt = 0;
  int32_t extraBackoffSeconds = 0;
  int32_t answering = 0;        // HTTP: connections receiving an answer with data from the source now
  bool rangesServed = false;    // HTTP: a range answer of the source brought a piece
  bool wholeFileBroke = false;  // HTTP: a whole-file answer of the source ended before the file did
  // HTTP: an answer of the source kept its connection open, so a connection may send
  // its next range request before the answer under way ends; not after an answer
  // with a request waiting behind it failed.
  bool keepsConnections = false;
  bool sendingAheadFailed = false;
};

// Waits of a source in trouble: 1 second, doubling up to a minute.
constexpr int32_t kSourceFirstBackoffSeconds = 1;
constexpr int32_t kSourceMaxBackoffSeconds = 60;

// Records a transient failure of source at now (microseconds) and returns how long
// the caller waits before its next request, in microseconds. Failures of several
// connections within one wait count once, so they all retry together.
int64_t source_note_failure(DownloadResource* source, int64_t now);
// The source served: a whole piece of it was stored (or its answer of unknown size
// ended whole). Its trouble is over; body bytes alone do not end it.
inline void source_note_served(DownloadResource* source) {
  if (source->failingSince != 0 || source->backoffSeconds != 0) {
    source->failingSince = 0;
    source->backoffSeconds = 0;
    source->retryAt = 0;
  }
}
// True when the source has been failing, without serving, for more than giveUpSeconds.
bool source_failing_too_long(const DownloadResource* source, int64_t now, int64_t giveUpSeconds);

// A connection of the source starts receiving an answer with data (answering
// grows); one past the source's connection limit raises the limit and ends the
// wait before the next try.
void source_note_answering(DownloadResource* source);
// One connection of the source was refused while others receive data from it
// (answering > 0): the source keeps to those from now on, and one more is tried
// only after a wait (1 second, doubling to a minute). Returns the limit.
int32_t source_note_busy_refusal(DownloadResource* source, int64_t now);
// For the scheduler: true when a new connection to the source may be opened at
// now. Within its limit (or without one) always; past it one at a time, once the
// wait since the last refusal is over (and that try starts the next wait).
bool source_may_open_connection(DownloadResource* source, int64_t now);
// A connection that the source's limit let in only as one more try (one opened
// while activeConnections had reached connectionLimit) was served: the server
// takes more again, so the wait before the next try starts over (the scheduler may
// try one more at once) and the count grows back as the server serves.
void source_note_extra_served(DownloadResource* source);

}  // namespace nimbrel
