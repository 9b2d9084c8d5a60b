#pragma once
// A magnet link resolved to its .torrent file by the product resource service.
//
// The task sends the link's info-hash to the service (AES-128-ECB under the
// resource key) and receives the .torrent file of that hash, encrypted under the
// magnet reply key, behind the byte 'B'. The file is checked (one bencoded torrent
// whose info-hash is the one asked for) and written into the save folder under
// the task's name, through a temporary file renamed into place. The download
// service then offers that file as a torrent download.
//
// Up to six requests are sent, alternating hosts: the service host, the fallback
// address, the service host twice, the fallback, the service host (a host that is
// not set is replaced by the other). A request without a reply (refused, reset,
// no answer within the time-out), with another status than 200, with an empty body
// or with a body that does not decrypt counts as a failed attempt; after the sixth
// the task ends in state 3. A reply that decrypts but is not the asked torrent ends
// the task at once.
//
// Everything runs on the engine loop thread, except getStatus and getErrorCode
// (any thread, under the engine manager's task mutex).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/download/base_download_task.h"

namespace nimbrel {

class ServiceRequest;

// What getErrorCode reports: 0 after success or while running without a failure;
// a positive HTTP status when the last attempt was answered with it; otherwise one
// of these.
enum MagnetTaskError : int {
  MAGNET_ERROR_NO_REPLY = -1,         // no reply: refused, reset, timed out, not resolved
  MAGNET_ERROR_SERVICE_OFF = -2,      // no service endpoint or no valid keys configured
  MAGNET_ERROR_BAD_INFO_HASH = -3,    // the link's hash is not 40 hexadecimal digits
  MAGNET_ERROR_EMPTY_REPLY = -4,      // status 200 without a body
  MAGNET_ERROR_BAD_REPLY = -5,        // not a 'B' reply, or its ciphertext does not decrypt
  MAGNET_ERROR_UNKNOWN_TORRENT = -6,  // the reply decrypted to nothing
  MAGNET_ERROR_WRONG_TORRENT = -7,    // not a torrent, or not the one asked for
  MAGNET_ERROR_WRITE_FAILED = -8,     // the .torrent could not be written
};

class MagnetDownloadTask : public BaseDownloadTask, public BaseObject {
 public:
  static constexpr int kMaxAttempts = 6;
  static constexpr int64_t kDefaultRequestTimeoutMicroseconds = 30 * 1000000LL;

  // infoHash: 40 hexadecimal digits. name: the .torrent file's name in savePath
  // (made safe: it never leaves the folder; empty gives infoHash + ".torrent").
  MagnetDownloadTask(int id, std::string name, std::string savePath, std::string infoHash, std::string token);
  ~MagnetDownloadTask() override;

  // Time-out of one request, microseconds, for every task started afterwards
  // (tests shrink it). Values of 0 or less restore the default.
  static void setRequestTimeout(int64_t microseconds);

  // Sends the first request; a task that is not configured or has a malformed
  // hash fails at once (state 3, error code set). A running task ignores it.
  void start() override;
  // Cancels a request in flight (its reply reaches nobody); a task that had not
  // finished reports state 3.
  void stop() override;
  void pause() override {}
  // id, total length (the .torrent's size once written), completed length (the
  // same once complete, else 0), speed 0 and the state. Returns 0.
  int getStatus(TaskStatus* status) override;
  // One range at offset 0 of length 0.
  DownloadRanges getDownloadedRanges() override;
  uint64_t getTotalLength() override { return totalLength; }
  int getErrorCode() override { return errorCode.load(); }

  const std::string& getInfoHash() const { return infoHash; }
  // Where the .torrent is written: the save folder and the task's name.
  const std::string& getFilePath() const { return filePath; }
  // Requests that failed so far. Loop thread.
  int getAttempts() const { return attempts; }

 private:
  // Sends the request of the current attempt; a request that cannot be started
  // counts as failed and the next one is tried.
  void sendRequest();
  void onReply(int status, const uint8_t* body, size_t length);
  void failedAttempt(int code);
  void finish(int newState, int code);
  // Writes bytes to filePath through a temporary file in the same folder.
  int writeTorrent(const std::string& bytes);
  std::mutex& statusMutex();

  uint64_t totalLength = 0;
  std::string infoHash;
  int attempts = 0;
  std::string filePath;
  std::string serviceHost;
  std::string fallbackAddress;
  std::string replyKey;
  std::vector<uint8_t> requestBody;  // encrypted
  int64_t requestTimeout = kDefaultRequestTimeoutMicroseconds;
  std::unique_ptr<ServiceRequest> request;
  std::atomic<int> errorCode{0};
  std::mutex ownStatusMutex;  // used when the task belongs to no engine manager (tests)
};

}  // namespace nimbrel
