/*
 * Turns the pieces of one torrent file into runs for a shared writer and settles their bookkeeping
 * once a result comes back. Both write methods place the data with runPlace, fill a run from
 * newRun and submit it; onRunWritten then marks the pieces written or hands them back. Writer,
 * keeper and save batch are raw pointers that may be null and are not deleted here.
 */
#include "engine/bittorrent/torrent_file_task.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/download/save_batch.h"
#include "engine/download/state_writer.h"

namespace nimbrel {

TorrentFileTask::TorrentFileTask(int id, std::string name, std::string savePath, uint64_t fileLength,
                                 std::string url, int fileIndex, int firstOffset, uint64_t fileStart,
                                 std::string hash, std::string token, TorrentFileWriter* writer,
                                 WrittenBlockKeeper* keeper, SaveBatch* saves)
    : DownloadTask(id, std::move(name), std::move(savePath), fileLength, std::move(url), TASK_TYPE_TORRENT_FILE,
                   fileIndex, firstOffset, fileStart, std::move(hash), std::move(token)),
      writer(writer),
      keeper(keeper),
      saves(saves),
      streamStart(fileStart) {}

// Runs carry this flag beside a raw owner pointer, so clearing it tells whoever holds a run that
// the owner is gone.
TorrentFileTask::~TorrentFileTask() { alive->store(false); }

// Piece 0 starts at file position 0 whatever its offset; later pieces subtract the file's first
// offset. With first offset 100, piece 2 at offset 0 lands at 2 * kPieceLength - 100. On false the
// pieces are already handed back, so callers must not do it again.
bool TorrentFileTask::runPlace(int piece, int offsetInPiece, int count, int64_t length, uint64_t* position,
                               uint64_t* inside) {
  uint64_t total = getTotalLength();
  *position = piece == 0 ? 0
                         : static_cast<uint64_t>(piece) * kPieceLength + static_cast<uint64_t>(offsetInPiece) -
                               static_cast<uint64_t>(getFirstOffset());
  // prepareFile comes last, so a rejected place never touches the file.
  if (!writer || length < 0 || *position >= total || prepareFile() != 0) {
    piecesNotWritten(piece, count);
    return false;
  }
  // The writer writes onto the file the task opened, through the engine's pool.
  if (!file || file->handle() != fileInPool()) file = std::make_shared<TorrentFileWriter::File>(fileInPool());
  *inside = std::min<uint64_t>(static_cast<uint64_t>(length), total - *position);
  return true;
}

TorrentFileWriter::Run TorrentFileTask::newRun(int piece, int count, uint64_t position) {
  TorrentFileWriter::Run run;
  run.alive = alive;
  run.owner = this;
  run.firstPiece = piece;
  run.count = count;
  run.file = file;
  run.offset = position;
  run.streamOffset = streamStart + position;
  return run;
}

int TorrentFileTask::writePieceParts(int piece, int offsetInPiece, int count, const iovec* parts, int partCount,
                                     int64_t length) {
  uint64_t position = 0, inside = 0;
  if (!runPlace(piece, offsetInPiece, count, length, &position, &inside)) return -1;
  // At least one byte is requested, because malloc(0) may return null and would pass for a
  // failure.
  auto* joined = static_cast<uint8_t*>(malloc(std::max<size_t>(static_cast<size_t>(inside), 1)));
  if (!joined) {
    piecesNotWritten(piece, count);
    return -1;
  }
  size_t at = 0;
  for (int i = 0; i < partCount && at < inside; ++i) {
    // With 100 bytes inside the file and parts of 60 and 200, this takes 60, then 40.
    size_t take = static_cast<size_t>(std::min<uint64_t>(parts[i].iov_len, inside - at));
    memcpy(joined + at, parts[i].iov_base, take);
    at += take;
  }
  TorrentFileWriter::Run run = newRun(piece, count, position);
  run.buffers.push_back(joined);
  run.lengths.push_back(at);
  run.bytes = at;
  writer->submit(std::move(run));
  return 0;
}

// Takes ownership of each buffer it queues and nulls the caller's entry. On -1 nothing is taken,
// and buffers past the file's end stay with the caller even on 0.
int TorrentFileTask::writePieceBuffers(int piece, int offsetInPiece, int count, uint8_t** buffers,
                                       const int32_t* lengths, int64_t length) {
  uint64_t position = 0, inside = 0;
  if (!runPlace(piece, offsetInPiece, count, length, &position, &inside)) return -1;
  TorrentFileWriter::Run run = newRun(piece, count, position);
  // The buffers that hold the file's bytes, the last one cut at the file's end:
  // one per block, so that the checks can take them back block by block.
  for (int i = 0; i < count && run.bytes < inside; ++i) {
    // A negative length counts as 0, since the cast to unsigned would make it huge.
    size_t take = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(std::max(lengths[i], 0)), inside - run.bytes));
    run.buffers.push_back(buffers[i]);
    run.lengths.push_back(take);
    run.bytes += take;
    buffers[i] = nullptr;
  }
  run.keepBuffers = keeper != nullptr;
  writer->submit(std::move(run));
  return 0;
}

void TorrentFileTask::onRunWritten(int firstPiece, int count, int error, std::vector<uint8_t*>& buffers,
                                   const std::vector<size_t>& lengths,
                                   const std::vector<TorrentFileWriter::PieceDigest>& digests) {
  // A failed run leaves its pieces unwritten and never reaches the completion check.
  if (error != 0) {
    disownFileNotMade();
    notePieceWriteError(error);
    piecesNotWritten(firstPiece, count);
    if (keeper) keeper->onWriteFailed(this);
    return;
  }
  confirmFileMade();
  // The bytes first: marking the blocks written may start the checks of their pieces.
  if (keeper && !buffers.empty()) keeper->keepWrittenBlocks(this, firstPiece, buffers, lengths, digests);
  piecesWritten(firstPiece, count);
  // The last run of a file whose every block is in: its completion waited for it
  // (and, while its pieces are checked, gives its running place away now).
  completeWhenWritten();
}

// Runs are looked up by owner, so other tasks sharing the writer don't count.
bool TorrentFileTask::writesPending() const { return writer && writer->pendingRuns(this) > 0; }

void TorrentFileTask::dropPendingWrites() {
  if (writer) (void)writer->cancel(this);
}

bool TorrentFileTask::flushBeforeSave() const { return getState() != TASK_STATE_COMPLETE; }

void TorrentFileTask::submitSave(StateSave save) {
  if (saves)
    saves->add(std::move(save));
  else
    DownloadTask::submitSave(std::move(save));
}

}  // namespace nimbrel
