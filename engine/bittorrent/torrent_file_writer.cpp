#include "engine/bittorrent/torrent_file_writer.h"

#include <event2/event.h>
#include <openssl/evp.h>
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

std::function<void()>& installedRunWaitObserver() {
  static std::function<void()> observer;
  return observer;
}

}  // namespace

void TorrentFileWriter::setWriteFunction(WriteFunction function) {
  std::lock_guard<std::mutex> lock(writeFunctionMutex);
  installedWriteFunction() = std::move(function);
}

void TorrentFileWriter::setRunWaitObserver(std::function<void()> observer) {
  std::lock_guard<std::mutex> lock(writeFunctionMutex);
  installedRunWaitObserver() = std::move(observer);
}

TorrentFileWriter::Run::~Run() {
  for (uint8_t* buffer : buffers) free(buffer);
}

TorrentFileWriter::TorrentFileWriter(DownloadLocalServer* loop) : loop(loop) {}

TorrentFileWriter::~TorrentFileWriter() {
  alive->store(false);
  if (wake) event_free(wake);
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
  wakeWorker();
}

void TorrentFileWriter::wakeWorker() {
  event_base* base = loop ? loop->getEventBase() : nullptr;
  if (base && !wake) wake = event_new(base, -1, 0, onWake, this);
  if (!wake) {
    changed.notify_all();
    return;
  }
  if (wakeQueued) return;
  wakeQueued = true;
  event_active(wake, EV_TIMEOUT, 0);
}

void TorrentFileWriter::onWake(int, short, void* self) {
  auto* writer = static_cast<TorrentFileWriter*>(self);
  writer->wakeQueued = false;
  writer->changed.notify_all();
}

int TorrentFileWriter::cancel(const RunOwner* owner) {
  // Every run of owner handed over was reported: none is queued or being written,
  // and the queue need not be searched (a file that finished stops this way).
  if (pending.find(owner) == pending.end()) return 0;
  std::vector<Run> dropped;
  bool post = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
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
    if (writing == owner) {
      std::function<void()> observer;
      {
        std::lock_guard<std::mutex> observerLock(writeFunctionMutex);
        observer = installedRunWaitObserver();
      }
      if (observer) {
        lock.unlock();
        observer();
        lock.lock();
      }
      changed.wait(lock, [this, owner] { return writing != owner; });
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

namespace {

// Hashes the whole pieces of a run as its buffers are written: each buffer lies in
// one piece (buffers are blocks of the 16 KiB grid; pieces are whole blocks).
class RunDigester {
 public:
  RunDigester(TorrentFileWriter::Run& run, uint32_t pieceLength, uint64_t streamLength)
      : run(run), pieceLength(pieceLength), streamLength(streamLength), at(run.streamOffset) {
    if (pieceLength == 0 || !run.keepBuffers || run.bytes == 0) return;
    context.reset(EVP_MD_CTX_new());
    runEnd = run.streamOffset + run.bytes;
  }
  // Takes buffer index (written whole) into the digest of its piece.
  void take(size_t index) {
    size_t length = run.lengths[index];
    uint64_t start = at;
    at += length;
    if (!context || length == 0) return;
    int32_t piece = static_cast<int32_t>(start / pieceLength);
    uint64_t pieceStart = static_cast<uint64_t>(piece) * pieceLength;
    uint64_t pieceEnd = std::min<uint64_t>(pieceStart + pieceLength, streamLength);
    // Only pieces whose every byte lies in this run.
    if (pieceStart < run.streamOffset || pieceEnd > runEnd) return;
    if (piece != current) {
      if (start != pieceStart || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1) return;
      current = piece;
    }
    if (EVP_DigestUpdate(context.get(), run.buffers[index], length) != 1) {
      current = -1;
      return;
    }
    if (start + length != pieceEnd) return;
    TorrentFileWriter::PieceDigest digest;
    digest.piece = piece;
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.sha1, &size) == 1 && size == 20) {
      run.digests.push_back(digest);
      digested.push_back(piece);
    }
    current = -1;
  }
  // Frees the buffers of the digested pieces: their check needs no bytes any more.
  void releaseDigested() {
    if (digested.empty()) return;
    uint64_t offset = run.streamOffset;
    size_t next = 0;
    for (size_t i = 0; i < run.buffers.size(); ++i) {
      int32_t piece = static_cast<int32_t>(offset / pieceLength);
      offset += run.lengths[i];
      while (next < digested.size() && digested[next] < piece) ++next;
      if (next < digested.size() && digested[next] == piece) {
        free(run.buffers[i]);
        run.buffers[i] = nullptr;
      }
    }
  }

 private:
  TorrentFileWriter::Run& run;
  uint32_t pieceLength;
  uint64_t streamLength;
  uint64_t at;          // stream offset of the next buffer
  uint64_t runEnd = 0;
  int32_t current = -1;  // the piece being hashed
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context{nullptr, EVP_MD_CTX_free};
  std::vector<int32_t> digested;  // ascending
};

}  // namespace

int TorrentFileWriter::writeRun(Run& run) {
  if (!run.file) return EBADF;
  // Held open while the run is written: the pool closes only descriptors nobody holds.
  int openError = 0;
  FileDescriptorPool::Lease held = FileDescriptorPool::instance().lease(run.file->handle(), &openError);
  if (!held) return openError != 0 ? openError : EBADF;
  WriteFunction write = currentWriteFunction();
  RunDigester digester(run, pieceLength, streamLength);
  std::vector<iovec> parts;
  std::vector<size_t> bufferOf;  // buffer index of each part
  parts.reserve(run.buffers.size());
  bufferOf.reserve(run.buffers.size());
  for (size_t i = 0; i < run.buffers.size(); ++i) {
    if (run.lengths[i] == 0) continue;
    parts.push_back(iovec{run.buffers[i], run.lengths[i]});
    bufferOf.push_back(i);
  }
  size_t next = 0, done = 0, digestedParts = 0;
  while (next < parts.size()) {
    int batch = static_cast<int>(std::min<size_t>(parts.size() - next, kBuffersPerWrite));
    uint64_t at = run.offset + done;
    ssize_t written = write ? write(held.descriptor(), parts.data() + next, batch, at)
                            : ::pwritev(held.descriptor(), parts.data() + next, batch, static_cast<off_t>(at));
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
    // The buffers written whole are hashed now, while the copy left them in cache.
    for (; digestedParts < next; ++digestedParts) digester.take(bufferOf[digestedParts]);
  }
  if (done != run.bytes) return EIO;
  digester.releaseDigested();
  // The file's state after its last write, for the owner that finishes it: a
  // descriptor at hand here, a call less on the loop there.
  run.described = fstat(held.descriptor(), &run.written) == 0;
  return 0;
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
      writing = run.owner;
    }
    run.error = writeRun(run);
    if (run.error != 0) run.digests.clear();
    run.file.reset();
    // The bytes are in the system's cache now: buffers nobody keeps go at once.
    if (!run.keepBuffers || run.error != 0) {
      for (uint8_t* buffer : run.buffers) free(buffer);
      run.buffers.clear();
    }
    bool post = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      writing = nullptr;
      queued -= run.bytes;
      if (full.load() && queued < kResumeBytes) drained = true;
      finished.push_back(std::move(run));
      post = !reportPosted && !stopping;
      reportPosted = reportPosted || post;
    }
    changed.notify_all();  // a cancel may wait for this run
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
    if (run.alive && run.alive->load()) {
      if (run.error == 0 && run.described) run.owner->onFileWritten(run.written);
      run.owner->onRunWritten(run.firstPiece, run.count, run.error, run.buffers, run.lengths, run.digests);
    }
  }
  if (drainedNow && drainedHandler && writerAlive->load()) drainedHandler();
}

}  // namespace nimbrel
