#pragma once
// The child download of one file of a torrent (task type 2) whose write cache hands
// its runs to the torrent's file writer thread instead of writing them in place.
// The pieces of a run count as written once the writer reports it; stopping and
// completing wait for the writes under way.
#include <atomic>
#include <memory>

#include "engine/bittorrent/torrent_file_writer.h"
#include "engine/download/download_task.h"

namespace nimbrel {

class TorrentFileTask : public DownloadTask {
 public:
  // The torrent-child arguments of DownloadTask, and the writer (not owned; it
  // outlives the child's writes).
  TorrentFileTask(int id, std::string name, std::string savePath, uint64_t fileLength, std::string url,
                  int fileIndex, int firstOffset, uint64_t fileStart, std::string hash, std::string token,
                  TorrentFileWriter* writer);
  ~TorrentFileTask() override;

  // Copies the parts into one buffer for the writer.
  int writePieceParts(int piece, int offsetInPiece, int count, const iovec* parts, int partCount,
                      int64_t length) override;
  // Hands the cache's own buffers to the writer (no copy).
  int writePieceBuffers(int piece, int offsetInPiece, int count, uint8_t** buffers, const int32_t* lengths,
                        int64_t length) override;
  // The writer's report of a run (loop thread).
  void onRunWritten(int firstPiece, int count, bool written);

 protected:
  void waitForWrites() override;

 private:
  // The file offset of a run starting offsetInPiece bytes into piece, and how many
  // of length bytes lie inside the file; false (the pieces reported not written)
  // when the run cannot be written.
  bool runPlace(int piece, int offsetInPiece, int count, int64_t length, uint64_t* position, uint64_t* inside);
  TorrentFileWriter::Run newRun(int piece, int count, uint64_t position);

  TorrentFileWriter* writer;
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace nimbrel
