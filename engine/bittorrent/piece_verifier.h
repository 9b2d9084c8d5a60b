#pragma once
// Checks torrent pieces against their SHA-1 on a worker thread, from the bytes
// handed over with the job or, when the job has none, read back from the files they
// were written to, and hands each answer to the engine loop. A piece hashed as it
// was written is answered on the loop's next turn, without the thread. One per
// torrent task; the thread starts with the first piece submitted.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/download/file_descriptor_pool.h"

struct event;

namespace nimbrel {

class DownloadLocalServer;

class PieceVerifier {
 public:
  // Where one stretch of a piece lies on disk.
  struct Part {
    FileDescriptorPool::Handle file;  // the file, read through the engine's pool
    uint64_t offset = 0;              // bytes into the file
    uint64_t length = 0;              // bytes
  };
  // Bytes of a piece held in memory (malloc heap, owned).
  struct Bytes {
    explicit Bytes(uint8_t* data = nullptr, size_t length = 0) : data(data), length(length) {}
    Bytes(Bytes&& other) noexcept : data(other.data), length(other.length) { other.data = nullptr; }
    Bytes& operator=(Bytes&& other) noexcept;
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    ~Bytes();
    uint8_t* data;
    size_t length;
  };
  struct Job {
    int32_t piece = 0;
    uint64_t generation = 0;  // handed back unchanged: lets the owner drop stale answers
    uint8_t expected[20] = {};
    std::vector<Part> parts;     // in piece order: where to read the bytes
    std::vector<Bytes> memory;   // in piece order: the bytes themselves (then parts is not read)
    bool hashed = false;         // digest is the SHA-1 of the piece already (nothing is read)
    uint8_t digest[20] = {};
  };
  enum Outcome {
    MATCH,       // the bytes hash to the expected value
    MISMATCH,    // they do not
    UNREADABLE,  // a file could not be opened or was too short
  };
  struct Answer {
    int32_t piece = 0;
    uint64_t generation = 0;
    Outcome outcome = MISMATCH;
    // UNREADABLE: the part that could not be read (index into the job's parts)
    // and the errno (EIO for a file too short).
    int failedPart = -1;
    int error = 0;
  };
  // Called on the loop thread for each answer, while the verifier lives.
  using AnswerHandler = std::function<void(const Answer&)>;

  // loop: where answers are posted. Loop thread.
  PieceVerifier(DownloadLocalServer* loop, AnswerHandler handler);
  // Stops the thread (the piece being hashed is finished first) and drops answers
  // not delivered yet. Loop thread.
  ~PieceVerifier();
  PieceVerifier(const PieceVerifier&) = delete;
  PieceVerifier& operator=(const PieceVerifier&) = delete;

  void submit(Job job);
  // Jobs submitted and not answered yet (queued, being hashed or on the way).
  size_t outstanding() const { return pending.load(); }
  // Bytes of the jobs' memory not hashed yet. Any thread.
  size_t heldBytes() const { return held.load(); }

  // The SHA-1 of the parts, read with pread; false when a part cannot be read whole
  // (its index in *failedPart and the errno in *error).
  static bool hashParts(const std::vector<Part>& parts, uint8_t digest[20], int* failedPart = nullptr,
                        int* error = nullptr);
  // The SHA-1 of the bytes, in order.
  static bool hashBytes(const std::vector<Bytes>& parts, uint8_t digest[20]);

 private:
  struct Delivery;
  void run();
  static void deliver(void* delivery);
  static void deliverReady(int, short, void* verifier);

  DownloadLocalServer* loop;
  AnswerHandler handler;
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> queue;  // guarded by mutex
  bool stopping = false;  // guarded by mutex
  std::atomic<size_t> pending{0};
  std::atomic<size_t> held{0};
  std::thread worker;
  // Answers of checks hashed already, delivered together on the loop's next turn.
  std::vector<Delivery*> readyAnswers;
  struct event* readyEvent = nullptr;
};

}  // namespace nimbrel
