#include "engine/bittorrent/torrent_file_task.h"

#include <algorithm>

#include "engine/bittorrent/torrent_file_writer.h"

namespace nimbrel {

TorrentFileTask::TorrentFileTask(int id, std::string name, std::string savePath, uint64_t fileLength,
                                 std::string url, int fileIndex, int firstOffset, uint64_t fileStart,
                                 std::string hash, std::string token, TorrentFileWriter* writer)
    : DownloadTask(id, std::move(name), std::move(savePath), fileLength, std::move(url), TASK_TYPE_TORRENT_FILE,
                   fileIndex, firstOffset, fileStart, std::move(hash), std::move(token)),
      writer(writer) {}

TorrentFileTask::~TorrentFileTask() { alive->store(false); }

int TorrentFileTask::writePieceParts(int piece, int offsetInPiece, int count, const iovec* parts, int partCount,
                                     int64_t length) {
  uint64_t total = getTotalLength();
  uint64_t position = piece == 0 ? 0
                                 : static_cast<uint64_t>(piece) * kPieceLength + static_cast<uint64_t>(offsetInPiece) -
                                       static_cast<uint64_t>(getFirstOffset());
  if (!writer || length < 0 || position >= total) {
    piecesNotWritten(piece, count);
    return -1;
  }
  // The parts that hold the file's bytes, the last one cut at the file's end.
  uint64_t remaining = std::min<uint64_t>(static_cast<uint64_t>(length), total - position);
  TorrentFileWriter::Run run;
  run.data = writer->takeBuffer(static_cast<size_t>(remaining));
  for (int i = 0; i < partCount && run.data.size() < remaining; ++i) {
    size_t take = static_cast<size_t>(std::min<uint64_t>(parts[i].iov_len, remaining - run.data.size()));
    const auto* bytes = static_cast<const uint8_t*>(parts[i].iov_base);
    run.data.insert(run.data.end(), bytes, bytes + take);
  }
  run.alive = alive;
  run.task = this;
  run.firstPiece = piece;
  run.count = count;
  run.path = getFilePath();
  run.fileLength = total;
  run.offset = position;
  writer->submit(std::move(run));
  return 0;
}

void TorrentFileTask::onRunWritten(int firstPiece, int count, bool written) {
  if (written)
    piecesWritten(firstPiece, count);
  else
    piecesNotWritten(firstPiece, count);
}

void TorrentFileTask::waitForWrites() {
  if (writer) writer->drain();
}

}  // namespace nimbrel
