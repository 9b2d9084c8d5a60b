#pragma once
// The bases of the source connections: BasePeerConnection (HTTP, Tarn, Ovex and
// BitTorrent connections) and BaseDownConnection (the relay connection).
// Everything here runs on the engine loop thread.
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "engine/download/base_download_task.h"
#include "engine/download/connection_timers.h"
#include "engine/download/piece_state.h"

namespace nimbrel {

struct PieceBitfield;

struct DownloadResource;
class DownloadTask;
struct RelayPeer;

// Outstanding piece requests: piece index -> the piece picker's record, held
// for as long as the entry exists.
using RequestMap = PieceRequestMap;

// Byte counters and speeds, the outstanding requests, and the shared poll step that
// takes work from the piece picker, sends it, retries and arms the request timeout.
class BasePeerConnection : public BaseObject {
 public:
  static constexpr int64_t kRetryDelaySeconds = 5;
  static constexpr int kMaxRetries = 6;  // retries in a row before the connection gives up
  static constexpr int64_t kMinRequestTimeoutSeconds = 15;
  static constexpr uint64_t kAssumedBytesPerSecond = 10240;  // request timeout = bytes / this

  // resource: the source served (not owned; may be null in tests). peerType: the
  // ResourceType of the connection (2 for HTTP and mirror URLs). makeTimers builds
  // the two timers; empty means the factory installed with setTimersFactory, or,
  // without one, libevent timers on the engine loop's base.
  BasePeerConnection(DownloadResource* resource, int peerType, const ConnectionTimersFactory& makeTimers = {});
  // Empties requests (the records stay with the picker) and frees both timers.
  ~BasePeerConnection() override;

  // -1: the connection has failed; 1: ready for work; anything else: busy.
  virtual int poll() = 0;
  // 1 when a poll step that found no work may be retried.
  virtual int canRetry() = 0;
  // Takes work from the piece picker into requests; negative when none was taken.
  virtual int fillRequests(RequestMap& requests) = 0;
  // The wait before a poll step that found no work looks again.
  virtual int64_t idleRetrySeconds() const { return kRetryDelaySeconds; }
  // Work a connection of this kind may take has become free: one waiting to look
  // for work again looks now. Nothing by default.
  virtual void wakeIfIdle() {}
  virtual void sendRequest(PieceState* piece) = 0;
  // One request for the run first ... last (HTTP sources).
  virtual void sendRangeRequest(PieceState* first, PieceState* last) = 0;
  // Tears the connection down and calls onClosed; the task deletes it later.
  virtual void close() = 0;
  // The pieces the peer has (Tarn and Ovex peers); null when unknown.
  virtual const PieceBitfield* getPeerBitfield() const { return nullptr; }
  // Takes both timers off the loop. Subclasses call it from their own onClosed.
  virtual void onClosed();

  // The poll step: 0 when the connection goes on (busy, waiting for a retry, or
  // requests sent), -1 when it has closed the connection.
  [[nodiscard]] int onPollTimer();
  // The request timer fired: closes the connection when requests are still
  // outstanding.
  virtual void onRequestTimeout();

  // (down, up) in bytes per second; resampled when the last sample is at least
  // one second old.
  std::pair<uint64_t, uint64_t> getSpeed();
  uint64_t getDownloadSpeed() const { return downSpeed; }
  int getPeerType() const { return peerType; }
  DownloadResource* getResource() const { return resource; }
  uint64_t getDownsz() const { return downsz; }
  uint64_t getUploadsz() const { return uploadsz; }
  // 1 for the first connection of the process, then one more for each.
  uint64_t getSerial() const { return serial; }
  uint64_t getCreatedAt() const { return createdAt; }
  bool isConnecting() const { return connecting; }
  int getRetries() const { return retries; }
  const RequestMap& getRequests() const { return requests; }

  // Replaces how connections built without their own factory make their timers;
  // an empty factory restores libevent timers. Loop thread (or a test before it
  // builds connections).
  static void setTimersFactory(ConnectionTimersFactory factory);

 protected:
  // Seconds until the request timeout for byteCount requested bytes.
  static int64_t requestTimeoutSeconds(uint64_t byteCount);
  // Sends the outstanding requests; returns the bytes they count for the timeout.
  uint64_t sendRequests();
  // A poll step found no work and the next one waits for its retry.
  bool waitsForWork() const;
  // Runs the poll step at once.
  void lookForWorkNow();

  int peerType;
  uint64_t lastDownsz = 0;
  uint64_t lastUploadsz = 0;
  uint64_t sampleTime = 0;  // microseconds
  uint64_t downsz = 0;      // bytes received
  uint64_t uploadsz = 0;    // bytes sent
  DownloadResource* resource;
  uint64_t downSpeed = 0;   // bytes per second
  uint64_t upSpeed = 0;     // bytes per second
  RequestMap requests;
  bool connecting = true;
  int retries = 0;
  std::unique_ptr<ConnectionTimers> timers;  // pollTimer and requestTimer
  uint64_t serial;
  uint64_t createdAt;  // microseconds
};

// The base of the relay connection, which serves one byte range of a task's file
// straight from one peer.
class BaseDownConnection : public BaseObject {
 public:
  // value: read by nothing; rangeStart and rangeLength: the byte range served.
  BaseDownConnection(DownloadTask* task, RelayPeer* peer, uint64_t value, uint64_t rangeStart, uint64_t rangeLength);
  ~BaseDownConnection() override;

  virtual void finish() = 0;
  virtual void close() = 0;

  uint64_t getValue() const { return value; }

 protected:
  RelayPeer* peer;
  DownloadTask* task;
  uint64_t value;
  uint64_t rangeStart;   // bytes
  uint64_t rangeLength;  // bytes
  uint64_t startTime = 0;  // microseconds
  bool finished = false;
  uint64_t bytesSent = 0;
};

}  // namespace nimbrel
