// The storage half of DownloadTask: pieces, the target file, the saved piece state,
// the re-check against piece hashes and the downloaded ranges.
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/common/engine_config.h"
#include "engine/common/engine_log.h"
#include "engine/common/file_digest.h"
#include "engine/common/file_utils.h"
#include "engine/common/piece_bitfield.h"
#include "engine/common/state_tables.h"
#include "engine/download/download_bitfield.h"
#include "engine/download/download_local_server.h"
#include "engine/download/download_resource.h"
#include "engine/download/download_task.h"
#include "engine/download/engine_manager.h"
#include "engine/download/state_writer.h"

namespace nimbrel {
namespace {

constexpr int kHashSize = 8;
// Blocks per pwritev: 512 KiB of 16 KiB blocks. Page-cache writes of a few MiB at
// once cost several times more per byte than writes of up to 1 MiB (the kernel
// goes after large folios for them).
constexpr size_t kWriteParts = 32;
// Files up to this size are not reserved before their first write: a run or two
// writes them whole, and the reservation would cost as much as the writes.
constexpr uint64_t kPreallocateFrom = 64 * 1024;

// Tests: every file refuses bytes from a pipe, as on a file system without splice.
std::atomic<bool> pipeWritesRefused{false};

timespec timeOf(int64_t nanoseconds) {
  return timespec{static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)};
}

}  // namespace

void DownloadTask::setPipeWritesRefused(bool refused) { pipeWritesRefused.store(refused); }

std::pair<uint64_t, uint64_t> DownloadTask::pieceRange(int piece) const {
  if (piece == 0) {
    uint64_t length = std::min<uint64_t>(static_cast<uint64_t>(kPieceLength - firstOffset), totalLength);
    return {0, length};
  }
  uint64_t start = static_cast<uint64_t>(piece) * kPieceLength - static_cast<uint64_t>(firstOffset);
  uint64_t length = start + kPieceLength >= totalLength ? totalLength - start : kPieceLength;
  return {start, length};
}

void DownloadTask::setTotalLength(uint64_t n) {
  if (totalLength != 0 || static_cast<int64_t>(n) <= 0) return;
  {
    StatusUpdate update(*this);
    totalLength = n;
  }
  loadState();
}

void DownloadTask::completeEmptyFile() {
  if (totalLength != 0 || bitfield || stopped) return;
  if (prepareFolder() != 0) return;
  if (createEmptyFile() != 0) {
    int error = errno;
    if (error == EEXIST) {
      refusePath(true);
      return;
    }
    failTask(failureOfWriteError(error), "download %d: cannot create %s: %s", id, filePath.c_str(), strerror(error));
    return;
  }
  setState(TASK_STATE_COMPLETE);
}

void DownloadTask::setPieceHashes(int length, const std::vector<uint8_t>& hashes) {
  if (length <= 0 || hashes.empty() || hashes.size() % kHashSize != 0 || checkStarted) return;
  int count = static_cast<int>(hashes.size() / kHashSize);
  if (totalLength > 0 &&
      static_cast<uint64_t>(count) != (totalLength + static_cast<uint64_t>(length) - 1) / static_cast<uint64_t>(length))
    return;  // hashes for another size: not this file's
  hashPieceLength = length;
  hashCount = count;
  pieceHashes = hashes;
  if (hashBitfield) bitfield_free(hashBitfield);
  hashBitfield = bitfield_create(hashCount, hashPieceLength, static_cast<int64_t>(hashCount) * hashPieceLength);
  const std::string& database = EngineConfig::getInstance()->getDatabasePath();
  if (!database.empty() && totalLength > 0) {
    // Behind the state writer's other writes for this path, in order.
    StateSave save(database);
    save.savePieceHashes(filePath, length, pieceHashes);
    submitSave(std::move(save));
  }
}

void DownloadTask::keepCheckablePieces(PieceBitfield* peerPieces) const {
  if (!peerPieces) return;
  uint64_t covered = hashCount > 0 ? std::min<uint64_t>(static_cast<uint64_t>(hashCount) * hashPieceLength, totalLength)
                                   : 0;
  if (covered >= totalLength && totalLength > 0) return;
  // Pieces run in file order: from the first one that reaches past the covered
  // bytes on, none is covered.
  int32_t piece = 0;
  while (piece < peerPieces->bitCount && pieceRange(piece).first + pieceRange(piece).second <= covered) ++piece;
  for (; piece < peerPieces->bitCount; ++piece) (void)bitfield_set(peerPieces, piece, 0);
}

int DownloadTask::cacheBlock(int piece, int offsetInPiece, const uint8_t* data, int length) {
  if (!cache) return -1;
  // A failed trim means a run of other pieces could not be written; they are
  // missing again and the task counts the failure in writePieces.
  (void)block_cache_write(cache, this, piece, offsetInPiece, length, data);
  return 0;
}

int64_t DownloadTask::storeReceivedRun(int firstPiece, int count, const uint8_t* data, int64_t bytes) {
  if (!bitfield || stopped || count <= 0) return -1;
  if (writePieces(firstPiece, 0, count, data, bytes) != 0) return -1;
  return markRunDone(firstPiece, count);
}

int DownloadTask::writeFromPipe(int pipe, uint64_t position, int64_t bytes) {
  if (!bitfield || stopped || bytes < 0) return -1;
  if (openFile(true) != 0) return -1;
  if (position >= totalLength || static_cast<uint64_t>(bytes) > totalLength - position) {
    lastWriteError = EINVAL;
    return -1;
  }
  FileDescriptorPool::Lease held = leaseFile();
  if (!held) return -1;
  const int fileDescriptor = held.descriptor();
  loff_t at = static_cast<loff_t>(position);
  int64_t left = bytes;
  if (pipeWritesRefused.load()) pipesIntoFile = false;
  while (left > 0 && pipesIntoFile) {
    ssize_t moved = ::splice(pipe, nullptr, fileDescriptor, &at, static_cast<size_t>(left), SPLICE_F_MOVE);
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0 && errno == EINVAL) {
      pipesIntoFile = false;  // a file system that cannot take them: read in below
      break;
    }
    unsyncedWrites = true;
    if (moved <= 0) {
      lastWriteError = moved < 0 ? errno : EIO;
      return -1;
    }
    left -= moved;
  }
  uint8_t buffer[65536];
  while (left > 0) {
    ssize_t got = ::read(pipe, buffer, static_cast<size_t>(std::min<int64_t>(left, sizeof buffer)));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      lastWriteError = got < 0 ? errno : EIO;
      return -1;
    }
    for (ssize_t done = 0; done < got;) {
      ssize_t written = ::pwrite(fileDescriptor, buffer + done, static_cast<size_t>(got - done), at);
      if (written < 0 && errno == EINTR) continue;
      unsyncedWrites = true;
      if (written <= 0) {
        lastWriteError = written < 0 ? errno : EIO;
        return -1;
      }
      done += written;
      at += written;
    }
    left -= got;
  }
  return 0;
}

int64_t DownloadTask::storeWrittenRun(int firstPiece, int count) {
  if (!bitfield || stopped || count <= 0) return -1;
  piecesWritten(firstPiece, count);
  return markRunDone(firstPiece, count);
}

int64_t DownloadTask::markRunDone(int firstPiece, int count) {
  int64_t newlyDone = 0;
  for (int piece = firstPiece; piece < firstPiece + count; ++piece) {
    if (markPieceDone(piece) != 1) continue;
    int length = static_cast<int>(pieceRange(piece).second);
    addDownloadedBytes(length);
    newlyDone += length;
  }
  return newlyDone;
}

FileDescriptorPool::Lease DownloadTask::leaseFile() {
  int error = 0;
  FileDescriptorPool::Lease held = FileDescriptorPool::instance().lease(openedFile, &error);
  if (!held) {
    lastWriteError = error;
    disownFileNotMade();
  } else {
    confirmFileMade();
  }
  return held;
}

void DownloadTask::releaseFile() {
  if (openedFile) FileDescriptorPool::instance().release(openedFile);
  openedFile.reset();
}

int DownloadTask::openFile(bool create) {
  if (openedFile) return 0;
  bool made = false;
  FileFacts facts;
  // A torrent's small file, made ahead and closed again for want of room: taken
  // without opening it here. Its first lease (the write, on the torrent's writer
  // thread) opens it and proves it the empty file made, as the take would: the loop
  // does not open each of thousands of files only for the pool to close it again
  // before its one write. Nothing is reserved in a file this small.
  if (create && isVerifiedByParent && totalLength <= kPreallocateFrom && takeMadeUnopened(&facts)) {
    freshFile = false;
    fileStampKnown = true;
    fileMadeAtOpen = true;
    writtenInfoKnown = false;
    fileStamp = timeOf(facts.modified);
    return 0;
  }
  // The pool's room first, so that this open does not meet the process's limit.
  FileDescriptorPool::instance().makeRoom();
  int fd = openOwnFile(create, &made, &facts);
  if (fd < 0) return -1;
  if (freshFile && facts.size > 0) {
    // This download's own file, whose old bytes no saved state vouches for.
    FileFacts emptied;
    if (ftruncate(fd, 0) != 0 || !describe_descriptor(fd, &emptied)) {
      lastWriteError = errno;
      ::close(fd);
      return -1;
    }
    facts = emptied;
  }
  freshFile = false;
  // The file as opened (its size and time), described again once reserved.
  struct stat info {};
  info.st_size = static_cast<off_t>(facts.size);
  info.st_mtim = timeOf(facts.modified);
  if (create && totalLength > kPreallocateFrom && static_cast<uint64_t>(facts.size) < totalLength) {
    // Reserving the space up front keeps later writes from stalling the loop on
    // block allocation; a file system without it just grows the file.
    (void)posix_fallocate(fd, 0, static_cast<off_t>(totalLength));
    if (fstat(fd, &info) != 0) {
      lastWriteError = errno;
      ::close(fd);
      return -1;
    }
  }
  fileStampKnown = true;
  fileMadeAtOpen = made;
  writtenInfoKnown = false;
  fileStamp = info.st_mtim;
  openedFile = FileDescriptorPool::instance().adopt(fd, filePath, facts);
  if (!openedFile) {
    lastWriteError = EBADF;
    return -1;
  }
  // The saved state names the file as this download's from its first moment on
  // (the claim named it before). A torrent's file (one of many, each made and
  // finished in moments) is named by its claim until its state is saved; a
  // state saved now would hold no piece yet.
  const bool namedByClaim = isVerifiedByParent && made;
  if (made && !namedByClaim) (void)saveState(&info);
  return 0;
}

bool DownloadTask::fileReadyForWrites() {
  if (openedFile) return true;
  if (awaitingFile) return false;
  return openFile(true) == 0;
}

int DownloadTask::failureOfWriteError(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT: return TASK_FAILURE_DISK_FULL;
    case EFBIG: return TASK_FAILURE_FILE_TOO_LARGE;
    case EACCES:
    case EPERM:
    case EROFS: return TASK_FAILURE_NOT_WRITABLE;
    default: return TASK_FAILURE_WRITE;
  }
}

int DownloadTask::writePieces(int piece, int offsetInPiece, int count, const uint8_t* data, int64_t length) {
  iovec whole{const_cast<uint8_t*>(data), static_cast<size_t>(std::max<int64_t>(length, 0))};
  return writePieceParts(piece, offsetInPiece, count, &whole, 1, length);
}

int DownloadTask::writePieceParts(int piece, int offsetInPiece, int count, const iovec* parts, int partCount,
                                  int64_t length) {
  auto resetRun = [&] {
    piecesNotWritten(piece, count);
    return -1;
  };
  if (openFile(true) != 0) return resetRun();
  uint64_t position = piece == 0 ? 0 : static_cast<uint64_t>(piece) * kPieceLength + offsetInPiece - firstOffset;
  if (position >= totalLength || length < 0) {
    lastWriteError = EINVAL;
    return resetRun();
  }
  uint64_t remaining = std::min<uint64_t>(static_cast<uint64_t>(length), totalLength - position);
  // The parts that hold the first `remaining` bytes, the last one cut to fit.
  std::vector<iovec> pending;
  pending.reserve(static_cast<size_t>(std::max(partCount, 0)));
  uint64_t gathered = 0;
  for (int i = 0; i < partCount && gathered < remaining; ++i) {
    size_t take = static_cast<size_t>(std::min<uint64_t>(parts[i].iov_len, remaining - gathered));
    if (take == 0) continue;
    pending.push_back(iovec{parts[i].iov_base, take});
    gathered += take;
  }
  remaining = gathered;
  FileDescriptorPool::Lease held = leaseFile();
  if (!held) return resetRun();
  size_t next = 0;
  while (remaining > 0) {
    int batch = static_cast<int>(std::min<size_t>(pending.size() - next, kWriteParts));
    ssize_t written = ::pwritev(held.descriptor(), pending.data() + next, batch, static_cast<off_t>(position));
    if (written < 0 && errno == EINTR) continue;
    unsyncedWrites = true;
    if (written <= 0) {
      lastWriteError = written < 0 ? errno : EIO;
      return resetRun();
    }
    position += static_cast<uint64_t>(written);
    remaining -= static_cast<uint64_t>(written);
    // Step past what was written.
    size_t left = static_cast<size_t>(written);
    while (left > 0 && next < pending.size()) {
      if (left >= pending[next].iov_len) {
        left -= pending[next].iov_len;
        ++next;
      } else {
        pending[next].iov_base = static_cast<uint8_t*>(pending[next].iov_base) + left;
        pending[next].iov_len -= left;
        left = 0;
      }
    }
  }
  piecesWritten(piece, count);
  return 0;
}

void DownloadTask::piecesWritten(int piece, int count) {
  writeFailures = 0;
  // Also for writes made by another thread onto the file: the next save flushes it.
  unsyncedWrites = true;
  if (bitfield)
    for (int i = piece; i < piece + count; ++i) bitfield->markPieceWritten(i);
  if (onPiecesWritten) onPiecesWritten(parent, this, piece, count);
}

void DownloadTask::piecesNotWritten(int piece, int count) {
  if (bitfield)
    for (int i = piece; i < piece + count; ++i) bitfield->resetPiece(i);
  // The file is being made: the pieces are fetched again once it is.
  if (awaitingFile) return;
  if (++writeFailures >= kMaxWriteFailures && state == TASK_STATE_RUNNING) {
    noteFailure(failureOfWriteError(lastWriteError), "download %d: giving up after %d failed writes to %s: %s", id,
                writeFailures, filePath.c_str(), strerror(lastWriteError));
    setState(TASK_STATE_STOPPED);  // the progress tick stops the task
  }
}

int DownloadTask::readData(uint64_t offset, uint8_t* buffer, int length) {
  if (openFile(false) != 0 || length < 0) return -1;
  FileDescriptorPool::Lease held = leaseFile();
  if (!held) return -1;
  return pread_fully(held.descriptor(), buffer, static_cast<size_t>(length), offset) ? 0 : -1;
}

FileDescriptorPool::Handle DownloadTask::fileForReading() {
  if (openFile(false) != 0) return nullptr;
  return openedFile;
}

void DownloadTask::failFile(int code, const std::string& reason) {
  if (stopped) return;
  failTask(code, "download %d: %s: %s", id, filePath.c_str(), reason.c_str());
}

// Ranges of the pieces that are on disk: pieces still in the write cache are not
// readable from the file yet, so the play server must not be sent to them.
DownloadRanges DownloadTask::getDownloadedRanges() {
  DownloadRanges ranges;
  if (!bitfield) return ranges;
  const PieceBitfield* onDisk = bitfield->getWrittenBitfield();
  if (static_cast<int64_t>(onDisk->byteLength) * 8 < onDisk->bitCount) return ranges;
  for (int32_t i = 0; i < onDisk->bitCount; ++i) {
    if (!bitfield_bit(onDisk, i)) continue;
    auto [start, length] = pieceRange(i);
    if (!ranges.empty() && static_cast<uint64_t>(ranges.back()->offset + ranges.back()->length) == start) {
      ranges.back()->length += static_cast<int64_t>(length);
    } else {
      auto range = std::make_shared<DownloadResRange>();
      range->offset = static_cast<int64_t>(start);
      range->length = static_cast<int64_t>(length);
      ranges.push_back(range);
    }
  }
  return ranges;
}

// Walks the on-disk pieces from the one holding offset: the cost follows the bytes
// found, not the size of the file (the play server asks this for every chunk).
int DownloadTask::findAvailableRange(uint64_t offset, uint64_t wanted, DownloadResRange* out) {
  if (!bitfield || offset >= totalLength) return 0;
  const PieceBitfield* onDisk = bitfield->getWrittenBitfield();
  int32_t piece = static_cast<int32_t>((offset + static_cast<uint64_t>(firstOffset)) / kPieceLength);
  uint64_t limit = offset + wanted, end = offset;
  for (; piece < onDisk->bitCount && bitfield_bit(onDisk, piece) && end < limit; ++piece) {
    auto [start, length] = pieceRange(piece);
    end = start + length;
  }
  if (end <= offset) return 0;
  uint64_t length = std::min(limit, end) - offset;
  // Bytes on disk that the parent has not checked yet may be wrong.
  if (checkedBytesOfParent) length = std::min(length, checkedBytesOfParent(parent, this, offset, length));
  if (length == 0) return 0;
  out->offset = static_cast<int64_t>(offset);
  out->length = static_cast<int64_t>(length);
  return 1;
}

void DownloadTask::setPlayPosition(uint64_t offset) {
  if (bitfield) bitfield->setPreferredOffset(offset);
}

void DownloadTask::completeWhenWritten() {
  if (!bitfield || stopped || state != TASK_STATE_RUNNING || bitfield->getRemaining() != 0 || writesPending()) return;
  onComplete();
  if (state == TASK_STATE_COMPLETE || state == TASK_STATE_STOPPED) wakeProgress();
}

void DownloadTask::onComplete() {
  // Every piece is in: flush, then make sure every one of them is on disk.
  // A torrent's file is written by its parent's writer thread: its report of the
  // last run brings the task back here. A file being made keeps the pieces
  // cached: its answer brings the task back here.
  if (cache && block_cache_block_count(cache) > 0 && !fileReadyForWrites() && awaitingFile) return;
  bool flushed = !cache || block_cache_flush_file(cache) == 0;
  if (flushed && writesPending()) {
    if (onAllReceived) onAllReceived(parent, this);
    return;
  }
  if (!flushed || !bitfield_is_complete(bitfield->getWrittenBitfield())) {
    noteFailure(failureOfWriteError(lastWriteError), "download %d: the last pieces of %s could not be written: %s", id,
                filePath.c_str(), strerror(lastWriteError));
    setState(TASK_STATE_STOPPED);
    return;
  }
  // A torrent's file completes once its parent has checked every piece it is in.
  if (isVerifiedByParent && !isVerifiedByParent(parent, this)) return;
  if (pieceHashes.empty()) {
    setState(TASK_STATE_COMPLETE);
    return;
  }
  if (checkStarted) return;
  checkStarted = true;
  checkFile();
}

namespace {

std::atomic<DownloadTask::RangeDigest> installedRangeDigest{nullptr};

struct CheckResult {
  std::shared_ptr<std::atomic<bool>> lifeline;
  DownloadTask* task;
  std::shared_ptr<void> run;  // the check that made it; dropped unless it is still the task's
  int generation;  // the task's content generation the check read
  std::vector<int> goodPieces;
  std::vector<int> badPieces;
  bool opened;
};

}  // namespace

void DownloadTask::setRangeDigest(RangeDigest digest) { installedRangeDigest.store(digest); }

void DownloadTask::checkFile() {
  giveUpCheck();  // an earlier check has ended by now: its result came in
  DownloadLocalServer* server = EngineManager::getInstance()->getLocalServer();
  std::shared_ptr<std::atomic<bool>> alive = lifeline;
  auto run = std::make_shared<CheckRun>();
  checkRun = run;
  // The thread reads copies: the task may drop its hashes and pieces meanwhile.
  std::vector<bool> known(static_cast<size_t>(hashCount));
  for (int i = 0; i < hashCount; ++i) known[static_cast<size_t>(i)] = bitfield_get(hashBitfield, i) == 1;
  // The file the download wrote, through the engine's pool (never another one put
  // at its path since).
  FileDescriptorPool::Handle written = fileForReading();
  checkThread = std::thread([this, server, alive, run, known = std::move(known), written,
                             hashes = pieceHashes, count = hashCount, pieceLength = hashPieceLength,
                             length = totalLength, generation = contentChanges] {
    auto* result = new CheckResult{alive, this, run, generation, {}, {}, false};
    // A file removed meanwhile is no download, whatever its bytes.
    FileDescriptorPool::Lease held;
    if (FileDescriptorPool::atItsPath(written)) held = FileDescriptorPool::instance().lease(written);
    // A description of its own (the same file), whose position no other reader moves.
    FILE* file = held ? fopen(("/proc/self/fd/" + std::to_string(held.descriptor())).c_str(), "rb") : nullptr;
    held = FileDescriptorPool::Lease();
    if (file) {
      result->opened = true;
      for (int i = 0; i < count && !stopFlag && !run->cancelled; ++i) {
        if (known[static_cast<size_t>(i)]) continue;
        int64_t offset = static_cast<int64_t>(i) * pieceLength;
        int32_t bytes = static_cast<int32_t>(std::min<uint64_t>(pieceLength, length - offset));
        RangeDigest digestOf = installedRangeDigest.load();
        uint8_t* digest = (digestOf ? digestOf : hash_file_range)(file, offset, bytes);
        if (digest && memcmp(digest, hashes.data() + static_cast<size_t>(i) * kHashSize, kHashSize) == 0)
          result->goodPieces.push_back(i);
        else
          result->badPieces.push_back(i);
        free(digest);
      }
      fclose(file);
    }
    if (stopFlag || run->cancelled || !server->post(onCheckResultOnLoop, result)) delete result;
    run->finished = true;
  });
}

void DownloadTask::giveUpCheck() {
  if (checkRun) checkRun->cancelled = true;
  if (checkThread.joinable()) givenUpChecks.push_back(GivenUpCheck{std::move(checkThread), checkRun});
  checkRun.reset();
  joinGivenUpChecks(false);
}

void DownloadTask::joinGivenUpChecks(bool all) {
  for (auto check = givenUpChecks.begin(); check != givenUpChecks.end();) {
    if (!all && !check->run->finished) {
      ++check;
      continue;
    }
    check->run->cancelled = true;
    if (check->thread.joinable()) check->thread.join();
    check = givenUpChecks.erase(check);
  }
}

void DownloadTask::onCheckResultOnLoop(void* argument) {
  std::unique_ptr<CheckResult> result(static_cast<CheckResult*>(argument));
  // A check the task gave up, or of a version it has since dropped, says nothing.
  if (!result->lifeline->load()) return;
  DownloadTask* task = result->task;
  if (task->stopped || result->run != task->checkRun || task->checkRun->cancelled ||
      result->generation != task->contentChanges || !task->hashBitfield)
    return;
  if (!result->opened) {
    // A file that cannot be read back is not a verified download.
    engine_event("event_check_piece_failed2", "");
    task->checkStarted = false;
    task->failTask(TASK_FAILURE_UNREADABLE, "download %d: %s cannot be read back for its check", task->id,
                   task->filePath.c_str());
    return;
  }
  for (int piece : result->goodPieces) bitfield_set(task->hashBitfield, piece, 1);
  task->onCheckResult(result->badPieces);
}

void DownloadTask::resetPieces(const std::vector<int>& pieces) {
  if (!bitfield) return;
  for (int piece : pieces) bitfield->resetPiece(piece);
  StatusUpdate update(*this);
  downloaded = static_cast<uint64_t>(bitfield_completed_bytes(bitfield->getBitfield()));
  reportedCompleted = downloaded;
}

void DownloadTask::onCheckResult(const std::vector<int>& badPieces) {
  checkStarted = false;
  if (badPieces.empty()) {
    engine_event("event_check_piece_ok2", "");
    verified = true;
    setState(TASK_STATE_COMPLETE);
    return;
  }
  engine_event("event_check_piece_failed2", "");
  // A piece that every source keeps getting wrong will never be right: after
  // three failures per source the task gives up instead of fetching it for ever.
  int sources = 0;
  for (const DownloadResource* source : resources) sources += source->rejected ? 0 : 1;
  const int limit = kMaxHashFailuresPerSource * std::max(1, sources);
  for (int bad : badPieces) {
    int failures = ++hashFailures[bad];
    if (failures < limit) continue;
    failTask(TASK_FAILURE_BAD_PIECE, "download %d: piece %d of %s failed its hash check %d times", id, bad,
             filePath.c_str(), failures);
    return;
  }
  // The pieces of each bad hash piece are fetched again; the next completion checks
  // only what has not been verified yet.
  for (int bad : badPieces) {
    uint64_t begin = static_cast<uint64_t>(bad) * hashPieceLength;
    uint64_t end = std::min<uint64_t>(begin + hashPieceLength, totalLength);
    int first = static_cast<int>((begin + firstOffset) / kPieceLength);
    int last = static_cast<int>((end - 1 + firstOffset) / kPieceLength);
    for (int piece = first; piece <= last; ++piece) bitfield->resetPiece(piece);
  }
  StatusUpdate update(*this);
  reportedCompleted = static_cast<uint64_t>(bitfield->getWrittenBytes());
}

}  // namespace nimbrel
