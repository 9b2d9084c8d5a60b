#include "engine/bittorrent/torrent_file_writer.h"

#include <event2/event.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "engine/download/download_local_server.h"

namespace nimbrel {
namespace {

struct ReportCall {
  std::shared_ptr<std::atomic<bool>> alive;
  TorrentFileWriter* writer;
};

std::mutex writeFunctionMutex;
TorrentFileWriter::WriteFunction& installedWriteFunction() {
  static TorrentFileWriter::WriteFunction function;
  return function;
}

TorrentFileWriter::WriteFunction currentWriteFunction() {
  std::lock_guard<std::mutex> lock(writeFunctionMutex);
  return installedWriteFunction();
}

}  // namespace

void TorrentFileWriter::setWriteFunction(WriteFunction function) {
  std::lock_guard<std::mutex> lock(writeFunctionMutex);
  installedWriteFunction() = std::move(function);
}

TorrentFileWriter::File::~File() {
  if (fd >= 0) ::close(fd);
}

TorrentFileWriter::Run::~Run() {
  for (uint8_t* buffer : buffers) free(buffer);
}

TorrentFileWriter::TorrentFileWriter(DownloadLocalServer* loop) : loop(loop) {}

TorrentFileWriter::~TorrentFileWriter() {
  alive->store(false);
  std::deque<Run> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    dropped.swap(queue);
  }
  changed.notify_all();
  if (worker.joinable()) worker.join();
}

size_t TorrentFileWriter::queuedBytes() const {
  std::lock_guard<std::mutex> lock(mutex);
  return queued;
}

void TorrentFileWriter::submit(Run run) {
  pending[run.owner] += 1;
  {
    std::lock_guard<std::mutex> lock(mutex);
    queued += run.bytes;
    if (queued >= kMaxQueuedBytes) full.store(true);
    queue.push_back(std::move(run));
  }
  if (!worker.joinable()) worker = std::thread([this] { runThread(); });
  changed.notify_all();
}

int TorrentFileWriter::cancel(const RunOwner* owner) {
  std::vector<Run> dropped;
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = queue.begin(); it != queue.end();) {
      if (it->owner != owner) {
        ++it;
        continue;
      }
      queued -= it->bytes;
      dropped.push_back(std::move(*it));
      it = queue.erase(it);
    }
    // A full writer that drained this way is reported like one that wrote its way down.
    if (!dropped.empty() && full.load() && queued < kResumeBytes && !drained) {
      drained = true;
      post = !reportPosted && !stopping;
      reportPosted = reportPosted || post;
    }
  }
  if (post) {
    // On a later loop turn: the caller is in the middle of a stop.
    auto* call = new ReportCall{alive, this};
    timeval now{0, 0};
    if (event_base_once(loop->getEventBase(), -1, EV_TIMEOUT, [](int, short, void* argument) { onFinished(argument); },
                        call, &now) != 0) {
      delete call;
      std::lock_guard<std::mutex> lock(mutex);
      reportPosted = false;
    }
  }
  auto found = pending.find(owner);
  if (found != pending.end()) {
    found->second -= static_cast<int>(dropped.size());
    if (found->second <= 0) pending.erase(found);
  }
  return static_cast<int>(dropped.size());
}

int TorrentFileWriter::pendingRuns(const RunOwner* owner) const {
  auto found = pending.find(owner);
  return found == pending.end() ? 0 : found->second;
}

int TorrentFileWriter::writeRun(Run& run) {
  if (!run.file || run.file->descriptor() < 0) return EBADF;
  WriteFunction write = currentWriteFunction();
  std::vector<iovec> parts;
  parts.reserve(run.buffers.size());
  for (size_t i = 0; i < run.buffers.size(); ++i)
    if (run.lengths[i] > 0) parts.push_back(iovec{run.buffers[i], run.lengths[i]});
  size_t next = 0, done = 0;
  while (next < parts.size()) {
    int batch = static_cast<int>(std::min<size_t>(parts.size() - next, kBuffersPerWrite));
    uint64_t at = run.offset + done;
    ssize_t written = write ? write(run.file->descriptor(), parts.data() + next, batch, at)
                            : ::pwritev(run.file->descriptor(), parts.data() + next, batch, static_cast<off_t>(at));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return EIO;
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
  return done == run.bytes ? 0 : EIO;
}

void TorrentFileWriter::runThread() {
  for (;;) {
    Run run;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [this] { return stopping || !queue.empty(); });
      if (stopping) return;
      run = std::move(queue.front());
      queue.pop_front();
    }
    run.error = writeRun(run);
    run.file.reset();
    // The bytes are in the system's cache now: buffers nobody keeps go at once.
    if (!run.keepBuffers || run.error != 0) {
      for (uint8_t* buffer : run.buffers) free(buffer);
      run.buffers.clear();
    }
    bool post = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      queued -= run.bytes;
      if (full.load() && queued < kResumeBytes) drained = true;
      finished.push_back(std::move(run));
      post = !reportPosted && !stopping;
      reportPosted = reportPosted || post;
    }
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
  bool drainedNow = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    done.swap(finished);
    reportPosted = false;
    if (drained) {
      drained = false;
      full.store(false);
      drainedNow = true;
    }
  }
  // A report may end in the writer's own destruction (a torrent that stops).
  std::shared_ptr<std::atomic<bool>> writerAlive = alive;
  for (Run& run : done) {
    if (!writerAlive->load()) return;
    // Counted out just before its owner hears of it: the owner's later runs of this
    // report are still pending while it learns of an earlier one.
    auto found = pending.find(run.owner);
    if (found != pending.end() && --found->second <= 0) pending.erase(found);
    if (run.alive && run.alive->load())
      run.owner->onRunWritten(run.firstPiece, run.count, run.error, run.buffers, run.lengths);
  }
  if (drainedNow && drainedHandler && writerAlive->load()) drainedHandler();
}

}  // namespace nimbrel
