#include "engine/bittorrent/torrent_file_writer.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "engine/bittorrent/torrent_file_task.h"
#include "engine/download/download_local_server.h"
#include "platform/path.h"

namespace nimbrel {
namespace {


struct ReportCall {
  std::shared_ptr<std::atomic<bool>> alive;
  TorrentFileWriter* writer;
};

}  // namespace

TorrentFileWriter::TorrentFileWriter(DownloadLocalServer* loop) : loop(loop) {}

TorrentFileWriter::~TorrentFileWriter() {
  alive->store(false);
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  changed.notify_all();
  if (worker.joinable()) worker.join();
}

TorrentFileWriter::Run::~Run() {
  for (uint8_t* buffer : buffers) free(buffer);
}

size_t TorrentFileWriter::queuedBytes() const {
  std::lock_guard<std::mutex> lock(mutex);
  return queued;
}

void TorrentFileWriter::submit(Run run) {
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The loop waits here when the disk is slower than the peers.
    changed.wait(lock, [this] { return queued < kMaxQueuedBytes || stopping; });
    queued += run.bytes;
    queue.push_back(std::move(run));
  }
  if (!worker.joinable()) worker = std::thread([this] { runThread(); });
  changed.notify_all();
}

void TorrentFileWriter::drain() {
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return (queue.empty() && !busy) || stopping; });
  }
  report();
}

bool TorrentFileWriter::writeRun(Run& run) {
  int fd = ::open(to_local_path(run.path).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  if (std::find(reserved.begin(), reserved.end(), run.path) == reserved.end()) {
    // Reserving the space at once keeps later writes from waiting for allocation; a
    // file system without it just grows the file.
    struct stat info {};
    if (fstat(fd, &info) == 0 && static_cast<uint64_t>(info.st_size) < run.fileLength)
      (void)posix_fallocate(fd, 0, static_cast<off_t>(run.fileLength));
    reserved.push_back(run.path);
  }
  std::vector<iovec> parts;
  parts.reserve(run.buffers.size());
  for (size_t i = 0; i < run.buffers.size(); ++i)
    if (run.lengths[i] > 0) parts.push_back(iovec{run.buffers[i], run.lengths[i]});
  size_t next = 0, done = 0;
  while (next < parts.size()) {
    int batch = static_cast<int>(std::min<size_t>(parts.size() - next, IOV_MAX));
    ssize_t written = ::pwritev(fd, parts.data() + next, batch, static_cast<off_t>(run.offset + done));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    done += static_cast<size_t>(written);
    // Step past what was written.
    size_t left = static_cast<size_t>(written);
    while (left > 0 && next < parts.size()) {
      if (left >= parts[next].iov_len) {
        left -= parts[next].iov_len;
        ++next;
      } else {
        parts[next].iov_base = static_cast<uint8_t*>(parts[next].iov_base) + left;
        parts[next].iov_len -= left;
        left = 0;
      }
    }
  }
  ::close(fd);
  return done == run.bytes;
}

void TorrentFileWriter::runThread() {
  for (;;) {
    Run run;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [this] { return stopping || !queue.empty(); });
      if (queue.empty()) return;  // stopping, and everything handed over is written
      run = std::move(queue.front());
      queue.pop_front();
      busy = true;
    }
    run.written = writeRun(run);
    // The bytes are in the system's cache now: their buffers go at once.
    for (uint8_t*& buffer : run.buffers) {
      free(buffer);
      buffer = nullptr;
    }
    bool post = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      queued -= run.bytes;
      busy = false;
      finished.push_back(std::move(run));
      post = !reportPosted && !stopping;
      reportPosted = reportPosted || post;
    }
    changed.notify_all();
    if (post) {
      auto* call = new ReportCall{alive, this};
      if (!loop->post(onFinished, call)) delete call;
    }
  }
}

void TorrentFileWriter::onFinished(void* argument) {
  std::unique_ptr<ReportCall> call(static_cast<ReportCall*>(argument));
  if (call->alive->load()) call->writer->report();
}

void TorrentFileWriter::report() {
  std::vector<Run> done;
  {
    std::lock_guard<std::mutex> lock(mutex);
    done.swap(finished);
    reportPosted = false;
  }
  for (Run& run : done)
    if (run.alive && run.alive->load()) run.task->onRunWritten(run.firstPiece, run.count, run.written);
}

}  // namespace nimbrel
