/*
 * Compares torrent pieces with their expected SHA-1 and reports each result on the loop thread.
 * submit() sends a job down one of two paths: a piece with a ready digest joins readyAnswers for
 * deliverReady(), others are queued for run() on the worker thread, which posts its answer to the
 * loop. Both paths end in deliver(), which calls the handler. The shared alive flag lets answers
 * outlast the verifier: the destructor clears it, and deliver() then drops them.
 */
#include "engine/bittorrent/piece_verifier.h"

#include <event2/event.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/download/download_local_server.h"

namespace nimbrel {
namespace {

// 1 MiB, the most one pread asks for and the size of each hashing thread's buffer.
constexpr size_t kReadChunk = 1 << 20;

}  // namespace

// One answer on its way to the loop. It shares ownership of alive, so the flag can be read after
// the verifier is gone; owner may be used only while the flag is true.
struct PieceVerifier::Delivery {
  std::shared_ptr<std::atomic<bool>> alive;
  PieceVerifier* owner;
  Answer answer;
};

PieceVerifier::Bytes& PieceVerifier::Bytes::operator=(Bytes&& other) noexcept {
  if (this != &other) {
    free(data);
    data = other.data;
    length = other.length;
    // The source gives up its pointer, so the block is freed once, by its new owner.
    other.data = nullptr;
  }
  return *this;
}

PieceVerifier::Bytes::~Bytes() { free(data); }

PieceVerifier::PieceVerifier(DownloadLocalServer* loop, AnswerHandler handler)
    : loop(loop), handler(std::move(handler)) {}

PieceVerifier::~PieceVerifier() {
  // Cleared first, so answers already posted to the loop are dropped when they arrive. The join at
  // the end keeps the mutex, queue and loop pointer alive for as long as run() uses them.
  alive->store(false);
  if (readyEvent) event_free(readyEvent);
  for (Delivery* delivery : readyAnswers) delete delivery;
  readyAnswers.clear();
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    queue.clear();
  }
  wake.notify_all();
  if (worker.joinable()) worker.join();
}

void PieceVerifier::submit(Job job) {
  pending += 1;
  // A job with a digest that still carries memory or parts goes to the worker, which releases them
  // there.
  if (job.hashed && job.memory.empty() && job.parts.empty() && loop && loop->getEventBase()) {
    // Hashed as it was written: nothing to read or hash. Answered on the loop's next
    // turn, with the others ready by then, not through the thread and back.
    auto* delivery = new Delivery{alive, this, Answer{job.piece, job.generation, MISMATCH}};
    if (std::equal(job.digest, job.digest + 20, job.expected)) delivery->answer.outcome = MATCH;
    readyAnswers.push_back(delivery);
    if (!readyEvent) readyEvent = event_new(loop->getEventBase(), -1, 0, &PieceVerifier::deliverReady, this);
    // Activated only for the first answer of a batch; later ones join the list and go out with the
    // same callback.
    if (readyEvent && readyAnswers.size() == 1) event_active(readyEvent, EV_TIMEOUT, 0);
    if (readyEvent) return;
    // No event could be created, so the answer is withdrawn and the job takes the worker's path.
    // pending already counts it.
    readyAnswers.pop_back();
    delete delivery;
  }
  for (const Bytes& bytes : job.memory) held += bytes.length;
  {
    std::lock_guard<std::mutex> lock(mutex);
    queue.push_back(std::move(job));
  }
  if (!worker.joinable()) worker = std::thread([this] { run(); });
  wake.notify_one();
}

// Returns false with failedPart and error untouched when the digest itself fails, so an UNREADABLE
// answer with failedPart -1 does not point to a file.
bool PieceVerifier::hashParts(const std::vector<Part>& parts, uint8_t digest[20], int* failedPart, int* error) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1) return false;
  thread_local std::unique_ptr<uint8_t[]> buffer(new uint8_t[kReadChunk]);
  auto fail = [&](size_t index, int reason) {
    if (failedPart) *failedPart = static_cast<int>(index);
    if (error) *error = reason;
    return false;
  };
  for (size_t index = 0; index < parts.size(); ++index) {
    const Part& part = parts[index];
    // A file removed or replaced since it was written is no longer the download's.
    if (!FileDescriptorPool::atItsPath(part.file)) return fail(index, part.file ? ENOENT : EBADF);
    int reason = 0;
    FileDescriptorPool::Lease held = FileDescriptorPool::instance().lease(part.file, &reason);
    if (!held) return fail(index, reason != 0 ? reason : EBADF);
    uint64_t done = 0;
    // A part of 2.5 MiB takes reads of 1, 1 and 0.5 MiB, and short reads simply continue from
    // done. A read of 0 bytes means the file ends too early and is reported as EIO.
    while (done < part.length) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(kReadChunk, part.length - done));
      ssize_t got = ::pread(held.descriptor(), buffer.get(), want, static_cast<off_t>(part.offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return fail(index, got < 0 ? errno : EIO);
      if (EVP_DigestUpdate(context.get(), buffer.get(), static_cast<size_t>(got)) != 1) return false;
      done += static_cast<uint64_t>(got);
    }
  }
  unsigned int length = 0;
  return EVP_DigestFinal_ex(context.get(), digest, &length) == 1 && length == 20;
}

bool PieceVerifier::hashBytes(const std::vector<Bytes>& parts, uint8_t digest[20]) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1) return false;
  for (const Bytes& part : parts)
    if (part.length > 0 && EVP_DigestUpdate(context.get(), part.data, part.length) != 1) return false;
  unsigned int length = 0;
  return EVP_DigestFinal_ex(context.get(), digest, &length) == 1 && length == 20;
}

void PieceVerifier::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait(lock, [this] { return stopping || !queue.empty(); });
      // Stopping wins over queued jobs, so the destructor waits for at most the job in progress.
      if (stopping) return;
      // Taken out under the lock but hashed outside it, so submit() on the loop thread is not held
      // up by disk reads.
      job = std::move(queue.front());
      queue.pop_front();
    }
    auto* delivery = new Delivery{alive, this, Answer{job.piece, job.generation, MISMATCH}};
    uint8_t digest[20];
    bool hashed = job.hashed ? (memcpy(digest, job.digest, sizeof digest), true)
                  : job.memory.empty()
                      ? hashParts(job.parts, digest, &delivery->answer.failedPart, &delivery->answer.error)
                      : hashBytes(job.memory, digest);
    job.parts.clear();  // the files' handles go on this thread, not with the job's answer
    size_t bytes = 0;
    for (const Bytes& part : job.memory) bytes += part.length;
    // Freed before the answer is posted, so heldBytes() has already dropped when the handler runs.
    job.memory.clear();
    held -= bytes;
    if (!hashed)
      delivery->answer.outcome = UNREADABLE;
    else if (std::equal(digest, digest + 20, job.expected))
      delivery->answer.outcome = MATCH;
    if (!loop->post(deliver, delivery)) delete delivery;
  }
}

void PieceVerifier::deliverReady(int, short, void* argument) {
  auto* self = static_cast<PieceVerifier*>(argument);
  std::vector<Delivery*> ready;
  // The list is emptied first, so a handler that submits another hashed piece starts a new batch
  // and activates the event again.
  ready.swap(self->readyAnswers);
  // A handler may destroy the verifier. This copy keeps the flag readable, and the answers left in
  // ready, which the destructor cannot see, are deleted here.
  std::shared_ptr<std::atomic<bool>> alive = self->alive;
  for (size_t i = 0; i < ready.size(); ++i) {
    if (!alive->load()) {
      for (size_t j = i; j < ready.size(); ++j) delete ready[j];
      return;
    }
    deliver(ready[i]);
  }
}

void PieceVerifier::deliver(void* argument) {
  std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(argument));
  if (!delivery->alive->load()) return;
  // Lowered before the handler runs, so outstanding() called from it no longer counts this job.
  // Nothing of the owner is touched after the handler returns.
  delivery->owner->pending -= 1;
  delivery->owner->handler(delivery->answer);
}

}  // namespace nimbrel
