#include "engine/download/download_task.h"

#include <algorithm>
#include <random>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <event2/event.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/common/engine_clock.h"
#include "engine/common/engine_log.h"
#include "engine/common/file_names.h"
#include "engine/common/piece_bitfield.h"
#include "engine/download/base_peer_connection.h"
#include "engine/download/download_bitfield.h"
#include "engine/download/download_local_server.h"
#include "engine/download/download_resource.h"
#include "engine/download/engine_manager.h"
#include "platform/path.h"

namespace nimbrel {
namespace {

constexpr int64_t kSecond = 1000000;

std::atomic<SourceConnectionFactory*> installedFactory{nullptr};

int64_t unixSeconds() { return now_us() / kSecond; }

event_base* loopBase() { return EngineManager::getInstance()->getLocalServer()->getEventBase(); }

void deleteConnectionCallback(int, short, void* connection) {
  delete static_cast<BasePeerConnection*>(connection);
}

// Orders for one scheduler pass.
bool fewerAttempts(const DownloadResource* a, const DownloadResource* b) { return a->attempts < b->attempts; }
bool fewerActive(const DownloadResource* a, const DownloadResource* b) {
  return a->activeConnections < b->activeConnections;
}

}  // namespace

// The engine's connection builder; the HTTP connection registers itself here.
SourceConnectionFactory* defaultConnectionFactory();

void DownloadTask::setConnectionFactory(SourceConnectionFactory* factory) { installedFactory.store(factory); }

SourceConnectionFactory* DownloadTask::connectionFactory() {
  SourceConnectionFactory* factory = installedFactory.load();
  return factory ? factory : defaultConnectionFactory();
}

DownloadTask::DownloadTask(int id, std::string name, std::string savePath, uint64_t fileSize, std::string url,
                           int type, int fileIndex, std::string hash, std::string token)
    : BaseDownloadTask(id, std::move(name), std::move(savePath), type, std::move(token)),
      totalLength(fileSize),
      url(std::move(url)),
      fileIndex(fileIndex),
      hash(std::move(hash)) {
  commonTail();
}

DownloadTask::DownloadTask(int id, std::string name, std::string savePath, uint64_t fileLength, std::string url,
                           int type, int fileIndex, int firstOffset, uint64_t fileStart, std::string hash,
                           std::string token)
    : BaseDownloadTask(id, std::move(name), std::move(savePath), type, std::move(token)),
      totalLength(fileLength),
      url(std::move(url)),
      fileIndex(fileIndex),
      fileStart(fileStart),
      hash(std::move(hash)),
      firstOffset(firstOffset) {
  commonTail();
}

void DownloadTask::commonTail() {
  // The name comes from outside input (a link, an ed2k field, a service reply): it
  // never leaves the save folder.
  name = safe_file_name(name, "download-" + std::to_string(id));
  filePath = join_path(savePath, name);
  lastTick = now_us();
}

DownloadTask::~DownloadTask() {
  lifeline->store(false);
  resourceQuery.reset();
  stopFlag = true;
  if (checkThread.joinable()) checkThread.join();
  joinGivenUpChecks(true);
  if (progressTimer) event_free(progressTimer);
  if (speedSortTimer) event_free(speedSortTimer);
  if (cache) {
    block_cache_discard(cache);
    block_cache_free(cache);
  }
  if (hashBitfield) bitfield_free(hashBitfield);
  releaseFile();
  for (DownloadResource* source : resources) delete source;
  // Only now: a probe whose callback is still running when the task stops holds one.
  for (DownloadResource* source : probeSources) delete source;
}

std::mutex& DownloadTask::statusMutex() {
  if (sharedStatusMutex) return *sharedStatusMutex;
  TaskInfo* info = getTaskInfo();
  return info && info->manager ? info->manager->getTaskMutex() : ownStatusMutex;
}

void DownloadTask::setState(int newState) {
  StatusUpdate update(*this);
  state = newState;
  // Complete means every piece is in the file.
  if (newState == TASK_STATE_COMPLETE && bitfield) reportedCompleted = static_cast<uint64_t>(bitfield->getWrittenBytes());
}

void DownloadTask::setParentStatusLocked(TaskStatusChangedCallback changed) {
  onStatusChanged = changed;
  if (!changed) return;
  TaskStatus now;
  (void)DownloadTask::getStatus(&now);
  if (ended) now.speed = 0;
  published = now;
  changed(parent, this, TaskStatus(), now);
}

void DownloadTask::publishStatusLocked() {
  TaskInfo* info = getTaskInfo();
  EngineManager* manager = info ? info->manager : nullptr;
  if (!onStatusChanged && !manager) return;
  TaskStatus now;
  (void)DownloadTask::getStatus(&now);
  if (ended) now.speed = 0;  // a stopped file downloads nothing
  if (now.totalLength == published.totalLength && now.completedLength == published.completedLength &&
      now.speed == published.speed && now.state == published.state && now.health == published.health)
    return;
  TaskStatus before = published;
  published = now;
  if (onStatusChanged)
    onStatusChanged(parent, this, before, now);
  else
    manager->noteStatusChangedLocked(id, before.state != now.state);
}

void DownloadTask::setParent(TaskFinishedCallback finished, TaskPieceDoneCallback pieceDone, void* parentTask) {
  onFinished = finished;
  onPieceDone = pieceDone;
  parent = parentTask;
}

void DownloadTask::setParentChecks(TaskPiecesWrittenCallback written, TaskVerifiedCallback verified) {
  onPiecesWritten = written;
  isVerifiedByParent = verified;
}

void DownloadTask::wakeProgress() {
  if (progressTimer && !stopped) armTimer(progressTimer, 0);
}

bool DownloadTask::isHttpLink() const { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }

void DownloadTask::setSourceLimits() {
  double x = static_cast<double>(totalLength) / 524288.0;
  int64_t m = static_cast<int64_t>(totalLength / 1048576);
  if (totalLength == 0) {
    httpMax = totalMax = tarnMax = ovexMax = 0;
    return;
  }
  httpMax = x >= 32 ? 32 : std::max(4, static_cast<int>(x));
  totalMax = x >= 64 ? 64 : std::max(6, static_cast<int>(x));
  tarnMax = static_cast<int>(std::clamp<int64_t>(m, 4, 32));
  ovexMax = static_cast<int>(std::clamp<int64_t>(m, 10, 64));
}

void DownloadTask::armTimer(event* timer, int64_t seconds) {
  timeval delay{static_cast<time_t>(seconds), 0};
  event_add(timer, &delay);
}

void DownloadTask::progressTimerCallback(int, short, void* self) {
  auto* task = static_cast<DownloadTask*>(self);
  if (task->isAlive()) task->onProgressTimer();
}

void DownloadTask::speedSortTimerCallback(int, short, void* self) {
  auto* task = static_cast<DownloadTask*>(self);
  if (!task->isAlive()) return;
  task->onSpeedSortTimer();
  task->armTimer(task->speedSortTimer, 30);
}

template <typename Build>
BasePeerConnection* DownloadTask::createConnection(Build build) {
  // Creations may nest (a probe's answer can schedule further connections from
  // inside its constructor), so the flags of an outer creation are kept.
  bool outerCreating = creatingConnection, outerClosed = closedDuringCreation;
  creatingConnection = true;
  closedDuringCreation = false;
  BasePeerConnection* connection = build(connectionFactory());
  bool closed = closedDuringCreation;
  creatingConnection = outerCreating;
  closedDuringCreation = outerClosed;
  return closed ? nullptr : connection;
}

void DownloadTask::start() {
  if (started || stopped) return;
  setState(TASK_STATE_RUNNING);
  stopFlag = false;
  if (prepareFolder() != 0) return;
  if (totalLength != 0) loadState();
  if (stopped) return;  // the state could not be built, or the path is another's
  cache = block_cache_new(kCacheBytes);
  event_base* base = loopBase();
  progressTimer = evtimer_new(base, progressTimerCallback, this);
  speedSortTimer = evtimer_new(base, speedSortTimerCallback, this);
  armTimer(progressTimer, 1);
  armTimer(speedSortTimer, 30);
  // The first periodic save comes a save interval after the start: a file made
  // since is named by its claim, or by the state saved when it was made.
  lastSaveTime = now_us();
  startResourceQuery();
  started = true;
  // An ed2k link names its size: 0 bytes is an empty file, done at once.
  if (type == TASK_TYPE_ED2K && totalLength == 0) {
    completeEmptyFile();
    return;
  }
  // A free path is claimed and its file made off the loop: no source is asked
  // before the file is there to take its bytes.
  settleTarget();
  if (stopped || !isHttpLink()) return;
  if (awaitingFile)
    probeAwaitsFile = true;
  else
    openProbe();
}

void DownloadTask::openProbe() {
  if (stopped || state != TASK_STATE_RUNNING) return;
  auto* source = new DownloadResource();
  source->type = RESOURCE_TYPE_HTTP;
  source->url = url;
  // The link's own source joins the list only once its first reply was usable.
  probeSources.push_back(source);
  BasePeerConnection* probe =
      createConnection([&](SourceConnectionFactory* factory) { return factory->createHttpConnection(this, source, true); });
  if (probe) {
    connections.push_back(probe);
    httpCount += 1;
    totalActive += 1;  // removeConnection counts it out like any other
  }
}

void DownloadTask::scheduleIfRunning(BasePeerConnection*) {
  if (state == TASK_STATE_RUNNING && !stopped && !awaitingFile) scheduleSources();
}

void DownloadTask::onConnectionFailed(BasePeerConnection* connection) { onConnectionClosed(connection); }

void DownloadTask::onConnectionClosed(BasePeerConnection* connection) {
  removeConnection(connection);
  if (!creatingConnection) scheduleIfRunning(connection);
}

void DownloadTask::removeConnection(BasePeerConnection* connection) {
  if (!connection || !connection->isAlive()) return;
  auto it = std::find(connections.begin(), connections.end(), connection);
  if (it == connections.end()) {
    // A connection that closes inside its own constructor is not listed yet.
    if (creatingConnection) {
      closedDuringCreation = true;
      scheduleDeletion(connection);
    }
    return;
  }
  connections.erase(it);
  totalActive -= 1;
  if (connection == wholeFileStream) {
    noteWholeFileEnded(connection);
    wholeFileStream = nullptr;
  }
  if (connection == unknownSizeStream) unknownSizeStream = nullptr;
  DownloadResource* source = connection->getResource();
  if (source) {
    if (source->activeConnections > 0) source->activeConnections -= 1;
    switch (source->type) {
      case RESOURCE_TYPE_TARN: tarnCount -= 1; break;
      case RESOURCE_TYPE_HTTP: httpCount -= 1; break;
      case RESOURCE_TYPE_MIRROR: mirrorCount -= 1; break;
      case RESOURCE_TYPE_OVEX: ovexCount -= 1; break;
      default: break;
    }
  }
  scheduleDeletion(connection);
}

void DownloadTask::scheduleDeletion(BasePeerConnection* connection) {
  // Never deleted inside its own callback: a later loop turn does it.
  timeval delay{0, 30};
  event_base_once(loopBase(), -1, EV_TIMEOUT, deleteConnectionCallback, connection, &delay);
}

void DownloadTask::onHttpSourceChecked(BasePeerConnection*, DownloadResource* source, bool ok) {
  if (!source) return;
  if (!ok) {
    source->rejected = true;
    return;
  }
  if (hasResource(source)) return;
  auto it = std::find(probeSources.begin(), probeSources.end(), source);
  if (it != probeSources.end()) probeSources.erase(it);
  resources.push_back(source);
  scheduleSources();
}

void DownloadTask::keepProbeConnection(BasePeerConnection* connection) {
  DownloadResource* source = connection ? connection->getResource() : nullptr;
  if (!source) return;
  source->state = 1;
  source->activeConnections += 1;
  source->attempts += 1;
}

void DownloadTask::onSourceRejected(DownloadResource* source) {
  if (!source) return;
  source->rejected = true;
  std::vector<BasePeerConnection*> open = connections;
  for (BasePeerConnection* connection : open)
    if (connection->isAlive() && connection->getResource() == source) connection->close();
}

void DownloadTask::keepToConnectionLimit(DownloadResource* source, BasePeerConnection* keep) {
  if (!source || source->connectionLimit <= 0) return;
  std::vector<BasePeerConnection*> open = connections;
  for (BasePeerConnection* connection : open) {
    if (source->activeConnections - 1 <= source->connectionLimit) return;  // keep is closing too
    if (connection != keep && connection->isAlive() && connection->getResource() == source &&
        connection->isConnecting())
      connection->close();
  }
}

void DownloadTask::wakeIdleConnections() {
  std::vector<BasePeerConnection*> open = connections;
  for (BasePeerConnection* connection : open)
    if (connection->isAlive()) connection->wakeIfIdle();
  if (schedulePassPending || stopped) return;
  // Not here: the caller is a connection inside its own callback.
  struct Pass {
    std::shared_ptr<std::atomic<bool>> lifeline;
    DownloadTask* task;
  };
  auto* pass = new Pass{lifeline, this};
  timeval now{0, 0};
  auto run = [](int, short, void* argument) {
    std::unique_ptr<Pass> record(static_cast<Pass*>(argument));
    if (!record->lifeline->load()) return;
    record->task->schedulePassPending = false;
    record->task->scheduleIfRunning(nullptr);
  };
  if (event_base_once(loopBase(), -1, EV_TIMEOUT, run, pass, &now) != 0) {
    delete pass;
    return;
  }
  schedulePassPending = true;
}

void DownloadTask::addResource(DownloadResource* source) { resources.push_back(source); }

bool DownloadTask::hasResource(const DownloadResource* r) const {
  for (const DownloadResource* listed : resources) {
    switch (r->type) {
      case RESOURCE_TYPE_BITTORRENT:
        if (listed->host == r->host && listed->port == r->port) return true;
        break;
      case RESOURCE_TYPE_TARN:
      case RESOURCE_TYPE_OVEX:
        if (listed->host == r->host && listed->port == r->port && listed->id == r->id) return true;
        break;
      case RESOURCE_TYPE_HTTP:
      case RESOURCE_TYPE_MIRROR:
        if (listed->url == r->url && listed->id == r->id) return true;
        break;
      default:
        return false;
    }
  }
  return false;
}

bool DownloadTask::hasUsableSource() const {
  int64_t now = unixSeconds();
  for (const DownloadResource* source : resources) {
    if (source->rejected) continue;
    if ((source->type == RESOURCE_TYPE_TARN || source->type == RESOURCE_TYPE_OVEX) && !hasPieceHashes()) continue;
    if (source->usable || now - source->disabledAt > 600) return true;
  }
  return false;
}

void DownloadTask::scheduleSources() {
  // A task waiting for its file opens nothing: nothing could take the bytes.
  if (state != TASK_STATE_RUNNING || stopped || wholeFileStream || unknownSizeStream || awaitingFile) return;
  while (schedulePass()) {
  }
}

bool DownloadTask::schedulePass() {
  int64_t nowSeconds = unixSeconds();
  if (resources.size() > 1) {
    // Shuffled in an order that holds for the second: a generator of the task's
    // own, so the process's rand() is left alone.
    std::minstd_rand shuffle(static_cast<std::minstd_rand::result_type>(nowSeconds));
    for (size_t i = 1; i < resources.size(); ++i) std::swap(resources[i], resources[shuffle() % (i + 1)]);
  }
  scheduleTicks += 1;
  std::vector<DownloadResource*> order = resources;
  bool untried = std::any_of(order.begin(), order.end(), [](DownloadResource* r) { return r->attempts == 0; });
  if (untried) {
    std::stable_sort(order.begin(), order.end(), fewerAttempts);
  } else if (!(scheduleTicks % 3 == 0 && scheduleTicks >= 300)) {
    std::stable_sort(order.begin(), order.end(), fewerActive);
  }
  int64_t nowMicros = now_us();
  bool created = false;
  // An HTTP connection is opened only for a run that nobody holds and no open
  // connection without a run could take: a file the open connections bring whole
  // gets no more (they would only ask for the same bytes again).
  int httpWaiting = httpConnectionsWithoutRun();
  auto httpRunFree = [&] { return bitfield && bitfield->freeHttpRuns(httpWaiting + 1) > httpWaiting; };
  for (DownloadResource* r : order) {
    bool skipLimitTest = false;
    BasePeerConnection* connection = nullptr;
    if (nowSeconds - r->disabledAt > 600) {
      r->usable = true;
      r->disabledAt = 0;
    }
    if (r->usable && !r->rejected) {
      switch (r->type) {
        case RESOURCE_TYPE_TARN:
          if (nowMicros - static_cast<int64_t>(r->refusedAt) <= 9999999 ||
              nowMicros - static_cast<int64_t>(r->noInterestAt) <= 9999999 || nowMicros < r->retryAt ||
              !hasPieceHashes()) {
            skipLimitTest = true;
          } else if (r->activeConnections <= 2 && tarnCount < tarnMax) {
            connection = createConnection([&](SourceConnectionFactory* f) { return f->createTarnConnection(this, r); });
            if (connection) tarnCount += 1;
          }
          break;
        case RESOURCE_TYPE_HTTP:
          if (nowMicros < r->retryAt) {
            // In trouble: not asked again before its wait is over.
          } else if (httpCount < httpMax && source_may_open_connection(r, nowMicros) && httpRunFree()) {
            connection = createConnection([&](SourceConnectionFactory* f) { return f->createHttpConnection(this, r, false); });
            if (connection) httpCount += 1;
          }
          break;
        case RESOURCE_TYPE_MIRROR:
          if (nowMicros < r->retryAt) {
            // In trouble: not asked again before its wait is over.
          } else if ((mirrorCount <= 19 || (nowSeconds - r->lastAttemptTime > r->mirrorInterval && mirrorCount <= 63)) &&
                     source_may_open_connection(r, nowMicros) && httpRunFree()) {
            r->lastAttemptTime = nowSeconds;
            connection = createConnection([&](SourceConnectionFactory* f) { return f->createHttpConnection(this, r, false); });
            if (connection) mirrorCount += 1;
          }
          break;
        case RESOURCE_TYPE_OVEX:
          if (nowMicros - static_cast<int64_t>(r->noInterestAt) <= 9999999 || nowSeconds - r->lastFailureTime <= 4 ||
              (r->fromService && nowSeconds - r->lastQueryTime <= 4) || !hasPieceHashes()) {
            skipLimitTest = true;
          } else if (r->activeConnections == 0 && ovexCount < ovexMax) {
            connection = createConnection([&](SourceConnectionFactory* f) { return f->createOvexConnection(this, r); });
            if (connection) ovexCount += 1;
          }
          break;
        default:
          break;
      }
    }
    if (connection) {
      if (connection->getPeerType() == RESOURCE_TYPE_HTTP && connection->getRequests().empty()) httpWaiting += 1;
      totalActive += 1;
      r->state = 1;
      r->activeConnections += 1;
      r->attempts += 1;
      connections.push_back(connection);
      created = true;
    }
    if (skipLimitTest) continue;
    if (totalActive >= totalMax) return false;
  }
  return created;
}

int DownloadTask::httpConnectionsWithoutRun() const {
  int count = 0;
  for (const BasePeerConnection* connection : connections)
    if (connection->getPeerType() == RESOURCE_TYPE_HTTP && connection->getRequests().empty()) count += 1;
  return count;
}

void DownloadTask::onProgressTimer() {
  int64_t now = now_us();
  int64_t elapsed = std::max<int64_t>(now - lastTick, 1);
  uint64_t downloadSample = (downloaded - lastDownloaded) * 1000000 / static_cast<uint64_t>(elapsed);
  lastDownloaded = downloaded;
  uint64_t uploadSample = (uploaded - reportedUploaded) * 1000000 / static_cast<uint64_t>(elapsed);
  speedSamples[samplesTaken % kSpeedSamples] = downloadSample;
  uploadSamples[samplesTaken % kSpeedSamples] = uploadSample;
  samplesTaken += 1;
  const size_t samples = std::min(samplesTaken, kSpeedSamples);
  uint64_t downloadSum = 0, uploadSum = 0;
  for (size_t i = 0; i < samples; ++i) {
    downloadSum += speedSamples[i];
    uploadSum += uploadSamples[i];
  }
  {
    StatusUpdate update(*this);
    speed = static_cast<int>(std::min<uint64_t>(downloadSum / samples, INT32_MAX));
    // Only what is in the file counts as done.
    reportedCompleted = bitfield ? static_cast<uint64_t>(bitfield->getWrittenBytes()) : streamedBytes;
  }
  uploadSpeed = static_cast<int>(std::min<uint64_t>(uploadSum / samples, INT32_MAX));
  reportedUploaded = uploaded;
  lastTick = now;
  if (!givenUpChecks.empty()) joinGivenUpChecks(false);
  if (now - lastHealthTime > 8 * kSecond) {
    computeHealth();
    lastHealthTime = now;
  }
  if (bitfield && bitfield->getRemaining() == 0 && state == TASK_STATE_RUNNING) onComplete();
  // The stop saves the state (a periodic save first would flush the whole file).
  if (state == TASK_STATE_COMPLETE || state == TASK_STATE_STOPPED) {
    stop();
    return;
  }
  if (now - lastSaveTime > 5 * kSecond) {
    // What the cache holds is written first, so that a crash loses at most the
    // pieces of the last few seconds, not a whole cache of them (a file not made
    // yet keeps them cached).
    if (cache && block_cache_block_count(cache) > 0 && fileReadyForWrites()) (void)block_cache_flush_file(cache);
    // A disk slower than the ticks gets one save at a time, not a growing queue.
    if (saveProgress->pending.load() == 0) (void)saveState();
    lastSaveTime = now;
  }
  if (progressTimer) armTimer(progressTimer, 1);
  scheduleSources();
  // Nothing left that could deliver: no connection open or being probed, no usable
  // source, and no resource query that could still name one, while pieces are still
  // missing (a finished file waiting for its check needs no source). A torrent's
  // file is fed by its parent's peers.
  // A task waiting for its file has not asked its sources yet.
  if (state == TASK_STATE_RUNNING && !parent && connections.empty() && !checkStarted && !awaitingFile &&
      (!bitfield || bitfield->getRemaining() > 0) && !hasUsableSource() && !resourceQueryPending())
    failTask(TASK_FAILURE_NO_SOURCE, "download %d: no source is left for %s", id, url.c_str());
}

void DownloadTask::recordFailure(int code, const char* format, va_list arguments) {
  int none = TASK_FAILURE_NONE;
  if (!failureCode.compare_exchange_strong(none, code)) return;
  char text[1024];
  vsnprintf(text, sizeof text, format, arguments);
  engine_log(text);
}

void DownloadTask::noteFailure(int code, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  recordFailure(code, format, arguments);
  va_end(arguments);
}

void DownloadTask::failTask(int code, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  recordFailure(code, format, arguments);
  va_end(arguments);
  setState(TASK_STATE_STOPPED);
  stop();
}

void DownloadTask::computeHealth() {
  int value = 0;
  std::vector<const PieceBitfield*> kept;
  for (BasePeerConnection* connection : connections) {
    int type = connection->getPeerType();
    if (type == RESOURCE_TYPE_HTTP) {
      value += 100;
    } else if (type == RESOURCE_TYPE_TARN || type == RESOURCE_TYPE_OVEX) {
      const PieceBitfield* pieces = connection->getPeerBitfield();
      if (!pieces || bitfield_completed_bytes(pieces) == 0) continue;
      if (bitfield_is_complete(pieces)) value += 100;
      else kept.push_back(pieces);
    }
  }
  if (!kept.empty()) {
    // The rarest piece's count and how many pieces share it, without a count per
    // piece: a piece the task has counts for every kept peer.
    int32_t n = kept.front()->bitCount;
    const PieceBitfield* own = bitfield ? bitfield->getBitfield() : nullptr;
    const int everyPeer = static_cast<int>(kept.size());
    int rarest = INT32_MAX;
    int64_t sharing = 0;
    for (int32_t i = 0; i < n; ++i) {
      int count = 0;
      if (own && bitfield_get(own, i) == 1) {
        count = everyPeer;
      } else {
        for (const PieceBitfield* pieces : kept) count += bitfield_get(pieces, i) == 1;
      }
      if (count < rarest) {
        rarest = count;
        sharing = 1;
      } else if (count == rarest) {
        ++sharing;
      }
    }
    if (n > 0) {
      value += rarest * 100;
      value += static_cast<int>((1.0 - static_cast<double>(sharing) / n) * 100.0);
    }
  }
  StatusUpdate update(*this);
  health = value;
}

void DownloadTask::onSpeedSortTimer() {
  int count = 0;
  uint64_t sum = 0;
  for (BasePeerConnection* connection : connections) {
    uint64_t down = connection->getSpeed().first;
    if (down != 0) {
      count += 1;
      sum += down;
    }
  }
  if (count < 9) return;
  uint64_t mean = sum / static_cast<uint64_t>(count);
  std::vector<BasePeerConnection*> slow;
  for (BasePeerConnection* connection : connections) {
    uint64_t down = connection->getDownloadSpeed();
    if (down >= 1 && down <= 51199 && down < mean) slow.push_back(connection);
  }
  std::sort(slow.begin(), slow.end(), [](BasePeerConnection* a, BasePeerConnection* b) {
    return a->getDownloadSpeed() < b->getDownloadSpeed();
  });
  if (slow.size() > 3) slow.resize(3);
  for (BasePeerConnection* connection : slow) connection->close();
}

void DownloadTask::stop() {
  if (stopped) return;
  started = false;
  int finalFlush = 0;
  if (cache) finalFlush = block_cache_flush_file(cache);
  dropPendingWrites();
  // A file made for the task and never taken goes, with its claim.
  claimAhead.reset();
  awaitingFile = false;
  // Complete only when every piece is on disk: a failed final flush or a block
  // still cached (or lost) leaves the task failed.
  bool allWritten = bitfield && bitfield_is_complete(bitfield->getWrittenBitfield());
  bool complete = state == TASK_STATE_COMPLETE && finalFlush == 0 && block_cache_block_count(cache) == 0 &&
                  (allWritten || totalLength == 0);
  struct stat finished {};
  bool finishedKnown = false;
  if (openedFile && fileStampKnown) {
    // The finished file carries the time it was finished (that of its last write,
    // when it was written since it was opened), an unfinished one the time it had
    // when opened; the state saved next records that time exactly.
    // A file whose last write was described where it was made needs no lease
    // (nor a descriptor opened again) to be described now.
    const bool described = complete && writtenInfoKnown && writtenInfo.st_ino == openedFile->inode() &&
                           writtenInfo.st_dev == openedFile->device();
    FileDescriptorPool::Lease lease;
    if (described) {
      finished = writtenInfo;
    } else {
      lease = FileDescriptorPool::instance().lease(openedFile);
    }
    if (described || (lease && complete && fstat(lease.descriptor(), &finished) == 0))
      finishedKnown = fileMadeAtOpen || finished.st_mtim.tv_sec != fileStamp.tv_sec ||
                      finished.st_mtim.tv_nsec != fileStamp.tv_nsec;
    if (!finishedKnown && !lease) lease = FileDescriptorPool::instance().lease(openedFile);
    const timespec times[2] = {{0, UTIME_OMIT}, complete ? timespec{0, UTIME_NOW} : fileStamp};
    if (lease && !finishedKnown) (void)futimens(lease.descriptor(), times);
  }
  if (state == TASK_STATE_COMPLETE && !complete)
    noteFailure(failureOfWriteError(lastWriteError), "download %d: the last pieces of %s could not be written: %s", id,
                filePath.c_str(), strerror(lastWriteError));
  (void)saveState(finishedKnown ? &finished : nullptr);
  {
    StatusUpdate update(*this);
    stopped = true;
    if (bitfield) reportedCompleted = static_cast<uint64_t>(bitfield->getWrittenBytes());
  }
  stopFlag = true;
  if (checkThread.joinable()) checkThread.join();
  joinGivenUpChecks(true);
  std::vector<BasePeerConnection*> open = connections;
  for (BasePeerConnection* connection : open)
    if (connection->isAlive()) connection->close();
  if (onFinished) onFinished(parent, this);
  if (progressTimer) {
    event_free(progressTimer);
    progressTimer = nullptr;
  }
  if (speedSortTimer) {
    event_free(speedSortTimer);
    speedSortTimer = nullptr;
  }
  // A finished file's descriptor goes back at once; reads for peers open it again.
  if (openedFile) FileDescriptorPool::instance().release(openedFile);
  cancelResourceQuery();
  if (!complete) setState(TASK_STATE_STOPPED);
  if (complete) startHashUpload();
  if (cache) {
    block_cache_discard(cache);
    block_cache_free(cache);
    cache = nullptr;
  }
  pieceHashes.clear();
  if (hashBitfield) {
    bitfield_free(hashBitfield);
    hashBitfield = nullptr;
  }
  StatusUpdate update(*this);
  ended = true;
}

int DownloadTask::getStatus(TaskStatus* status) {
  status->id = id;
  status->totalLength = totalLength;
  status->completedLength = reportedCompleted;
  status->speed = speed;
  status->state = state;
  status->health = health;
  if (stopped && state == TASK_STATE_COMPLETE) status->completedLength = totalLength;
  if (state != TASK_STATE_COMPLETE && totalLength > 0 && status->completedLength >= totalLength)
    status->completedLength = totalLength - 1;
  return 0;
}

int DownloadTask::markPieceDone(int piece) {
  if (!bitfield) return 0;
  int newlyDone = bitfield->markPieceDone(piece);
  // The last piece: the progress step that finishes the task runs on the next loop
  // turn instead of up to a second later.
  if (newlyDone == 1 && bitfield->getRemaining() == 0 && progressTimer) armTimer(progressTimer, 0);
  return newlyDone;
}

void DownloadTask::releaseRequest(const int& piece) {
  if (bitfield) bitfield->releaseRequest(piece);
}

}  // namespace nimbrel
