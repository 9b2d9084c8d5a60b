/*
 * Runs one encrypted request at a time until a reply yields the wanted torrent or the attempts run
 * out. start builds the request body once and sendRequest hands it to the ServiceRequest, whose
 * callback enters onReply. From there failedAttempt leads back to sendRequest, while every other
 * outcome goes through finish. State changes are made under statusMutex because other threads read
 * the status. That mutex is not recursive, so no method may call finish while holding it.
 */
#include "engine/download/magnet_download_task.h"

#include <cstdlib>

#include "engine/common/aes_codec.h"
#include "engine/common/atomic_write.h"
#include "engine/common/engine_config.h"
#include "engine/common/engine_log.h"
#include "engine/common/file_names.h"
#include "engine/common/file_utils.h"
#include "engine/common/magnet_reply.h"
#include "engine/common/resource_query_body.h"
#include "engine/download/engine_manager.h"
#include "engine/download/service_request.h"
#include "platform/path.h"

namespace nimbrel {
namespace {

std::atomic<int64_t> configuredTimeout{MagnetDownloadTask::kDefaultRequestTimeoutMicroseconds};

bool isSha1Hex(const std::string& text) {
  return text.size() == 40 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Attempts 2 and 5 (counted from 1) go to the fallback address.
bool usesFallback(int attempt) { return attempt == 1 || attempt == 4; }

}  // namespace

// The parameters hide the members of the same name and have been moved from by the time the body
// runs, so the body must read the members through this->.
MagnetDownloadTask::MagnetDownloadTask(int id, std::string name, std::string savePath, std::string infoHash,
                                       std::string token)
    : BaseDownloadTask(id, std::move(name), std::move(savePath), TASK_TYPE_MAGNET, std::move(token)),
      infoHash(std::move(infoHash)) {
  // The name comes from the link: it never leaves the save folder.
  this->name = safe_file_name(this->name, safe_file_name(this->infoHash + ".torrent",
                                                         "magnet-" + std::to_string(id) + ".torrent"));
  filePath = join_path(this->savePath, this->name);
}

// The request's callback holds a bare this. Dropping the request here, while all members still
// exist, matters because errorCode and ownStatusMutex are declared after it and would otherwise be
// destroyed first.
MagnetDownloadTask::~MagnetDownloadTask() { request.reset(); }

void MagnetDownloadTask::setRequestTimeout(int64_t microseconds) {
  configuredTimeout = microseconds > 0 ? microseconds : kDefaultRequestTimeoutMicroseconds;
}

std::mutex& MagnetDownloadTask::statusMutex() {
  TaskInfo* info = getTaskInfo();
  return info && info->manager ? info->manager->getTaskMutex() : ownStatusMutex;
}

void MagnetDownloadTask::start() {
  if (state == TASK_STATE_RUNNING) return;
  // A task that has stopped or finished may be started again; it then gets a full set of attempts
  // and a cleared error.
  stopped = false;
  attempts = 0;
  errorCode = 0;
  {
    // The lock ends with this block, since the failure paths below call finish, which takes the
    // same mutex.
    std::lock_guard<std::mutex> lock(statusMutex());
    state = TASK_STATE_RUNNING;
  }
  if (!isSha1Hex(infoHash)) {
    engine_logf("magnet task %d: info-hash \"%s\" is not 40 hexadecimal digits", id, infoHash.c_str());
    finish(TASK_STATE_STOPPED, MAGNET_ERROR_BAD_INFO_HASH);
    return;
  }
  const EngineConfig* config = EngineConfig::getInstance();
  serviceHost = config->btServiceHost;
  fallbackAddress = config->btFallbackAddress;
  replyKey = config->magnetReplyKey;
  const std::string& key = config->resourceServiceKey;
  DownloadLocalServer* loop = EngineManager::getInstance()->getLocalServer();
  // One of the two hosts is enough, but both keys must be 16 bytes, the key length of AES-128.
  if ((serviceHost.empty() && fallbackAddress.empty()) || key.size() != 16 || replyKey.size() != 16) {
    engine_logf("magnet task %d: the resource service is not configured", id);
    finish(TASK_STATE_STOPPED, MAGNET_ERROR_SERVICE_OFF);
    return;
  }
  std::vector<uint8_t> plain = build_magnet_request_body(token, config->getClientId(), infoHash);
  int cipherLength = 0;
  uint8_t* cipher = aes128_ecb_encrypt(plain.data(), static_cast<int>(plain.size()), &cipherLength,
                                       reinterpret_cast<const uint8_t*>(key.data()));
  if (!cipher) {
    finish(TASK_STATE_STOPPED, MAGNET_ERROR_NO_REPLY);
    return;
  }
  // The ciphertext is copied into the task because each retry sends the same body again; the
  // encoder's buffer is then released with free.
  requestBody.assign(cipher, cipher + cipherLength);
  free(cipher);
  // Read once per start, so a later setRequestTimeout does not alter the retries of a task already
  // running.
  requestTimeout = configuredTimeout.load();
  if (!request) {
    // Made on the first start and reused by later ones.
    request = std::make_unique<ServiceRequest>(
        loop, "magnet request", [this](int status, const uint8_t* body, size_t length) { onReply(status, body, length); });
  }
  sendRequest();
}

// Returns as soon as a request is under way; onReply carries on from there. Failures to start are
// counted in the loop itself. With attempts at 5, a send that cannot start makes it 6, the loop
// ends and the task finishes with MAGNET_ERROR_NO_REPLY.
void MagnetDownloadTask::sendRequest() {
  while (!stopped && attempts < kMaxAttempts) {
    const std::string& preferred = usesFallback(attempts) ? fallbackAddress : serviceHost;
    const std::string& endpoint = preferred.empty() ? (usesFallback(attempts) ? serviceHost : fallbackAddress) : preferred;
    if (request->send(endpoint, kResourcePath, requestBody, requestTimeout) == 0) return;
    // Could not even be sent: a failed attempt like any other.
    attempts += 1;
    errorCode = MAGNET_ERROR_NO_REPLY;
  }
  // After a stop the state is left to stop itself, so it is not written here.
  if (!stopped) finish(TASK_STATE_STOPPED, errorCode.load());
}

// Runs inside the request's own callback, so sendRequest calls send on the same ServiceRequest
// before that callback has returned.
void MagnetDownloadTask::failedAttempt(int code) {
  attempts += 1;
  errorCode = code;
  if (attempts < kMaxAttempts) {
    sendRequest();
  } else {
    engine_logf("magnet task %d: no usable reply after %d requests (last error %d)", id, attempts, code);
    finish(TASK_STATE_STOPPED, code);
  }
}

void MagnetDownloadTask::onReply(int status, const uint8_t* body, size_t length) {
  // A reply that comes in after stop must not start another attempt or write the file.
  if (stopped || !isAlive()) return;
  if (status != 200) {
    // Status 0 stands for no HTTP answer at all; any other status is kept as the error code
    // itself.
    failedAttempt(status == 0 ? MAGNET_ERROR_NO_REPLY : status);
    return;
  }
  std::string torrent;
  // An empty or undecryptable body is worth another attempt, while a decrypted reply of the wrong
  // kind is final. MAGNET_ERROR_BAD_REPLY can therefore follow either six attempts or a single
  // one.
  switch (decode_magnet_reply(body, length, replyKey, &torrent)) {
    case MAGNET_REPLY_EMPTY:
      failedAttempt(MAGNET_ERROR_EMPTY_REPLY);
      return;
    case MAGNET_REPLY_UNDECRYPTABLE:
      failedAttempt(MAGNET_ERROR_BAD_REPLY);
      return;
    case MAGNET_REPLY_NOT_MAGNET:
      finish(TASK_STATE_STOPPED, MAGNET_ERROR_BAD_REPLY);
      return;
    case MAGNET_REPLY_EMPTY_TORRENT:
      finish(TASK_STATE_STOPPED, MAGNET_ERROR_UNKNOWN_TORRENT);
      return;
    case MAGNET_REPLY_OK:
      break;
  }
  std::string reason;
  // Checked before anything is written, so a torrent with another info-hash never reaches the save
  // folder.
  if (check_magnet_torrent(torrent, infoHash, &reason) != 0) {
    engine_logf("magnet task %d: %s", id, reason.c_str());
    finish(TASK_STATE_STOPPED, MAGNET_ERROR_WRONG_TORRENT);
    return;
  }
  if (writeTorrent(torrent) != 0) {
    engine_logf("magnet task %d: cannot write %s", id, filePath.c_str());
    finish(TASK_STATE_STOPPED, MAGNET_ERROR_WRITE_FAILED);
    return;
  }
  {
    // The length is set before the state turns complete, because getStatus reports it as the
    // completed length from then on. The block releases the mutex before finish locks it again.
    std::lock_guard<std::mutex> lock(statusMutex());
    totalLength = torrent.size();
  }
  finish(TASK_STATE_COMPLETE, 0);
}

int MagnetDownloadTask::writeTorrent(const std::string& bytes) {
  // The folder has to exist first, as the temporary file is created in it too; an empty savePath
  // needs none.
  if (!savePath.empty() && make_dirs_for_path(savePath.c_str()) != 0) return -1;
  return write_file_atomically(filePath, bytes.data(), bytes.size());
}

// The code is stored before the state, so a reader who sees the final state under the mutex also
// finds its error code.
void MagnetDownloadTask::finish(int newState, int code) {
  errorCode = code;
  std::lock_guard<std::mutex> lock(statusMutex());
  state = newState;
}

void MagnetDownloadTask::stop() {
  // Set before the cancel, so that a callback running meanwhile is ignored and no retry follows.
  stopped = true;
  if (request) request->cancel();
  std::lock_guard<std::mutex> lock(statusMutex());
  // A finished task keeps its result: stopping after completion still reports complete.
  if (state == TASK_STATE_RUNNING || state == TASK_STATE_NEW) state = TASK_STATE_STOPPED;
}

// Takes no lock itself; the caller holds the task mutex, and locking it again here would deadlock.
int MagnetDownloadTask::getStatus(TaskStatus* status) {
  status->id = id;
  status->totalLength = totalLength;
  status->completedLength = state == TASK_STATE_COMPLETE ? totalLength : 0;
  status->speed = speed;
  status->state = state;
  return 0;
}

DownloadRanges MagnetDownloadTask::getDownloadedRanges() {
  DownloadRanges ranges;
  ranges.push_back(std::make_shared<DownloadResRange>());
  return ranges;
}

}  // namespace nimbrel
