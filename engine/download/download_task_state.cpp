// The saved piece state of DownloadTask: what it belongs to, whether it may be
// trusted when a download resumes, and how it is saved so that it never claims a
// byte that is not safely in the file.
//
// The state names the file it describes by its identity (device, inode number and
// birth time): only that file is the download's. The file's modification time
// tells whether anything else changed the file since its state was saved. A state
// saved while the download still writes says how long the download may go on
// writing (a lease, renewed by every save), so that a download that dies between
// two saves resumes; the state saved when it stops gives the file its opening time
// back (the stamp) and records it exactly. Where the file system numbers its files
// anew at each mount (FAT, exFAT), the same size and a modification time of the
// download's own are what tells the file; where it keeps no birth times, the same
// device and inode number with them.
#include <event2/event.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <new>

#include "engine/common/engine_config.h"
#include "engine/common/engine_log.h"
#include "engine/common/file_utils.h"
#include "engine/common/piece_bitfield.h"
#include "engine/common/state_tables.h"
#include "engine/download/download_bitfield.h"
#include "engine/download/base_peer_connection.h"
#include "engine/download/download_local_server.h"
#include "engine/download/download_resource.h"
#include "engine/download/download_task.h"
#include "engine/download/engine_manager.h"
#include "engine/download/state_writer.h"

namespace nimbrel {
namespace {

int64_t nanoseconds(const timespec& time) { return int64_t{time.tv_sec} * 1000000000 + time.tv_nsec; }

// How long after a save the download may still write its file, for that state to
// hold after a crash: a few save intervals and a slow flush. Seconds.
constexpr int64_t kWriteLeaseSeconds = 60;

// How long the flush of a finished file waits before it starts (see StateSave::setDelay).
constexpr std::chrono::milliseconds kFinishedFlushDelay{250};

int64_t wallClockNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now);
}

}  // namespace

void DownloadTask::setFileSync(FileSync sync) { StateWriter::setFileSync(sync); }

void DownloadTask::loadState() {
  if (totalLength == 0 || bitfield) return;
  // The size comes from a server or a link: it is checked before anything is built
  // for it.
  if (totalLength > static_cast<uint64_t>(INT64_MAX) / 2) {
    failTask(TASK_FAILURE_NO_MEMORY, "download %d: no piece state for %" PRIu64 " bytes", id, totalLength);
    return;
  }
  std::string why;
  bool tooLarge = false;
  if (!spaceChecked && !file_system_can_hold(filePath, totalLength, &why, &tooLarge)) {
    failTask(tooLarge ? TASK_FAILURE_FILE_TOO_LARGE : TASK_FAILURE_DISK_FULL,
             "download %d: a file of %" PRIu64 " bytes cannot be stored at %s: %s", id, totalLength,
             filePath.c_str(), why.c_str());
    return;
  }
  int64_t covered = static_cast<int64_t>(totalLength) + firstOffset;
  int64_t bitCount = (covered + kPieceLength - 1) / kPieceLength;
  PieceBitfield* completed =
      bitCount <= INT32_MAX ? bitfield_create(static_cast<int32_t>(bitCount), kPieceLength, covered) : nullptr;
  if (!completed) {
    failTask(TASK_FAILURE_NO_MEMORY, "download %d: no piece state for %" PRIu64 " bytes", id, totalLength);
    return;
  }
  completed->firstOffset = firstOffset;
  // In a folder its parent has just made nothing can be resumed or in the way.
  bool resumed = !folderEmpty && applySavedState(completed);
  if (!resumed && !folderEmpty && pathHeldByOther()) {
    bitfield_free(completed);
    refusePath(true);
    return;
  }
  freshFile = !resumed;
  const std::string& database = EngineConfig::getInstance()->getDatabasePath();
  // Hashes kept under this path describe other content.
  if (!resumed && pieceHashes.empty() && !database.empty())
    forgetPieceHashes(database);
  setSourceLimits();
  try {
    bitfield = std::make_unique<DownloadBitfield>(completed, fileIndex, fileStart, id, onPieceDone, parent);
    bitfield->initPieceStates();
  } catch (const std::bad_alloc&) {
    bitfield.reset();
    failTask(TASK_FAILURE_NO_MEMORY, "download %d: no memory for the pieces of %" PRIu64 " bytes", id, totalLength);
    return;
  }
  {
    uint64_t onDisk = static_cast<uint64_t>(bitfield->getWrittenBytes());
    StatusUpdate update(*this);
    downloaded = onDisk;
    lastDownloaded = onDisk;
    reportedCompleted = onDisk;
  }
  if (!pieceHashes.empty() && !hashBitfield)
    hashBitfield = bitfield_create(hashCount, hashPieceLength, static_cast<int64_t>(hashCount) * hashPieceLength);
}

namespace {

// Whether the file's time is one the download gave it: the time saved, or one
// within the lease of a state saved while the download still wrote.
bool writtenByTheDownload(const SavedPieceState& saved, const FileFacts& facts) {
  return facts.modified == saved.fileModified ||
         (saved.writtenUntil >= 0 && facts.modified >= saved.fileModified && facts.modified <= saved.writtenUntil);
}

// Whether the saved state names the file found at its path.
bool stateNamesFile(const SavedPieceState& saved, const FileFacts& facts) {
  if (!alone_at_its_path(facts)) return false;
  const FileKey recorded = saved.file();
  if (names_same_file(recorded, facts)) return true;
  const bool asLeft =
      saved.fileModified > 0 && saved.fileSize == facts.size && writtenByTheDownload(saved, facts);
  if (facts.renumbered) return asLeft;
  // A file system without birth times: the same device and inode, and the file as
  // the download left it. A row of an older build (no device) names nothing.
  return recorded.known() && recorded.birth < 0 && facts.identity.birth < 0 &&
         recorded.device == facts.identity.device && recorded.inode == facts.identity.inode && asLeft;
}

}  // namespace

bool DownloadTask::applySavedState(PieceBitfield* completed) {
  const std::string& database = EngineConfig::getInstance()->getDatabasePath();
  FileFacts facts;
  if (database.empty() || !describe_path(filePath, &facts)) return false;
  SavedPieceState saved;
  if (db_load_piece_state(&saved, filePath, database) != 1) return false;
  const bool untouched = writtenByTheDownload(saved, facts);
  // The state names the file this download made, for the same link: no note of it
  // is needed.
  const bool named = !saved.url.empty() && saved.url == url && stateNamesFile(saved, facts);
  if (named) {
    fileIsOurs = true;
    ownFile = facts.identity;
  }
  if (access(filePath.c_str(), W_OK) != 0) return false;
  const char* foreign = nullptr;
  if (saved.url.empty() || saved.totalLength < 0)
    foreign = "it does not say which download it belongs to";
  else if (saved.url != url)
    foreign = "it belongs to a download of another link";
  else if (static_cast<uint64_t>(saved.totalLength) != totalLength)
    foreign = "it belongs to a download of another size";
  else if (saved.bits.size() != static_cast<size_t>(completed->byteLength) || saved.firstOffset != firstOffset)
    foreign = "its pieces do not fit this download";
  else if (!validator.empty() && !saved.validator.empty() && saved.validator != validator)
    foreign = "the server's file has changed since";
  if (!foreign && !named) foreign = "the file there is not the one it saved";
  if (foreign) {
    engine_logf("download %d: the saved state of %s is not used: %s", id, filePath.c_str(), foreign);
    return false;
  }
  if (validator.empty()) validator = saved.validator;
  // The piece hashes stored with a state of this download are its own.
  if (pieceHashes.empty()) {
    int length = 0, count = 0;
    std::vector<uint8_t> hashes;
    if (db_load_piece_hashes(&length, &hashes, &count, filePath, database) == 0 && count > 0 &&
        static_cast<uint64_t>(count) ==
            (totalLength + static_cast<uint64_t>(length) - 1) / static_cast<uint64_t>(length)) {
      hashPieceLength = length;
      hashCount = count;
      pieceHashes = std::move(hashes);
    }
  }
  bool intact = untouched && facts.size >= saved.fileSize;
  // A torrent's file is checked piece by piece by its parent before anything counts.
  bool checkable = !pieceHashes.empty() || isVerifiedByParent;
  if (!intact && !checkable) {
    engine_logf("download %d: %s was changed since its state was saved; it is downloaded again", id,
                filePath.c_str());
    return false;
  }
  if (bitfield_load(completed, reinterpret_cast<const uint8_t*>(saved.bits.data()), completed->byteLength) != 0)
    return false;
  if (!intact) {
    // Nothing past the file's end can be there; what is within it is checked
    // against the piece hashes before the download counts as complete.
    engine_logf("download %d: %s was changed since its state was saved; its pieces are checked again", id,
                filePath.c_str());
    for (int32_t piece = 0; piece < completed->bitCount; ++piece) {
      if (!bitfield_bit(completed, piece)) continue;
      auto [start, length] = pieceRange(piece);
      if (static_cast<int64_t>(start + length) > facts.size)
        (void)bitfield_set(completed, piece, 0);
    }
  }
  return true;
}

void DownloadTask::waitForSavedStates() { StateWriter::instance().waitIdle(); }

int DownloadTask::saveState(const struct stat* known) {
  if (!bitfield || pathRefused) return -1;
  const std::string& database = EngineConfig::getInstance()->getDatabasePath();
  if (database.empty()) return 0;
  SavedPieceState saved;
  const PieceBitfield* written = bitfield->getWrittenBitfield();
  saved.bits.assign(reinterpret_cast<const char*>(written->bits), static_cast<size_t>(written->byteLength));
  saved.firstOffset = written->firstOffset;
  saved.url = url;
  saved.totalLength = static_cast<int64_t>(totalLength);
  saved.validator = validator;
  struct stat info {};
  // Only this download's own file is described: the state names the file it made.
  // The open file itself: one removed or replaced since is not described. A file
  // described already (its last write) is not opened again only for this save: a
  // flush it needs is the state writer's, by its path, of that file only.
  FileDescriptorPool::Lease held;
  if (openedFile) {
    held = known ? FileDescriptorPool::instance().leaseIfOpen(openedFile) : FileDescriptorPool::instance().lease(openedFile);
    // A file taken unopened is proven, or found not the file made, by its first open.
    if (held)
      confirmFileMade();
    else if (!known)
      disownFileNotMade();
  }
  if (known) info = *known;
  FileKey identity;
  FileFacts facts;
  if (openedFile && (known || (held && fstat(held.descriptor(), &info) == 0))) {
    identity = openedFile->file();
    facts.size = info.st_size;
    facts.modified = nanoseconds(info.st_mtim);
  } else if (!openedFile && fileIsOurs && describe_path(filePath, &facts) && facts.identity == ownFile) {
    identity = ownFile;
  }
  if (identity.known()) {
    saved.fileSize = facts.size;
    saved.setFile(identity);
    saved.fileModified = facts.modified;
    // Writes after this save change the time; up to the lease's end they are the
    // download's own.
    if (started) saved.writtenUntil = wallClockNanoseconds() + kWriteLeaseSeconds * 1000000000;
  }
  // A save that failed left its writes unflushed.
  if (saveProgress->failed.exchange(false)) unsyncedWrites = true;
  int flushFd = -1;
  FileKey flushFile;
  if ((held || (openedFile && known)) && unsyncedWrites && flushBeforeSave()) {
    if (held) {
      flushFd = fcntl(held.descriptor(), F_DUPFD_CLOEXEC, 0);
      if (flushFd < 0) return -1;  // cannot flush: nothing is claimed
    } else {
      flushFile = openedFile->file();
    }
    unsyncedWrites = false;
  }
  std::shared_ptr<SaveProgress> progress = saveProgress;
  progress->pending += 1;
  StateSave save(database);
  // The engine's end waits only for the last state of an unfinished download. A
  // finished file is reported complete at once: the flush that lets its state say
  // so runs in the background, as do the saves made while a download runs (each
  // is followed by a later one).
  save.setAwaitedAtShutdown(!started && state != TASK_STATE_COMPLETE);
  if (!started && state == TASK_STATE_COMPLETE) save.setDelay(kFinishedFlushDelay);
  // Once stored, the state names the file (when it has an identity).
  const FileKey named = saved.file();
  DownloadLocalServer* loop = named.known() ? EngineManager::getInstance()->getLocalServer() : nullptr;
  save.savePieceState(filePath, std::move(saved), flushFd,
                      [progress, loop, path = filePath, link = url, named](bool stored) {
                        if (!stored) progress->failed = true;
                        if (stored && loop) forgetOwnFileOnceStored(loop, path, link, named);
                        progress->pending -= 1;
                      },
                      flushFile);
  submitSave(std::move(save));
  return 0;
}

void DownloadTask::submitSave(StateSave save) { StateWriter::instance().submit(std::move(save)); }

void DownloadTask::forgetPieceHashes(const std::string& database) {
  StateSave save(database);
  save.deletePieceHashes(filePath);
  // Hashes are used only beside a saved state of this download, and every later
  // save of the path runs behind this one: should the process end first, the old
  // state and its hashes stay together as they were. The end need not wait.
  save.setAwaitedAtShutdown(false);
  submitSave(std::move(save));
}

namespace {

struct ContentRestart {
  std::shared_ptr<std::atomic<bool>> lifeline;
  DownloadTask* task;
  std::string validator;
  uint64_t length;
  std::string source;
};

}  // namespace

const std::string& DownloadTask::validatorOf(const std::string& sourceUrl) const {
  if (sourceUrl.empty() || sourceUrl == url) return validator;
  static const std::string none;
  auto found = mirrorValidators.find(sourceUrl);
  return found == mirrorValidators.end() ? none : found->second;
}

bool DownloadTask::acceptContentValidator(const std::string& sourceUrl, const std::string& answered, int64_t length) {
  if (answered.empty()) return true;
  bool own = sourceUrl.empty() || sourceUrl == url;
  const std::string& known = validatorOf(sourceUrl);
  if (known.empty()) {
    // Also a resume without a saved validator: this one is kept with the next save.
    if (own)
      validator = answered;
    else
      mirrorValidators[sourceUrl] = answered;
    return true;
  }
  if (known == answered) return true;
  restartForNewContent(answered, length > 0 ? static_cast<uint64_t>(length) : 0, own ? std::string() : sourceUrl);
  return false;
}

bool DownloadTask::takeWholeFileStream(BasePeerConnection* stream, const std::string& sourceUrl,
                                       const std::string& answered) {
  if (stopped || state != TASK_STATE_RUNNING || !bitfield) return false;
  wholeFileStream = stream;  // before the closes below: they must not schedule
  std::vector<BasePeerConnection*> open = connections;
  for (BasePeerConnection* connection : open)
    if (connection != stream && connection->isAlive()) connection->close();
  bool holdsPieces = bitfield->getRemaining() != bitfield->getPieceCount() || unsyncedWrites ||
                     (cache && block_cache_block_count(cache) > 0);
  if (holdsPieces) {
    engine_logf("download %d: a source sends the whole file of %s; it is read again from its first byte", id,
                url.c_str());
    if (cache) block_cache_discard(cache);
    giveUpCheck();
    checkStarted = false;
    if (hashBitfield) {
      bitfield_free(hashBitfield);
      hashBitfield = bitfield_create(hashCount, hashPieceLength, static_cast<int64_t>(hashCount) * hashPieceLength);
    }
    bitfield->resetAllPieces();
    {
      StatusUpdate update(*this);
      reportedCompleted = 0;
    }
    (void)saveState();
  }
  if (sourceUrl.empty() || sourceUrl == url)
    validator = answered;
  else
    mirrorValidators[sourceUrl] = answered;
  return true;
}

void DownloadTask::endWholeFileStream(BasePeerConnection* stream) {
  if (wholeFileStream != stream) return;
  noteWholeFileEnded(stream);
  wholeFileStream = nullptr;
  scheduleIfRunning(stream);
}

void DownloadTask::noteWholeFileEnded(BasePeerConnection* stream) {
  DownloadResource* source = stream ? stream->getResource() : nullptr;
  if (!source || stopped || state != TASK_STATE_RUNNING || !bitfield || bitfield->getRemaining() == 0) return;
  if (!source->wholeFileBroke)
    engine_logf("download %d: the whole-file answer of %s broke off before the end", id,
                source->url.c_str());
  source->wholeFileBroke = true;
}

bool DownloadTask::mayTakeWholeFile(const DownloadResource* source) const {
  if (!source || !source->wholeFileBroke) return true;
  for (const DownloadResource* other : resources) {
    if (other == source || other->rejected) continue;
    if (other->type != RESOURCE_TYPE_HTTP && other->type != RESOURCE_TYPE_MIRROR) continue;
    if (other->rangesServed || (!other->wholeFileBroke && other->failingSince == 0)) return false;
  }
  return true;
}

void DownloadTask::restartForNewContent(const std::string& newValidator, uint64_t length, const std::string& source) {
  if (stopped || contentRestartPending) return;
  contentRestartPending = true;
  // Not here: the reporting connection is inside its own callback.
  auto* record = new ContentRestart{lifeline, this, newValidator, length, source};
  timeval now{0, 0};
  if (event_base_once(EngineManager::getInstance()->getLocalServer()->getEventBase(), -1, EV_TIMEOUT,
                      [](int, short, void* argument) { onContentRestart(argument); }, record, &now) != 0) {
    delete record;
    contentRestartPending = false;
  }
}

void DownloadTask::onContentRestart(void* argument) {
  std::unique_ptr<ContentRestart> record(static_cast<ContentRestart*>(argument));
  if (!record->lifeline->load()) return;
  record->task->contentRestartPending = false;
  record->task->startOverForNewContent(record->validator, record->length, record->source);
}

void DownloadTask::startOverForNewContent(const std::string& newValidator, uint64_t length,
                                          const std::string& source) {
  if (stopped || state != TASK_STATE_RUNNING || !bitfield) return;
  if (length != 0 && length != totalLength) {
    failTask(TASK_FAILURE_CONTENT_CHANGED, "download %d: the file at %s changed to %" PRIu64 " bytes from %" PRIu64,
             id, url.c_str(), length, totalLength);
    return;
  }
  if (++contentChanges > kMaxContentChanges) {
    failTask(TASK_FAILURE_CONTENT_CHANGED, "download %d: the file at %s changed %d times while it downloaded", id,
             url.c_str(), contentChanges);
    return;
  }
  const std::string& changedAt = source.empty() ? url : source;
  engine_logf("download %d: the file at %s changed (%s, was %s); downloading it again", id, changedAt.c_str(),
              newValidator.c_str(), validatorOf(changedAt).c_str());
  // Nothing of the old version may be written or claimed from here on.
  std::vector<BasePeerConnection*> open = connections;
  for (BasePeerConnection* connection : open)
    if (connection->isAlive()) connection->close();
  if (cache) block_cache_discard(cache);
  giveUpCheck();
  checkStarted = false;
  // Piece hashes described the old version.
  pieceHashes.clear();
  hashCount = 0;
  hashPieceLength = 0;
  if (hashBitfield) {
    bitfield_free(hashBitfield);
    hashBitfield = nullptr;
  }
  hashFailures.clear();
  bitfield->resetAllPieces();
  releaseFile();
  fileStampKnown = false;
  writtenInfoKnown = false;
  unsyncedWrites = false;
  freshFile = true;
  // The other sources' versions are learnt again from their next answers.
  mirrorValidators.clear();
  if (source.empty())
    validator = newValidator;
  else
    mirrorValidators[source] = newValidator;
  {
    StatusUpdate update(*this);
    reportedCompleted = 0;
  }
  const std::string& database = EngineConfig::getInstance()->getDatabasePath();
  if (!database.empty())
    forgetPieceHashes(database);
  (void)saveState();
  scheduleSources();
}

}  // namespace nimbrel
