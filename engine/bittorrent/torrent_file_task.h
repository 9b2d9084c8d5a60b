#pragma once
// The child download of one file of a torrent (task type 2) whose write cache hands
// its runs to the torrent's file writer thread instead of writing them in place.
// The pieces of a run count as written once the writer reports it; completing waits
// (without blocking the loop) for the runs under way, and stopping drops the runs
// not begun yet.
#include <atomic>
#include <memory>
#include <vector>

#include "engine/bittorrent/torrent_file_writer.h"
#include "engine/download/download_task.h"

namespace nimbrel {

class SaveBatch;

// Takes the bytes of blocks that reached the file, for the piece checks.
class WrittenBlockKeeper {
 public:
  virtual ~WrittenBlockKeeper() = default;
  // count blocks from firstBlock of child on; buffers[i] holds lengths[i] bytes of
  // block firstBlock + i (malloc heap; null for blocks of the digested pieces).
  // The keeper takes a buffer by setting it to null; the others are freed by the
  // caller. digests: the pieces wholly in those blocks.
  virtual void keepWrittenBlocks(DownloadTask* child, int firstBlock, std::vector<uint8_t*>& buffers,
                                 const std::vector<size_t>& lengths,
                                 const std::vector<TorrentFileWriter::PieceDigest>& digests) = 0;
  // A run of child could not be written: its blocks are missing again (and the
  // child, when it still runs, must fetch them).
  virtual void onWriteFailed(DownloadTask* child) = 0;
};

class TorrentFileTask : public DownloadTask, public TorrentFileWriter::RunOwner {
 public:
  // The torrent-child arguments of DownloadTask, the writer (not owned; it outlives
  // the child's writes), who keeps the written blocks (null: nobody) and the batch
  // its saves join (not owned; null: they go to the state writer one by one).
  TorrentFileTask(int id, std::string name, std::string savePath, uint64_t fileLength, std::string url,
                  int fileIndex, int firstOffset, uint64_t fileStart, std::string hash, std::string token,
                  TorrentFileWriter* writer, WrittenBlockKeeper* keeper = nullptr, SaveBatch* saves = nullptr);
  ~TorrentFileTask() override;

  // Copies the parts into one buffer for the writer.
  int writePieceParts(int piece, int offsetInPiece, int count, const iovec* parts, int partCount,
                      int64_t length) override;
  // Hands the cache's own buffers to the writer (no copy).
  int writePieceBuffers(int piece, int offsetInPiece, int count, uint8_t** buffers, const int32_t* lengths,
                        int64_t length) override;
  // The writer's report of a run (loop thread).
  void onRunWritten(int firstPiece, int count, int error, std::vector<uint8_t*>& buffers,
                    const std::vector<size_t>& lengths,
                    const std::vector<TorrentFileWriter::PieceDigest>& digests) override;
  void onFileWritten(const struct stat& info) override { noteFileWritten(info); }

 protected:
  bool writesPending() const override;
  void dropPendingWrites() override;
  void submitSave(StateSave save) override;
  // Not for the save of a finished file: every piece of a torrent's file is
  // checked again whenever its torrent starts, and flushing a whole finished file
  // costs as much as writing it did.
  bool flushBeforeSave() const override;

 private:
  // The file offset of a run starting offsetInPiece bytes into piece, and how many
  // of length bytes lie inside the file; false (the pieces reported not written)
  // when the run cannot be written.
  bool runPlace(int piece, int offsetInPiece, int count, int64_t length, uint64_t* position, uint64_t* inside);
  TorrentFileWriter::Run newRun(int piece, int count, uint64_t position);

  TorrentFileWriter* writer;
  WrittenBlockKeeper* keeper;
  SaveBatch* saves;
  uint64_t streamStart;  // the torrent's stream offset of the file's first byte
  std::shared_ptr<TorrentFileWriter::File> file;  // the task's file, as the writer writes it
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace nimbrel
