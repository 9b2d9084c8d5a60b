#include "engine/bittorrent/torrent_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/bittorrent/torrent_file_task.h"
#include "engine/download/download_local_server.h"
#include "platform/path.h"

namespace nimbrel {
namespace {

// Buffers kept for later runs at most, and the largest one kept.
constexpr size_t kSpareBuffers = 4;
constexpr size_t kLargestSpareBuffer = 4 * 1024 * 1024;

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

std::vector<uint8_t> TorrentFileWriter::takeBuffer(size_t size) {
  std::vector<uint8_t> buffer;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!spare.empty()) {
      buffer = std::move(spare.back());
      spare.pop_back();
    }
  }
  buffer.clear();
  buffer.reserve(size);
  return buffer;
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
    queued += run.data.size();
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
  size_t done = 0;
  while (done < run.data.size()) {
    ssize_t written = ::pwrite(fd, run.data.data() + done, run.data.size() - done,
                               static_cast<off_t>(run.offset + done));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    done += static_cast<size_t>(written);
  }
  ::close(fd);
  return done == run.data.size();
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
    bool post = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      queued -= run.data.size();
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
  for (Run& run : done) {
    if (run.alive && run.alive->load()) run.task->onRunWritten(run.firstPiece, run.count, run.written);
    std::lock_guard<std::mutex> lock(mutex);
    if (spare.size() < kSpareBuffers && run.data.capacity() <= kLargestSpareBuffer) spare.push_back(std::move(run.data));
  }
}

}  // namespace nimbrel
