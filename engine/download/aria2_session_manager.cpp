/*
 * Runs a libaria2 session on one thread and lets other threads steer it through a command queue
 * and a map of snapshots. A caller's add, remove or pause checks or changes the map under
 * stateMutex, then queues a command and wakes the session thread, which takes the queue and calls
 * the library with the mutex free. After a pass of the library's event loop, recorded events are
 * handled first and snapshots refreshed second; status calls read those copies. The session,
 * tracked and pendingEvents belong to the session thread and need no lock. Ending takes a raised
 * flag, a wake-up and a join.
 */
#include "engine/download/aria2_session_manager.h"

#include <aria2/aria2.h>

#include <chrono>
#include <new>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "engine/common/engine_config.h"
#include "engine/common/engine_log.h"
#include "engine/download/aria2_library.h"
#include "engine/download/aria2_status.h"
#include "platform/process.h"

namespace nimbrel {

// refreshSnapshots stores the library's status as a plain int and finalStatus compares it with the
// ARIA2_ values, so a difference in numbering has to stop the build.
static_assert(int{ARIA2_ACTIVE} == int{aria2::DOWNLOAD_ACTIVE} && int{ARIA2_WAITING} == int{aria2::DOWNLOAD_WAITING} &&
                  int{ARIA2_PAUSED} == int{aria2::DOWNLOAD_PAUSED} &&
                  int{ARIA2_COMPLETE} == int{aria2::DOWNLOAD_COMPLETE} &&
                  int{ARIA2_ERROR} == int{aria2::DOWNLOAD_ERROR} && int{ARIA2_REMOVED} == int{aria2::DOWNLOAD_REMOVED},
              "Aria2DownloadStatus follows the library's DownloadStatus");
// Also fails if the library's id type had another width, because gids pass between the two without
// conversion.
static_assert(Aria2SessionManager::kNoGid == ~aria2::A2Gid{0}, "gids are the library's 64-bit ids");

namespace {

// Lets the exit handler and requestShutdownIfBuilt find the bridge without calling getInstance,
// which would build one.
std::atomic<Aria2SessionManager*> processBridge{nullptr};
std::atomic<Aria2SessionManager::StateChangedHook> stateChangedHook{nullptr};
// The library allows one session per process at a time.
std::atomic<bool> sessionInUse{false};
// How long the end of a session may take to let the library close its connections
// and save the state of unfinished downloads.
constexpr auto kShutdownPassLimit = std::chrono::seconds(5);

// The library keeps global state that its deinitialisation does not restore for a
// later session, so it is initialised once per process and never deinitialised.
void initLibraryOnce(const Aria2Library& library) {
  // A call_once rather than a check in the constructor, since several bridges may be built one
  // after another in a process and each runs this on its own thread.
  static std::once_flag once;
  std::call_once(once, [&] { library.libraryInit(); });
}

// The loaded library, for the session thread once its session exists.
const Aria2Library& api() { return *aria2_library(); }

// Sixteen hex digits padded with zeros, plus the terminator, fill the 17 bytes: 255 becomes
// "00000000000000ff". The library's gid option wants this full length.
std::string gidText(uint64_t gid) {
  char text[17];
  snprintf(text, sizeof text, "%016" PRIx64, gid);
  return text;
}

bool finalStatus(int status) {
  return status == ARIA2_COMPLETE || status == ARIA2_ERROR || status == ARIA2_REMOVED;
}

}  // namespace

// The library's download event callback; runs on the session thread inside a pass.
struct Aria2SessionCallbacks {
  // Only records the event. Acting on it waits for handleEvents, once the library's run call has
  // returned, so the library is not re-entered from its own callback.
  static int onEvent(aria2::Session*, aria2::DownloadEvent event, aria2::A2Gid gid, void* manager) {
    static_cast<Aria2SessionManager*>(manager)->pendingEvents.emplace_back(gid, static_cast<int>(event));
    return 0;
  }
};

Aria2SessionManager* Aria2SessionManager::getInstance() {
  // Never deleted: engine threads may still reach it while the process ends. At
  // exit its session ends and the thread is joined, before the libraries it uses
  // are torn down.
  static Aria2SessionManager* bridge = [] {
    // Loaded before the exit handler is registered: handlers run in the reverse
    // order of their registration, so the session ends before the library's own
    // clean-up at exit.
    (void)aria2_library();
    auto* built = new Aria2SessionManager();
    // Stored before the handler is registered, because the handler dereferences this pointer
    // without a null check.
    processBridge.store(built);
    atexit([] { processBridge.load()->shutdown(); });
    return built;
  }();
  return bridge;
}

void Aria2SessionManager::setStateChangedHook(StateChangedHook hook) { stateChangedHook.store(hook); }

void Aria2SessionManager::requestShutdownIfBuilt() {
  if (Aria2SessionManager* bridge = processBridge.load()) bridge->requestShutdown();
}

Aria2SessionManager::Aria2SessionManager() : gidSource(std::random_device{}()) {
  Aria2Options options = aria2SessionOptions(EngineConfig::getInstance()->extraCaFile);
  // Started in the body, not in the initialiser list: sessionThread is declared before the mutex,
  // queue and map that runSession uses, and these must exist first. The options are captured by
  // value because the local ends with the constructor.
  sessionThread = std::thread([this, options] { runSession(options); });
}

Aria2SessionManager::~Aria2SessionManager() { shutdown(); }

bool Aria2SessionManager::requestShutdown() {
  bool before = shutdownRequested.exchange(true);
  // Without this lock the notification could fall between the waiter's test of the flag and its
  // sleep, and be lost. Holding the mutex means the waiter has either yet to test the flag or is
  // already asleep.
  std::lock_guard<std::mutex> lock(stateMutex);  // the session thread may be about to wait
  commandQueued.notify_all();
  return before;
}

void Aria2SessionManager::shutdown() {
  requestShutdown();
  std::lock_guard<std::mutex> lock(joinMutex);
  // After the first join the thread is no longer joinable, so repeated calls, such as an explicit
  // shutdown followed by the destructor, return at once. A thread cannot join itself, hence the id
  // test.
  if (sessionThread.joinable() && sessionThread.get_id() != std::this_thread::get_id()) sessionThread.join();
}

uint64_t Aria2SessionManager::newGid() {
  for (;;) {
    uint64_t gid = gidSource();
    // Uniqueness is checked against downloads, so the caller must insert the gid before releasing
    // stateMutex, as addDownload does.
    if (gid != 0 && gid != kNoGid && downloads.count(gid) == 0) return gid;
  }
}

uint64_t Aria2SessionManager::addDownload(const std::vector<std::string>& uris, const std::string& dir,
                                          const std::string& name,
                                          const std::map<std::string, std::string>& headers,
                                          const std::map<std::string, std::string>& options, int connections) {
  if (uris.empty()) return kNoGid;
  // One refused URI refuses the whole download, before anything is queued.
  for (const auto& uri : uris)
    if (!aria2UriAllowed(uri)) return kNoGid;
  // This call only counts for the log line; aria2DownloadOptions applies the same filter again
  // when it builds the value that is sent.
  int dropped = 0;
  (void)aria2HeaderValue(headers, &dropped);
  if (dropped > 0) engine_logf("aria2: %d request header(s) left out: not sendable as one header line", dropped);
  Command command;
  command.kind = Command::ADD;
  command.uris = uris;
  command.options = aria2DownloadOptions(dir, name, headers, options, connections);
  std::lock_guard<std::mutex> lock(stateMutex);
  // Tested under the mutex because failUnfinishedDownloads sets sessionFailed under it too. An add
  // is therefore either refused here or already in the map when that function marks the downloads
  // as failed; none is left reading as running.
  if (!available()) return kNoGid;
  command.gid = newGid();
  // Entered before the command runs, so getStatus knows the gid at once and reports it as running
  // with unknown length.
  downloads[command.gid] = Aria2DownloadSnapshot{};
  uint64_t gid = command.gid;
  queue(std::move(command));
  return gid;
}

void Aria2SessionManager::queue(Command command) {
  commands.push_back(std::move(command));
  commandQueued.notify_all();
}

int Aria2SessionManager::removeDownload(uint64_t gid) {
  std::lock_guard<std::mutex> lock(stateMutex);
  if (shutdownRequested.load()) return -1;
  // The erase is the left operand and so happens even when the session has failed; in that case
  // only the removal command is skipped. After a shutdown request the line above returns first and
  // the entry stays.
  if (downloads.erase(gid) == 0 || sessionFailed.load()) return -1;
  queue(Command{Command::REMOVE, gid, {}, {}});
  return 0;
}

int Aria2SessionManager::pauseDownload(uint64_t gid) {
  std::lock_guard<std::mutex> lock(stateMutex);
  if (!available() || downloads.count(gid) == 0) return -1;
  // The gid may still be waiting for its add. Commands run in queue order, so the library has been
  // given the download by the time this pause is looked at.
  queue(Command{Command::PAUSE, gid, {}, {}});
  return 0;
}

int Aria2SessionManager::getStatus(uint64_t gid, TaskStatus* status) {
  std::lock_guard<std::mutex> lock(stateMutex);
  if (shutdownRequested.load()) return -1;
  auto found = downloads.find(gid);
  if (found == downloads.end()) return -1;
  const Aria2DownloadSnapshot& download = found->second;
  status->totalLength = download.totalLength;
  status->completedLength = download.completedLength;
  status->speed = download.speed;
  // failed outranks state: refreshSnapshots overwrites state but does not touch failed.
  status->state = download.failed ? TASK_STATE_STOPPED : download.state;
  // All bytes can be in while the library does not yet report completion: 1000 of 1000 then reads
  // as 999, so equal lengths appear only with the complete state. A total of 0 is excluded, as
  // subtracting 1 would wrap the unsigned value.
  if (status->state != TASK_STATE_COMPLETE && status->totalLength > 0 &&
      status->completedLength >= status->totalLength)
    status->completedLength = status->totalLength - 1;
  return 0;
}

DownloadRanges Aria2SessionManager::getDownloadedRanges(uint64_t gid) {
  std::string bitfield;
  int pieceCount;
  uint64_t pieceLength;
  uint64_t totalLength;
  {
    // The fields are copied together so they belong to the same refresh; the bitfield is decoded
    // after the lock is released, which keeps the hold short for large files.
    std::lock_guard<std::mutex> lock(stateMutex);
    if (shutdownRequested.load()) return {};
    auto found = downloads.find(gid);
    if (found == downloads.end()) return {};
    bitfield = found->second.bitfield;
    pieceCount = found->second.pieceCount;
    pieceLength = found->second.pieceLength;
    totalLength = found->second.totalLength;
  }
  return rangesFromAria2Bitfield(bitfield, pieceCount, pieceLength, totalLength);
}

int Aria2SessionManager::getSnapshot(uint64_t gid, Aria2DownloadSnapshot* out) {
  std::lock_guard<std::mutex> lock(stateMutex);
  // A failed session does not block this read, so its downloads can still be inspected as failed.
  // On -1 out is left unchanged.
  if (shutdownRequested.load()) return -1;
  auto found = downloads.find(gid);
  if (found == downloads.end()) return -1;
  *out = found->second;
  return 0;
}

void Aria2SessionManager::noteLibraryLimits(const char* where) {
  // The exchange lets just the first caller log, whether an add or a streaming switch got here
  // first.
  if (!libraryLimitsUsed.exchange(true))
    engine_logf("aria2: the library refused the %s; using its limits (%d connections per server, "
                "splits of at least 1M)",
                where, kAria2LibraryMaxConnectionsPerServer);
}

void Aria2SessionManager::failUnfinishedDownloads() {
  std::lock_guard<std::mutex> lock(stateMutex);
  // Set inside the lock, together with the sweep below, so that no add can slip in between the
  // two. Queued commands are dropped because the session thread will run no more of them;
  // completed downloads keep their state.
  sessionFailed.store(true);
  commands.clear();
  for (auto& entry : downloads) {
    if (entry.second.state == TASK_STATE_COMPLETE) continue;
    entry.second.failed = true;
    entry.second.state = TASK_STATE_STOPPED;
  }
}

// ---- Session thread ------------------------------------------------------------

void Aria2SessionManager::runSession(const Aria2Options& options) {
  platform_socket_startup();  // the library writes to sockets that peers may close
  const Aria2Library* library = aria2_library();
  if (library) initLibraryOnce(*library);
  // The exchange claims the process's single session slot. When it was already taken, claimed is
  // false and the failure path below must leave the flag alone, as it belongs to another bridge.
  bool claimed = !sessionInUse.exchange(true);
  if (claimed && library && !shutdownRequested.load()) {
    // The config object is set up in raw storage by a function of the loaded library instead of by
    // a constructor call here; launder yields a usable pointer to the object now living in those
    // bytes.
    alignas(aria2::SessionConfig) unsigned char storage[sizeof(aria2::SessionConfig)];
    library->initSessionConfig(reinterpret_cast<aria2::SessionConfig*>(storage));
    aria2::SessionConfig& config = *std::launder(reinterpret_cast<aria2::SessionConfig*>(storage));
    // Without this, run would report the end of the session as soon as no download is left, and
    // the loop below takes any result other than 1 as a stop.
    config.keepRunning = true;
    // The library must not touch process-wide signal handling: it would ignore
    // SIGCHLD, and child processes of the application would lose their exit status.
    config.useSignalHandler = false;
    config.downloadEventCallback = &Aria2SessionCallbacks::onEvent;
    config.userData = this;
    session = library->sessionNew(options, config);
  }
  // Reached with no session for four reasons: no library, the slot taken, shutdown already
  // requested, or sessionNew failing. All end alike, but a requested shutdown is not logged.
  if (!session) {
    if (claimed) sessionInUse.store(false);
    if (!shutdownRequested.load()) engine_log("aria2: no session could be created");
    failUnfinishedDownloads();
    // Raised after sessionFailed, so that a thread seeing ready finds the failure as well and
    // isRunning does not briefly answer true.
    ready.store(true);
    return;
  }
  ready.store(true);
  while (!shutdownRequested.load()) {
    runCommands();
    if (idle()) {
      // Nothing for the library to do: wait for a command here, where it wakes us
      // at once, rather than in a pass, which would sleep for up to a second.
      std::unique_lock<std::mutex> lock(stateMutex);
      // The condition is tested before the first sleep, so a command queued since runCommands
      // emptied the queue is picked up although its notification came too early.
      commandQueued.wait(lock, [this] { return shutdownRequested.load() || !commands.empty(); });
      continue;
    }
    int result = api().run(session, aria2::RUN_ONCE);
    // Events go first because a reported pause is answered there, with new options and a resume;
    // the snapshots then show the state after the switch.
    handleEvents();
    refreshSnapshots();
    if (result != 1) {
      engine_logf("aria2: the session stopped running (%d)", result);
      failUnfinishedDownloads();
      break;
    }
  }
  // The library closes its connections and saves the control files of unfinished
  // downloads, so that a later add of the same file resumes.
  api().shutdown(session, true);
  // The clock is read after a pass, so at least one pass runs, and the loop may overrun the limit
  // by the length of the last one.
  auto deadline = std::chrono::steady_clock::now() + kShutdownPassLimit;
  while (api().run(session, aria2::RUN_ONCE) == 1 && std::chrono::steady_clock::now() < deadline) {
  }
  api().sessionFinal(session);
  session = nullptr;
  // Released only after sessionFinal, so another bridge cannot open its session while this one
  // still exists.
  sessionInUse.store(false);
}

bool Aria2SessionManager::idle() {
  // An event recorded while commands ran is handled only after a pass, so going to sleep now would
  // leave it unanswered until the next command.
  if (!pendingEvents.empty()) return false;
  aria2::GlobalStat stat = api().getGlobalStat(session);
  return stat.numActive == 0 && stat.numWaiting == 0;
}

void Aria2SessionManager::runCommands() {
  // Swapping the queue out keeps the lock away from the library calls below, which may be slow.
  // Commands that arrive meanwhile wait for the next turn of the loop.
  std::deque<Command> queued;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    queued.swap(commands);
  }
  for (Command& command : queued) {
    switch (command.kind) {
      case Command::ADD:
        runAdd(command);
        break;
      case Command::REMOVE:
        // Untracked first, so handleEvents ignores whatever the library still reports about this
        // gid and refreshSnapshots stops asking for it.
        tracked.erase(command.gid);
        (void)api().removeDownload(session, command.gid, true);
        break;
      case Command::PAUSE:
        pauseForStreaming(command.gid);
        break;
    }
  }
}

void Aria2SessionManager::runAdd(Command& command) {
  Aria2Options options = std::move(command.options);
  options.emplace_back("gid", gidText(command.gid));
  if (clampFirst) clampToLibraryLimits(&options);
  aria2::A2Gid gid = 0;
  int result = api().addUri(session, &gid, command.uris, options, -1);
  // The requested values are tried as they are first, and a second try is made only if clamping
  // changed something. A request for 32 connections that is refused is repeated with 16; if that
  // works, clampFirst spares later adds the refused attempt. A refusal for some other reason, with
  // values already in range, is final.
  if (result < 0 && !clampFirst && clampToLibraryLimits(&options)) {
    result = api().addUri(session, &gid, command.uris, options, -1);
    if (result >= 0) {
      clampFirst = true;
      noteLibraryLimits("download options");
    }
  }
  // The caller already holds command.gid, so a download under any other gid could not be reached
  // again. It is taken back out and reported as failed.
  if (result >= 0 && gid != command.gid) {
    (void)api().removeDownload(session, gid, true);
    result = -1;
  }
  Aria2DownloadSnapshot fresh;
  if (result >= 0) {
    tracked[gid] = Tracked{};
    if (aria2::DownloadHandle* handle = api().getDownloadHandle(session, gid)) {
      // Read back from the library rather than from the list sent, so the snapshot shows the
      // values in force, including after clamping or a repeated key.
      fresh.pieceSelector = handle->getOption("stream-piece-selector");
      fresh.minSplitSize = handle->getOption("min-split-size");
      api().deleteDownloadHandle(handle);
    }
  } else {
    engine_logf("aria2: the library refused the download of %s", command.uris.front().c_str());
  }
  // Taken only now, after the library calls. The entry must be looked up here because
  // removeDownload may have erased it in the meantime.
  std::lock_guard<std::mutex> lock(stateMutex);
  auto found = downloads.find(command.gid);
  if (found == downloads.end()) return;  // removed meanwhile; its removal is queued behind
  if (result < 0) {
    found->second.failed = true;
    found->second.state = TASK_STATE_STOPPED;
    return;
  }
  found->second.added = true;
  found->second.pieceSelector = fresh.pieceSelector;
  found->second.minSplitSize = fresh.minSplitSize;
}

void Aria2SessionManager::pauseForStreaming(uint64_t gid) {
  aria2::DownloadHandle* handle = api().getDownloadHandle(session, gid);
  if (!handle) return;
  // A download that is already complete, failed or removed matches neither branch below, so a late
  // pause changes nothing.
  aria2::DownloadStatus status = handle->getStatus();
  api().deleteDownloadHandle(handle);
  if (status == aria2::DOWNLOAD_ACTIVE) {
    // The library reports the pause once the download has stopped; the switch
    // happens then.
    (void)api().pauseDownload(session, gid, true);
  } else if (status == aria2::DOWNLOAD_WAITING || status == aria2::DOWNLOAD_PAUSED) {
    // Not started yet: pausing it would report nothing and leave it paused for
    // good. Its options are changed where it waits instead.
    switchPausedDownload(gid);
  }
}

void Aria2SessionManager::switchPausedDownload(uint64_t gid) {
  aria2::DownloadHandle* handle = api().getDownloadHandle(session, gid);
  if (!handle) return;
  // Built as a separate list while the handle is still valid, since the handle is released before
  // the options are changed.
  Aria2Options options = aria2StreamingOptions(handle->getOptions());
  api().deleteDownloadHandle(handle);
  // A split size of 131072 is rewritten to "25K", or 25600 bytes, under the library's minimum of 1
  // MiB; if refused, it goes out again as "1M". The resume that follows does not depend on the
  // outcome: with both tries refused the download still continues, with its old options, instead
  // of staying paused.
  if (api().changeOption(session, gid, options) < 0 && clampToLibraryLimits(&options) &&
      api().changeOption(session, gid, options) >= 0)
    noteLibraryLimits("streaming split size");
  (void)api().unpauseDownload(session, gid);
  std::string selector;
  std::string splitSize;
  if ((handle = api().getDownloadHandle(session, gid))) {
    selector = handle->getOption("stream-piece-selector");
    splitSize = handle->getOption("min-split-size");
    api().deleteDownloadHandle(handle);
  }
  std::lock_guard<std::mutex> lock(stateMutex);
  auto found = downloads.find(gid);
  if (found == downloads.end()) return;
  found->second.pieceSelector = selector;
  found->second.minSplitSize = splitSize;
  // Counts answered pauses, not accepted options: it also rises when the library refused the new
  // values.
  found->second.streamingSwitches++;
}

void Aria2SessionManager::handleEvents() {
  std::vector<std::pair<uint64_t, int>> events;
  // Library calls made while handling an event, such as the resume, may record further events.
  // They land in the emptied member and not in the vector being walked, whose iterators would
  // otherwise be invalidated.
  events.swap(pendingEvents);
  for (const auto& event : events) {
    // Skips downloads whose removal has already run.
    if (tracked.count(event.first) == 0) continue;
    switch (event.second) {
      // Any pause reported for a tracked download is taken as the answer to pauseForStreaming. A
      // pause added for another purpose would be switched to in-order fetching and resumed here as
      // well.
      case aria2::EVENT_ON_DOWNLOAD_PAUSE:
        switchPausedDownload(event.first);
        break;
      case aria2::EVENT_ON_DOWNLOAD_COMPLETE:
      case aria2::EVENT_ON_DOWNLOAD_ERROR: {
        aria2::DownloadHandle* handle = api().getDownloadHandle(session, event.first);
        if (!handle) break;
        std::string where;
        // The library numbers files from 1. The log names the file's path, or its first URI while
        // no path is known.
        if (handle->getNumFiles() > 0) {
          aria2::FileData file = handle->getFile(1);
          where = !file.path.empty() ? file.path : file.uris.empty() ? std::string() : file.uris.front().uri;
        }
        engine_logf("aria2: download %s %s: %s (error code %d)", gidText(event.first).c_str(),
                    event.second == aria2::EVENT_ON_DOWNLOAD_COMPLETE ? "complete" : "failed", where.c_str(),
                    handle->getErrorCode());
        // Released last, because the log line above still reads the error code through the handle.
        api().deleteDownloadHandle(handle);
        break;
      }
      default:
        break;
    }
  }
}

// Works in two phases: it first collects values from the library without the lock, then copies
// them into downloads under it, so readers are not held up by library calls.
void Aria2SessionManager::refreshSnapshots() {
  struct Fresh {
    uint64_t gid;
    Aria2DownloadSnapshot values;
  };
  std::vector<Fresh> fresh;
  for (auto& entry : tracked) {
    if (entry.second.finished) continue;
    aria2::DownloadHandle* handle = api().getDownloadHandle(session, entry.first);
    if (!handle) {
      entry.second.finished = true;  // the library has forgotten it: keep what was seen last
      continue;
    }
    Fresh update{entry.first, {}};
    Aria2DownloadSnapshot& values = update.values;
    values.aria2Status = handle->getStatus();
    values.state = taskStateOfAria2Status(values.aria2Status);
    int64_t total = handle->getTotalLength();
    int64_t completed = handle->getCompletedLength();
    // Negative lengths become 0 before the cast, which would otherwise turn them into enormous
    // unsigned values.
    values.totalLength = total > 0 ? static_cast<uint64_t>(total) : 0;
    values.completedLength = completed > 0 ? static_cast<uint64_t>(completed) : 0;
    values.speed = handle->getDownloadSpeed();
    values.errorCode = handle->getErrorCode();
    values.bitfield = handle->getBitfield();
    values.pieceCount = handle->getNumPieces();
    values.pieceLength = handle->getPieceLength();
    // The path is asked for until it is first found, with the size known, and then kept in
    // tracked, so later passes skip the file query.
    if (entry.second.filePath.empty() && handle->getNumFiles() > 0 && total > 0)
      entry.second.filePath = handle->getFile(1).path;
    values.filePath = entry.second.filePath;
    api().deleteDownloadHandle(handle);
    // The update is still pushed below, so the final state reaches the snapshot once; from the
    // next pass on the download is skipped.
    if (finalStatus(values.aria2Status)) entry.second.finished = true;
    fresh.push_back(std::move(update));
  }
  if (fresh.empty()) return;
  bool stateChanged = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    for (Fresh& update : fresh) {
      auto found = downloads.find(update.gid);
      if (found == downloads.end()) continue;  // removed by its task meanwhile
      // Copied field by field because a whole assignment would reset added, failed, pieceSelector,
      // minSplitSize and streamingSwitches, which runAdd and the streaming switch fill in and this
      // pass does not read.
      Aria2DownloadSnapshot& download = found->second;
      stateChanged = stateChanged || download.state != update.values.state;
      download.aria2Status = update.values.aria2Status;
      download.state = update.values.state;
      download.totalLength = update.values.totalLength;
      download.completedLength = update.values.completedLength;
      download.speed = update.values.speed;
      download.errorCode = update.values.errorCode;
      download.bitfield.swap(update.values.bitfield);
      download.pieceCount = update.values.pieceCount;
      download.pieceLength = update.values.pieceLength;
      download.filePath.swap(update.values.filePath);
    }
  }
  // Called after the block above has released stateMutex, so the hook may call getStatus and the
  // like without deadlock. Several changes in one pass give one call.
  if (StateChangedHook hook = stateChangedHook.load(); hook && stateChanged) hook();
}

}  // namespace nimbrel
