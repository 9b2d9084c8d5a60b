// The stream of unknown size of DownloadTask: an answer that does not tell the
// file's size is written in order straight to the task's own file, and becomes the
// whole file, with its piece state, once it ends cleanly.
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>

#include "engine/common/piece_bitfield.h"
#include "engine/download/base_peer_connection.h"
#include "engine/download/download_bitfield.h"
#include "engine/download/download_task.h"

namespace nimbrel {

bool DownloadTask::takeUnknownSizeStream(BasePeerConnection* stream) {
  if (!stream || stopped || state != TASK_STATE_RUNNING || totalLength != 0 || bitfield) return false;
  if (unknownSizeStream && unknownSizeStream != stream) return false;
  if (openFile(true) != 0) {
    // The file is being made again (it went away): the answer is asked for later.
    if (awaitingFile) return false;
    if (!pathRefused)
      failTask(failureOfWriteError(lastWriteError), "download %d: cannot create %s: %s", id, filePath.c_str(),
               strerror(lastWriteError));
    else
      failTask(TASK_FAILURE_PATH_TAKEN,
               "download %d: %s holds a file or folder this download did not create; it is left as it is", id,
               filePath.c_str());
    return false;
  }
  // Whatever an earlier stream left is not part of this one.
  FileDescriptorPool::Lease held = leaseFile();
  if (!held) {
    failTask(failureOfWriteError(lastWriteError), "download %d: cannot open %s again: %s", id, filePath.c_str(),
             strerror(lastWriteError));
    return false;
  }
  if (streamedBytes != 0 || lseek(held.descriptor(), 0, SEEK_END) > 0) {
    if (ftruncate(held.descriptor(), 0) != 0) {
      int error = errno;
      failTask(failureOfWriteError(error), "download %d: cannot empty %s: %s", id, filePath.c_str(), strerror(error));
      return false;
    }
  }
  unknownSizeStream = stream;
  streamedBytes = 0;
  StatusUpdate update(*this);
  reportedCompleted = 0;
  return true;
}

int DownloadTask::appendStreamBytes(BasePeerConnection* stream, const uint8_t* data, size_t length) {
  if (stream != unknownSizeStream || stopped || state != TASK_STATE_RUNNING || !openedFile) return -1;
  if (length > kMaxStreamBytes - streamedBytes) {
    failTask(TASK_FAILURE_FILE_TOO_LARGE, "download %d: the answer for %s goes on past %" PRIu64 " bytes", id,
             filePath.c_str(), kMaxStreamBytes);
    return -1;
  }
  FileDescriptorPool::Lease held = leaseFile();
  size_t done = 0;
  while (done < length) {
    ssize_t written = held ? ::pwrite(held.descriptor(), data + done, length - done,
                                      static_cast<off_t>(streamedBytes + done))
                           : -1;
    if (written < 0 && held && errno == EINTR) continue;
    unsyncedWrites = true;
    if (written <= 0) {
      if (held) lastWriteError = written < 0 ? errno : EIO;
      failTask(failureOfWriteError(lastWriteError), "download %d: cannot write %s at %" PRIu64 ": %s", id,
               filePath.c_str(), streamedBytes + done, strerror(lastWriteError));
      return -1;
    }
    done += static_cast<size_t>(written);
  }
  streamedBytes += length;
  addDownloadedBytes(static_cast<int>(length));
  return 0;
}

void DownloadTask::finishUnknownSizeStream(BasePeerConnection* stream) {
  if (stream != unknownSizeStream || stopped || state != TASK_STATE_RUNNING) return;
  unknownSizeStream = nullptr;
  const uint64_t size = streamedBytes;
  if (size == 0) {
    setState(TASK_STATE_COMPLETE);
    wakeProgress();
    return;
  }
  // The file is the stream's bytes, no more: nothing past them may stay.
  FileDescriptorPool::Lease held = leaseFile();
  if (!held || ftruncate(held.descriptor(), static_cast<off_t>(size)) != 0) {
    int error = held ? errno : lastWriteError;
    failTask(failureOfWriteError(error), "download %d: cannot end %s at %" PRIu64 " bytes: %s", id, filePath.c_str(),
             size, strerror(error));
    return;
  }
  const int64_t bitCount = (static_cast<int64_t>(size) + kPieceLength - 1) / kPieceLength;
  PieceBitfield* done = bitfield_create(static_cast<int32_t>(bitCount), kPieceLength, static_cast<int64_t>(size));
  if (!done || bitfield_set_all(done) != 0) {
    if (done) bitfield_free(done);
    failTask(TASK_FAILURE_NO_MEMORY, "download %d: no piece state for %" PRIu64 " bytes", id, size);
    return;
  }
  {
    StatusUpdate update(*this);
    totalLength = size;
  }
  setSourceLimits();
  try {
    bitfield = std::make_unique<DownloadBitfield>(done, fileIndex, fileStart, id, onPieceDone, parent);
    bitfield->initPieceStates();
  } catch (const std::bad_alloc&) {
    bitfield.reset();
    failTask(TASK_FAILURE_NO_MEMORY, "download %d: no memory for the pieces of %" PRIu64 " bytes", id, size);
    return;
  }
  {
    StatusUpdate update(*this);
    reportedCompleted = size;
  }
  // Checked against piece hashes when the task has them, as any finished file.
  onComplete();
  wakeProgress();
}

void DownloadTask::dropUnknownSizeStream(BasePeerConnection* stream) {
  if (stream != unknownSizeStream) return;
  unknownSizeStream = nullptr;
  if (stopped || state != TASK_STATE_RUNNING) return;  // what failed the task keeps what it wrote
  streamedBytes = 0;
  FileDescriptorPool::Lease held;
  if (openedFile) held = leaseFile();
  if (openedFile && (!held || ftruncate(held.descriptor(), 0) != 0)) {
    int error = held ? errno : lastWriteError;
    failTask(failureOfWriteError(error), "download %d: cannot empty %s: %s", id, filePath.c_str(), strerror(error));
    return;
  }
  StatusUpdate update(*this);
  reportedCompleted = 0;
}

}  // namespace nimbrel
