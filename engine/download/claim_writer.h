#pragma once
// The engine's writer of path claims and maker of the files claimed, on a thread of
// its own: a download hands over the claim of its free path and is answered later,
// on its loop, with its file made; the loop never waits for the disk or for
// another program's lock on the engine database.
//
// A file is made only under a claim on the disk, and handed to its download only
// once the claim names it (device, inode number and birth time on the disk):
// whatever happens after, that file is known as the engine's, and nothing put at
// the path later is. Where the file system makes unnamed files (O_TMPFILE), the
// file is made first and linked at its path after the one commit of its claim with
// its identity; elsewhere the claim is committed, the file made at its path and its
// identity committed next. The commits of consecutive batches go together (the
// identities of one with the claims of the next): a torrent of many files pays
// about one flush to the disk per batch.
//
// Files made are held open for their downloads, at most openAheadLimit() at a time,
// the first in line; the others are closed, and opened again on the writer's
// thread, in the order made, as their downloads take those held, before the files
// of new claims are made (a download opening its file itself checks likewise that
// it is still the file made). A claim whose file goes unused is dropped with it:
// the file is removed while it is still the empty file made, and the claim deleted.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/common/file_key.h"
#include "engine/common/state_store.h"

namespace nimbrel {

class DownloadLocalServer;

class ClaimWriter {
 public:
  // Descriptors made ahead and not taken yet, at most (fewer under a low limit on
  // open files: see openAheadLimit). A torrent claims its files up to a batch and a
  // half ahead of the one starting (512 a batch).
  static constexpr size_t kMostFilesOpenAhead = 512;
  // Unnamed files made at once before their claims are committed, at most.
  static constexpr size_t kMostUnnamedFiles = 512;
  // Threads that make a round's files together (the writer's own among them), one
  // for every kFilesForEachMaker files of the round, each taking the files of one
  // folder at a time: the unnamed files before the claims are committed, the others
  // at their paths after.
  static constexpr size_t kFileMakers = 4;
  static constexpr size_t kFilesForEachMaker = 16;
  // How long claims are tried again while another connection holds the engine
  // database's lock; the files are then made without a stored claim (this
  // process still knows them as its downloads'), and the next claims are tried
  // again as usual.
  static constexpr std::chrono::seconds kBusyGiveUp{60};
  // The pause between two tries while the lock is held (each try also waits the
  // database's busy time-out).
  static constexpr std::chrono::milliseconds kBusyPause{100};

  // The claim of one download on its free path.
  struct Claim {
    std::string path;  // local encoding
    std::string url;   // the download's link
    // The folder made again when the file's folder is found missing (local
    // encoding); empty: a missing folder fails the claim.
    std::string folder;
  };

  enum class Outcome : uint8_t {
    kPending,  // not answered yet
    kMade,     // the file is made under the claim (takeFile)
    kTaken,    // something was at the path: its download looks at it itself
    kFailed,   // the file could not be made (error)
  };

  // The claims handed over together.
  class Batch {
   public:
    ~Batch();
    Outcome outcome(size_t index) const;
    // Waits until the claim at index is answered. Never on the engine loop (tests).
    Outcome wait(size_t index);
    // The errno of a claim that failed.
    int error(size_t index) const;
    // True when the claim, naming its file, is on the disk; false when it could
    // not be stored (the file was made all the same).
    bool stored(size_t index) const;
    // The file made for the claim (kMade).
    FileKey file(size_t index) const;
    // The file made for the claim, opened read-write (the caller's to close), once
    // per index; *facts its facts. -1 when it is not made, or is no longer the empty
    // file made at the path (removed, replaced, written into): it is then not the
    // caller's, and the claim is dropped (the file stays).
    int takeFile(size_t index, FileFacts* facts);
    // The file made for the claim, taken without opening it when the writer does not
    // hold it open: true, with *facts the file as made and *notMade what drops the
    // claim should the file prove not to be that empty file when first opened
    // (FileDescriptorPool::adoptMade). false, with nothing taken, when the writer
    // holds it open (takeFile takes that descriptor) or it is not the caller's.
    bool takeUnopened(size_t index, FileFacts* facts, std::function<void()>* notMade);
    // The claim at index is done with and its file unused: a file made for it is
    // removed (while it is still the empty file made at the path) and the claim
    // deleted; one not made yet is never made. Once per index; nothing after
    // takeFile.
    void drop(size_t index);
    // callback runs on the loop of loop (the engine loop) once the claim at index
    // is answered, on a later turn when it is already. Any thread.
    void whenAnswered(size_t index, DownloadLocalServer* loop, std::function<void()> callback);
    size_t size() const { return claims.size(); }

   private:
    friend class ClaimWriter;
    // Where a claim is on its way.
    enum class Step : uint8_t {
      kQueued,     // not looked at yet
      kUnnamed,    // its file made unnamed, to be linked once the claim is committed
      kBare,       // to be committed without a file, then made at its path
      kMadeBare,   // made at its path: its identity to be committed
      kAnswered,
    };
    struct Waiter {
      size_t index;
      DownloadLocalServer* loop;
      std::function<void()> callback;
    };
    struct Entry {
      Step step = Step::kQueued;
      Outcome outcome = Outcome::kPending;
      int error = 0;
      bool stored = false;
      bool dropped = false;  // by its download (drop)
      bool taken = false;    // by its download (takeFile)
      int fd = -1;           // held open for the download; -1 when closed
      FileFacts made;        // the file as it was made
    };
    // Answers the claim at index (writer thread); the waiters of it are moved to
    // due. false when the download dropped the claim meanwhile: what the writer
    // made for it is its to undo.
    bool answer(size_t index, Outcome outcome, int error, std::vector<Waiter>* due);
    ClaimWriter* writer = nullptr;
    std::string database;
    std::vector<Claim> claims;
    mutable std::mutex mutex;
    std::condition_variable answered;
    std::vector<Entry> entries;  // by index, guarded by mutex
    std::vector<Waiter> waiters;  // guarded by mutex
  };

  // A download's claim in a batch. The claim is dropped (Batch::drop) with the
  // ticket unless its file was taken.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(std::shared_ptr<Batch> batch, size_t index) : batch(std::move(batch)), index(index) {}
    Ticket(Ticket&& other) noexcept : batch(std::move(other.batch)), index(other.index) {}
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { reset(); }
    explicit operator bool() const { return batch != nullptr; }
    Outcome outcome() const { return batch ? batch->outcome(index) : Outcome::kFailed; }
    int error() const { return batch ? batch->error(index) : 0; }
    bool stored() const { return batch && batch->stored(index); }
    FileKey file() const { return batch ? batch->file(index) : FileKey(); }
    // See Batch::takeFile; the ticket is empty afterwards.
    int takeFile(FileFacts* facts);
    // See Batch::takeUnopened; the ticket is empty after a take.
    bool takeUnopened(FileFacts* facts, std::function<void()>* notMade);
    void whenAnswered(DownloadLocalServer* loop, std::function<void()> callback) const {
      if (batch) batch->whenAnswered(index, loop, std::move(callback));
    }
    // Drops the claim (Batch::drop) and empties the ticket.
    void reset();

   private:
    std::shared_ptr<Batch> batch;
    size_t index = 0;
  };

  // The process's writer; its thread starts with the first batch.
  static ClaimWriter& instance();

  ClaimWriter() = default;
  // Writes what is still queued, then ends the thread.
  ~ClaimWriter();
  ClaimWriter(const ClaimWriter&) = delete;
  ClaimWriter& operator=(const ClaimWriter&) = delete;

  // Queues the claims for the engine database at database (empty: none is stored;
  // the files are made all the same), behind those handed over before. Any thread.
  // Never null.
  std::shared_ptr<Batch> submit(std::string database, std::vector<Claim> claims);
  // Deletes the claim of url on path (in the order of what was handed over before):
  // its file needs it no more. Any thread.
  void dropClaim(const std::string& database, std::string path, std::string url) {
    queueDrop(database, std::move(path), std::move(url));
  }
  // Opens the writer's connection to the engine database on its thread, ahead of
  // the first batch.
  void connectAhead(std::string database);
  // For the end of the engine: waits until every claim and drop handed over is
  // written (a lock held by another program is waited for once more at most),
  // then closes the connection; from then on each batch opens its own. Any
  // thread but the writer's.
  void finish();
  // Waits until every claim and drop handed over so far is written (tests).
  void waitIdle();
  // Claims handed over and not answered yet.
  size_t claimsUnanswered() const;
  // Descriptors made ahead and not taken or dropped yet.
  size_t filesOpenAhead() const;
  // Files made ahead that their downloads took, since the process started (tests).
  uint64_t filesTaken() const;
  // Files made ahead, closed for want of room and opened again by the writer, since
  // the process started (tests).
  uint64_t filesReopened() const;
  // Commits tried again because another connection held the database's lock,
  // since the process started (tests).
  uint64_t busyTries() const;
  // The bound on filesOpenAhead: kMostFilesOpenAhead, or a quarter of the engine's
  // descriptor pool when that is less (at least 1).
  static size_t openAheadLimit();
  // Tests: at most most files held open ahead (0: every file made is closed until
  // its download opens it); SIZE_MAX restores the bound above.
  static void setMostFilesOpenAhead(size_t most);
  // Tests: false makes every file be made at its path after its claim is
  // committed, as on a file system that makes no unnamed files; true restores.
  static void setUnnamedFiles(bool allowed);

 private:
  friend class Batch;
  // A claim in the writer's hands.
  struct InFlight {
    std::shared_ptr<Batch> batch;
    size_t index;
  };
  void run();
  // One commit: the claims of the batches taken, the identities of the files made
  // in the last round, the drops; then the files made or linked.
  void round(std::vector<std::shared_ptr<Batch>> fresh, std::vector<InFlight> toRecord,
             std::vector<std::pair<std::string, std::string>> drops, const std::string& database);
  // Commits changes (tries again while another connection holds the lock); true
  // when they are on the disk.
  bool commit(const std::string& database, const StateStore::ClaimChanges& changes);
  // Queues the deletion of a claim (any thread).
  void queueDrop(const std::string& database, std::string path, std::string url);
  // A descriptor made ahead is held (true) or let go (false); whether it may be held.
  bool holdDescriptor();
  void releaseDescriptor(bool taken);
  bool idleLocked() const;
  // A file made ahead and closed for want of room may be opened again now.
  bool reopenDueLocked() const { return !closedAhead.empty() && openAhead < openAheadLimit(); }
  // Opens again the first file of closedAhead still wanted (lock held on entry
  // and on return, not while the file is opened).
  void reopenAhead(std::unique_lock<std::mutex>& lock);

  // Runs make on each of items (each naming its folder) on up to kFileMakers
  // threads, the writer's own among them: one for every kFilesForEachMaker of
  // wanted.
  template <typename Item, typename Make>
  void makeTogether(std::vector<Item>& items, size_t wanted, const Make& make);
  // Runs job on the writer's thread and on helpers of the kept makers at once;
  // returns once every run of it has.
  void runWithMakers(size_t helpers, const std::function<void()>& job);
  void runMaker();

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::shared_ptr<Batch>> queued;  // in the order handed over
  std::vector<InFlight> made;                  // made at their paths, identities to commit
  // Claims (path, url) to delete, by database.
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> drops;
  std::string connectTo;  // a database to connect to ahead
  bool busy = false;      // the thread is in a round
  bool ending = false;
  bool finishing = false;  // the engine ends: no more waiting for another's lock
  size_t unanswered = 0;
  size_t openAhead = 0;
  // Files made ahead and closed for want of room, in the order made (a file taken
  // or dropped meanwhile is passed over).
  std::deque<std::pair<std::weak_ptr<Batch>, size_t>> closedAhead;
  uint64_t reopened = 0;
  uint64_t taken = 0;
  uint64_t tries = 0;
  std::mutex storeMutex;
  std::unique_ptr<StateStore> store;  // guarded by storeMutex; the writer thread's
  bool closeAfterEachRound = false;   // guarded by storeMutex
  std::thread thread;
  // The threads that help make a round's files, kept from round to round.
  std::mutex makerMutex;
  std::condition_variable makerWake;
  std::condition_variable makerDone;
  std::vector<std::thread> makerThreads;        // guarded by makerMutex
  const std::function<void()>* makerJob = nullptr;  // guarded by makerMutex
  uint64_t makerGeneration = 0;                 // guarded by makerMutex
  size_t makersWanted = 0;   // helpers still to start on the job; guarded by makerMutex
  size_t makersRunning = 0;  // helpers not done with it; guarded by makerMutex
  bool makersEnding = false;  // guarded by makerMutex
};

}  // namespace nimbrel
