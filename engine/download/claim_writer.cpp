#include "engine/download/claim_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

#include "engine/common/engine_log.h"
#include "engine/common/file_utils.h"
#include "engine/download/download_local_server.h"
#include "engine/download/file_descriptor_pool.h"

namespace nimbrel {
namespace {

std::atomic<bool> unnamedFilesAllowed{true};
std::atomic<size_t> mostOpenAheadChosen{SIZE_MAX};

// The folder holding path.
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// O_TMPFILE fails so where the file system cannot make unnamed files.
bool unnamedUnsupported(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == EMFILE || error == ENFILE;
}

// Runs make (an open or a link at the claim's path); when it finds the folder
// missing and the claim names a folder to make again, makes it and runs make once
// more. make's result, errno set on failure.
template <typename Make>
int withFolder(const ClaimWriter::Claim& claim, Make make) {
  int result = make();
  if (result < 0 && errno == ENOENT && !claim.folder.empty()) {
    if (make_dirs_for_path(claim.folder.c_str()) != 0) {
      errno = ENOENT;
      return -1;
    }
    result = make();
  }
  return result;
}

void postCallback(DownloadLocalServer* loop, std::function<void()> callback) {
  auto* held = new std::function<void()>(std::move(callback));
  auto run = [](void* argument) {
    std::unique_ptr<std::function<void()>> function(static_cast<std::function<void()>*>(argument));
    (*function)();
  };
  if (!loop || !loop->post(run, held)) delete held;  // the loop has ended
}

// Removes the file made at path while it is still that file, empty.
void removeIfUnused(const std::string& path, const FileFacts& made) {
  FileFacts now;
  if (made.identity.known() && describe_path(path, &now) && now.regular && now.identity == made.identity &&
      now.size == 0)
    (void)::unlink(path.c_str());
}

}  // namespace

ClaimWriter& ClaimWriter::instance() {
  // Never destroyed: the engine loop may hand over a batch while the process ends.
  static ClaimWriter* writer = new ClaimWriter();
  return *writer;
}

// The items one after the other in one folder go to one thread: threads making
// files in one folder wait for each other on it. Each is an inode the file system
// allocates: at tens of thousands of files in many folders most of a round's time,
// while the downloads wait for their files.
template <typename Item, typename Make>
void ClaimWriter::makeTogether(std::vector<Item>& items, size_t wanted, const Make& make) {
  std::vector<size_t> runStarts;
  for (size_t at = 0; at < items.size(); ++at)
    if (at == 0 || items[at].folder != items[at - 1].folder) runStarts.push_back(at);
  runStarts.push_back(items.size());
  std::atomic<size_t> nextRun{0};
  std::function<void()> makeInTurn = [&] {
    for (size_t run = nextRun.fetch_add(1); run + 1 < runStarts.size(); run = nextRun.fetch_add(1))
      for (size_t at = runStarts[run]; at < runStarts[run + 1]; ++at) make(items[at]);
  };
  const size_t makerCount = std::min({kFileMakers, wanted / kFilesForEachMaker, runStarts.size() - 1});
  runWithMakers(makerCount > 1 ? makerCount - 1 : 0, makeInTurn);
}

void ClaimWriter::runWithMakers(size_t helpers, const std::function<void()>& job) {
  size_t helping = 0;
  {
    std::lock_guard<std::mutex> lock(makerMutex);
    while (makerThreads.size() < helpers) {
      try {
        makerThreads.emplace_back([this] { runMaker(); });
      } catch (const std::system_error&) {
        break;  // no thread to be had: fewer help
      }
    }
    makerJob = helpers > 0 ? &job : nullptr;
    helping = std::min(helpers, makerThreads.size());
    makersWanted = helping;
    makersRunning = helping;
    makerGeneration += 1;
  }
  if (helping > 0) makerWake.notify_all();
  job();
  std::unique_lock<std::mutex> lock(makerMutex);
  makerDone.wait(lock, [this] { return makersRunning == 0; });
  makerJob = nullptr;
}

void ClaimWriter::runMaker() {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(makerMutex);
  for (;;) {
    makerWake.wait(lock, [&] { return makersEnding || (makerGeneration != seen && makersWanted > 0); });
    if (makersEnding) return;
    seen = makerGeneration;
    makersWanted -= 1;
    const std::function<void()>* job = makerJob;
    lock.unlock();
    (*job)();
    lock.lock();
    if (--makersRunning == 0) makerDone.notify_all();
  }
}

ClaimWriter::~ClaimWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    ending = true;
  }
  changed.notify_all();
  if (thread.joinable()) thread.join();
  {
    std::lock_guard<std::mutex> lock(makerMutex);
    makersEnding = true;
  }
  makerWake.notify_all();
  for (std::thread& maker : makerThreads) maker.join();
}

std::shared_ptr<ClaimWriter::Batch> ClaimWriter::submit(std::string database, std::vector<Claim> claims) {
  auto batch = std::make_shared<Batch>();
  batch->writer = this;
  batch->database = std::move(database);
  batch->claims = std::move(claims);
  batch->entries.resize(batch->claims.size());
  {
    std::lock_guard<std::mutex> lock(mutex);
    unanswered += batch->claims.size();
    queued.push_back(batch);
    if (!thread.joinable()) thread = std::thread([this] { run(); });
  }
  changed.notify_all();
  return batch;
}

void ClaimWriter::connectAhead(std::string database) {
  if (database.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    connectTo = std::move(database);
    if (!thread.joinable()) thread = std::thread([this] { run(); });
  }
  changed.notify_all();
}

void ClaimWriter::queueDrop(const std::string& database, std::string path, std::string url) {
  if (database.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    drops.push_back({database, {std::move(path), std::move(url)}});
    if (!thread.joinable()) thread = std::thread([this] { run(); });
  }
  changed.notify_all();
}

bool ClaimWriter::idleLocked() const { return queued.empty() && made.empty() && drops.empty() && !busy; }

void ClaimWriter::waitIdle() {
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [this] { return idleLocked(); });
}

void ClaimWriter::finish() {
  {
    std::unique_lock<std::mutex> lock(mutex);
    finishing = true;
    changed.notify_all();
    changed.wait(lock, [this] { return idleLocked(); });
    finishing = false;
  }
  std::lock_guard<std::mutex> lock(storeMutex);
  closeAfterEachRound = true;
  store.reset();
}

size_t ClaimWriter::claimsUnanswered() const {
  std::lock_guard<std::mutex> lock(mutex);
  return unanswered;
}

size_t ClaimWriter::filesOpenAhead() const {
  std::lock_guard<std::mutex> lock(mutex);
  return openAhead;
}

uint64_t ClaimWriter::busyTries() const {
  std::lock_guard<std::mutex> lock(mutex);
  return tries;
}

uint64_t ClaimWriter::filesTaken() const {
  std::lock_guard<std::mutex> lock(mutex);
  return taken;
}

uint64_t ClaimWriter::filesReopened() const {
  std::lock_guard<std::mutex> lock(mutex);
  return reopened;
}

void ClaimWriter::setUnnamedFiles(bool allowed) { unnamedFilesAllowed.store(allowed); }

size_t ClaimWriter::openAheadLimit() {
  const size_t chosen = mostOpenAheadChosen.load();
  if (chosen != SIZE_MAX) return chosen;
  return std::max<size_t>(1, std::min(kMostFilesOpenAhead, FileDescriptorPool::instance().capacity() / 4));
}

void ClaimWriter::setMostFilesOpenAhead(size_t most) { mostOpenAheadChosen.store(most); }

bool ClaimWriter::holdDescriptor() {
  FileDescriptorPool::instance().noteOpenElsewhere(1);
  std::lock_guard<std::mutex> lock(mutex);
  openAhead += 1;
  return openAhead <= openAheadLimit();
}

void ClaimWriter::releaseDescriptor(bool wasTaken) {
  FileDescriptorPool::instance().noteOpenElsewhere(-1);
  std::lock_guard<std::mutex> lock(mutex);
  openAhead -= 1;
  if (wasTaken) taken += 1;
  // Room for the files closed ahead, once half the room is free: they are opened
  // again together, not one wake-up of the thread for each (every waiter is
  // woken: the thread may not be the one).
  if (!closedAhead.empty() && openAhead == openAheadLimit() / 2) changed.notify_all();
}

void ClaimWriter::reopenAhead(std::unique_lock<std::mutex>& lock) {
  std::shared_ptr<Batch> batch = closedAhead.front().first.lock();
  const size_t index = closedAhead.front().second;
  closedAhead.pop_front();
  if (!batch) return;
  // Its room, taken before the file is opened.
  openAhead += 1;
  lock.unlock();
  FileDescriptorPool::instance().noteOpenElsewhere(1);
  using Step = Batch::Step;
  auto wanted = [&] {
    const Batch::Entry& entry = batch->entries[index];
    return entry.step == Step::kAnswered && entry.outcome == Outcome::kMade && !entry.taken && !entry.dropped &&
           entry.fd < 0;
  };
  bool stillWanted = false;
  {
    std::lock_guard<std::mutex> batchLock(batch->mutex);
    stillWanted = wanted();
  }
  // Whatever is at the path now: its download checks that it is the file made
  // before taking it, as with a file it opens itself.
  int fd = stillWanted ? ::open(batch->claims[index].path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC) : -1;
  bool kept = false;
  if (fd >= 0) {
    std::lock_guard<std::mutex> batchLock(batch->mutex);
    if (wanted()) {
      batch->entries[index].fd = fd;
      kept = true;
    }
  }
  if (!kept) {
    if (fd >= 0) ::close(fd);
    releaseDescriptor(false);
  }
  // The last hold of a batch undoes what is left of it (taking this mutex).
  batch.reset();
  lock.lock();
  if (kept) reopened += 1;
}

void ClaimWriter::run() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    changed.wait(lock, [this] {
      return ending || !queued.empty() || !made.empty() || !drops.empty() || !connectTo.empty() || reopenDueLocked();
    });
    if (queued.empty() && made.empty() && drops.empty() && connectTo.empty() && ending) return;
    if (reopenDueLocked()) {
      // A file made ahead is opened again for its download first: it is before the
      // files of new claims in line.
      reopenAhead(lock);
      continue;
    }
    busy = true;
    // One database per round: that of the oldest work.
    const std::string database = !made.empty()     ? made.front().batch->database
                                 : !queued.empty() ? queued.front()->database
                                 : !drops.empty()  ? drops.front().first
                                                   : connectTo;
    std::vector<std::shared_ptr<Batch>> fresh;
    for (auto it = queued.begin(); it != queued.end();) {
      if ((*it)->database != database) {
        ++it;
        continue;
      }
      fresh.push_back(std::move(*it));
      it = queued.erase(it);
    }
    std::vector<InFlight> toRecord;
    for (auto it = made.begin(); it != made.end();) {
      if (it->batch->database != database) {
        ++it;
        continue;
      }
      toRecord.push_back(std::move(*it));
      it = made.erase(it);
    }
    std::vector<std::pair<std::string, std::string>> dropped;
    for (auto it = drops.begin(); it != drops.end();) {
      if (it->first != database) {
        ++it;
        continue;
      }
      dropped.push_back(std::move(it->second));
      it = drops.erase(it);
    }
    if (connectTo == database) connectTo.clear();
    lock.unlock();
    if (fresh.empty() && toRecord.empty() && dropped.empty()) {
      std::lock_guard<std::mutex> storeLock(storeMutex);
      if (!closeAfterEachRound) (void)StateStore::keptFor(&store, database);
    } else {
      round(std::move(fresh), std::move(toRecord), std::move(dropped), database);
    }
    lock.lock();
    busy = false;
    changed.notify_all();
  }
}

bool ClaimWriter::commit(const std::string& database, const StateStore::ClaimChanges& changes) {
  if (database.empty()) return false;
  if (changes.empty()) return true;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    bool busyNow = false;
    {
      std::lock_guard<std::mutex> lock(storeMutex);
      StateStore* opened = StateStore::keptFor(&store, database, &busyNow);
      if (opened) {
        if (opened->commitClaims(changes) == 0) {
          if (closeAfterEachRound) store.reset();
          return true;
        }
        busyNow = opened->lastFailureWasBusy();
        // A failure may be the connection's own: the next round opens it again.
        if (!busyNow || closeAfterEachRound) store.reset();
      }
    }
    if (!busyNow || std::chrono::steady_clock::now() - start >= kBusyGiveUp) return false;
    std::unique_lock<std::mutex> lock(mutex);
    if (finishing || ending) return false;
    tries += 1;
    changed.wait_for(lock, kBusyPause, [this] { return finishing || ending; });
  }
}

void ClaimWriter::round(std::vector<std::shared_ptr<Batch>> fresh, std::vector<InFlight> toRecord,
                        std::vector<std::pair<std::string, std::string>> dropped, const std::string& database) {
  using Step = Batch::Step;
  StateStore::ClaimChanges changes;
  std::vector<InFlight> unnamed, bare;
  std::vector<Batch::Waiter> due;
  // A claim that made nothing at its path (a claim stored for it is dropped by
  // the caller).
  auto answer = [&](const InFlight& claim, Outcome outcome, int error) {
    (void)claim.batch->answer(claim.index, outcome, error, &due);
  };
  // The file made for a claim its download dropped meanwhile goes again, with the
  // claim when it was stored. Whether it was dropped, under the batch's mutex.
  auto droppedMeanwhile = [&](const InFlight& claim, bool claimStored, bool linked) {
    Batch& batch = *claim.batch;
    Batch::Entry* entry = nullptr;
    {
      std::lock_guard<std::mutex> lock(batch.mutex);
      entry = &batch.entries[claim.index];
      if (!entry->dropped) return false;
    }
    const Claim& wanted = batch.claims[claim.index];
    if (linked) removeIfUnused(wanted.path, entry->made);
    if (entry->fd >= 0) {
      ::close(entry->fd);
      entry->fd = -1;
      releaseDescriptor(false);
    }
    if (claimStored) queueDrop(database, wanted.path, wanted.url);
    answer(claim, Outcome::kFailed, ECANCELED);
    return true;
  };

  // Unnamed files are held open until they are linked: as many as half the
  // descriptor pool's capacity has room for beside the files held ahead.
  size_t unnamedRoom = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const size_t half = FileDescriptorPool::instance().capacity() / 2;
    unnamedRoom = half > openAhead ? std::min(kMostUnnamedFiles, half - openAhead) : 0;
  }
  // New claims: an unnamed file where the file system makes them, else a claim
  // without a file first (made at its path once the claim is committed).
  struct Making {
    InFlight claim;
    std::string folder;  // where an unnamed file is made
    bool unnamedWanted = false;
    bool taken = false;
    int fd = -1;
    int error = 0;
    bool described = false;
    FileFacts facts;
  };
  std::vector<Making> making;
  const bool unnamedAllowed = unnamedFilesAllowed.load();
  size_t unnamedWanted = 0;
  for (const std::shared_ptr<Batch>& batch : fresh)
    for (size_t index = 0; index < batch->claims.size(); ++index) {
      const InFlight claim{batch, index};
      if (droppedMeanwhile(claim, false, false)) continue;
      Making one;
      one.claim = claim;
      one.folder = folderOf(batch->claims[index].path);
      one.unnamedWanted = unnamedAllowed && unnamedWanted < unnamedRoom;
      if (one.unnamedWanted) unnamedWanted += 1;
      making.push_back(std::move(one));
    }
  auto make = [](Making& one) {
    const Claim& wanted = one.claim.batch->claims[one.claim.index];
    struct stat there {};
    if (::lstat(wanted.path.c_str(), &there) == 0) {
      one.taken = true;
      return;
    }
    if (!one.unnamedWanted) return;
    one.fd = withFolder(wanted, [&] { return ::open(one.folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644); });
    one.error = one.fd < 0 ? errno : 0;
    if (one.fd >= 0) one.described = describe_descriptor(one.fd, &one.facts);
  };
  // Room for the unnamed files at once, made before they start: not file by file
  // by threads that would take the pool's lock from the downloads for each.
  if (unnamedWanted > 0) FileDescriptorPool::instance().makeRoom(unnamedWanted);
  makeTogether(making, unnamedWanted, make);
  for (Making& one : making) {
    const InFlight& claim = one.claim;
    const std::shared_ptr<Batch>& batch = claim.batch;
    const size_t index = claim.index;
    const Claim& wanted = batch->claims[index];
    if (one.taken) {
      answer(claim, Outcome::kTaken, EEXIST);
      continue;
    }
    if (one.unnamedWanted) {
      if (one.fd >= 0 && one.described) {
        (void)holdDescriptor();
        {
          std::lock_guard<std::mutex> lock(batch->mutex);
          Batch::Entry& entry = batch->entries[index];
          entry.step = Step::kUnnamed;
          entry.fd = one.fd;
          entry.made = one.facts;
        }
        changes.made.push_back(PathClaim{wanted.path, wanted.url, one.facts.identity});
        unnamed.push_back(claim);
        continue;
      }
      if (one.fd >= 0) ::close(one.fd);
      if (one.fd < 0 && !unnamedUnsupported(one.error)) {
        answer(claim, Outcome::kFailed, one.error);
        continue;
      }
    }
    {
      std::lock_guard<std::mutex> lock(batch->mutex);
      batch->entries[index].step = Step::kBare;
    }
    changes.made.push_back(PathClaim{wanted.path, wanted.url, FileKey()});
    bare.push_back(claim);
  }
  // Files made at their paths in the last round: their identities.
  std::vector<InFlight> recorded;
  for (const InFlight& claim : toRecord) {
    if (droppedMeanwhile(claim, true, true)) continue;
    const Claim& wanted = claim.batch->claims[claim.index];
    changes.recorded.push_back(PathClaim{wanted.path, wanted.url, claim.batch->entries[claim.index].made.identity});
    recorded.push_back(claim);
  }
  changes.dropped = std::move(dropped);

  const bool stored = commit(database, changes);
  if (!stored && !database.empty() && !(changes.made.empty() && changes.recorded.empty()))
    engine_logf("cannot record in %s the claims of %zu files about to be made; they are made all the same",
                database.c_str(), changes.made.size() + changes.recorded.size());

  // A file held ahead gives its room up (mutex held); its descriptor, to be closed
  // once the mutex is let go.
  auto giveUpRoomLocked = [&](Batch::Entry& entry) {
    const int fd = entry.fd;
    entry.fd = -1;
    openAhead -= 1;
    FileDescriptorPool::instance().noteOpenElsewhere(-1);
    return fd;
  };
  // Held open for their downloads while there is room, else closed: opened again,
  // in order, as room comes free (reopenAhead).
  auto keepOrClose = [&](const InFlight& claim) {
    Batch::Entry& entry = claim.batch->entries[claim.index];
    int closing = -1;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (entry.fd >= 0) {
        if (openAhead <= openAheadLimit()) return;
        closing = giveUpRoomLocked(entry);
      }
      closedAhead.emplace_back(claim.batch, claim.index);
    }
    if (closing >= 0) ::close(closing);
  };
  // A file made is answered, unless its download dropped the claim meanwhile:
  // then it goes again, with the claim (stored: this round's claims were).
  auto answerMade = [&](const InFlight& claim, bool claimStored) {
    Batch::Entry& entry = claim.batch->entries[claim.index];
    keepOrClose(claim);
    entry.stored = claimStored && entry.made.identity.known();
    if (claim.batch->answer(claim.index, Outcome::kMade, 0, &due)) return;
    const Claim& wanted = claim.batch->claims[claim.index];
    removeIfUnused(wanted.path, entry.made);
    if (entry.fd >= 0) {
      ::close(entry.fd);
      entry.fd = -1;
      releaseDescriptor(false);
    }
    if (claimStored) queueDrop(database, wanted.path, wanted.url);
  };
  // The files of the last round, made at their paths, are before this round's in line.
  for (const InFlight& claim : recorded) answerMade(claim, true);
  // This round's unnamed files are linked, then those beyond the room closed, the
  // last in line first: the first in line stay open for their downloads.
  std::vector<InFlight> linkedFiles;
  for (const InFlight& claim : unnamed) {
    if (droppedMeanwhile(claim, stored, false)) continue;
    Batch::Entry& entry = claim.batch->entries[claim.index];
    const Claim& wanted = claim.batch->claims[claim.index];
    const std::string name = "/proc/self/fd/" + std::to_string(entry.fd);
    const int linked = withFolder(wanted, [&] {
      return linkat(AT_FDCWD, name.c_str(), AT_FDCWD, wanted.path.c_str(), AT_SYMLINK_FOLLOW);
    });
    if (linked == 0) {
      linkedFiles.push_back(claim);
      continue;
    }
    const int error = errno;
    ::close(entry.fd);
    entry.fd = -1;
    releaseDescriptor(false);
    // The claim names a file that never had a name.
    if (stored) queueDrop(database, wanted.path, wanted.url);
    answer(claim, error == EEXIST ? Outcome::kTaken : Outcome::kFailed, error);
  }
  std::vector<int> beyondRoom;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = linkedFiles.rbegin(); it != linkedFiles.rend() && openAhead > openAheadLimit(); ++it) {
      Batch::Entry& entry = it->batch->entries[it->index];
      if (entry.fd >= 0) beyondRoom.push_back(giveUpRoomLocked(entry));
    }
  }
  for (int fd : beyondRoom) ::close(fd);
  for (const InFlight& claim : linkedFiles) answerMade(claim, stored);
  // The files without a name made at their paths, by a few threads at once like the
  // unnamed ones; the first in line for the room left are held open for their
  // downloads, the others closed once described (opened again in line as room
  // comes free).
  struct MakingBare {
    InFlight claim;
    std::string folder;
    bool held = false;
    int fd = -1;
    int error = 0;
    FileFacts facts;
  };
  std::vector<MakingBare> makingBare;
  size_t room = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    room = openAhead < openAheadLimit() ? openAheadLimit() - openAhead : 0;
  }
  for (const InFlight& claim : bare) {
    if (droppedMeanwhile(claim, stored, false)) continue;
    MakingBare one;
    one.claim = claim;
    one.folder = folderOf(claim.batch->claims[claim.index].path);
    one.held = makingBare.size() < room;
    makingBare.push_back(std::move(one));
  }
  // Room for those held and for one being made on each thread, at once.
  if (!makingBare.empty()) FileDescriptorPool::instance().makeRoom(std::min(room, makingBare.size()) + kFileMakers);
  makeTogether(makingBare, makingBare.size(), [this](MakingBare& one) {
    const Claim& wanted = one.claim.batch->claims[one.claim.index];
    one.fd = withFolder(
        wanted, [&] { return ::open(wanted.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644); });
    if (one.fd < 0) {
      one.error = errno;
      return;
    }
    if (!describe_descriptor(one.fd, &one.facts)) one.facts = FileFacts();
    // Held for the download while there is room; else its download, or the
    // writer ahead of it, opens it again.
    if (!one.held || !holdDescriptor()) {
      if (one.held) releaseDescriptor(false);
      ::close(one.fd);
      one.fd = -1;
      one.held = false;
    }
  });
  for (MakingBare& one : makingBare) {
    const InFlight& claim = one.claim;
    Batch::Entry& entry = claim.batch->entries[claim.index];
    const Claim& wanted = claim.batch->claims[claim.index];
    if (one.error != 0) {
      if (stored) queueDrop(database, wanted.path, wanted.url);
      answer(claim, one.error == EEXIST ? Outcome::kTaken : Outcome::kFailed, one.error);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(claim.batch->mutex);
      entry.fd = one.fd;
      entry.made = one.facts;
      entry.step = Step::kMadeBare;
    }
    if (stored && one.facts.identity.known()) {
      // Handed over once its identity is on the disk too: in the next round.
      std::lock_guard<std::mutex> lock(mutex);
      made.push_back(claim);
      continue;
    }
    answerMade(claim, stored);
  }
  for (Batch::Waiter& waiter : due) postCallback(waiter.loop, std::move(waiter.callback));
}

// ---- Batch ----------------------------------------------------------------------

ClaimWriter::Batch::~Batch() {
  for (size_t index = 0; index < entries.size(); ++index) drop(index);
}

bool ClaimWriter::Batch::answer(size_t index, Outcome outcome, int error, std::vector<Waiter>* due) {
  // Counted out before whoever waits for the answer sees it.
  {
    std::lock_guard<std::mutex> lock(writer->mutex);
    if (writer->unanswered > 0) writer->unanswered -= 1;
  }
  bool answeredToDownload = true;
  {
    std::lock_guard<std::mutex> lock(mutex);
    Entry& entry = entries[index];
    entry.step = Step::kAnswered;
    answeredToDownload = !entry.dropped;
    // Dropped before the answer: the download looks for nothing more of it.
    entry.outcome = answeredToDownload ? outcome : Outcome::kFailed;
    entry.error = answeredToDownload ? error : ECANCELED;
    for (auto it = waiters.begin(); it != waiters.end();) {
      if (it->index != index) {
        ++it;
        continue;
      }
      due->push_back(std::move(*it));
      it = waiters.erase(it);
    }
  }
  answered.notify_all();
  return answeredToDownload;
}

ClaimWriter::Outcome ClaimWriter::Batch::outcome(size_t index) const {
  std::lock_guard<std::mutex> lock(mutex);
  if (index >= entries.size()) return Outcome::kFailed;
  return entries[index].step == Step::kAnswered ? entries[index].outcome : Outcome::kPending;
}

ClaimWriter::Outcome ClaimWriter::Batch::wait(size_t index) {
  std::unique_lock<std::mutex> lock(mutex);
  if (index >= entries.size()) return Outcome::kFailed;
  answered.wait(lock, [&] { return entries[index].step == Step::kAnswered; });
  return entries[index].outcome;
}

int ClaimWriter::Batch::error(size_t index) const {
  std::lock_guard<std::mutex> lock(mutex);
  return index < entries.size() ? entries[index].error : EINVAL;
}

bool ClaimWriter::Batch::stored(size_t index) const {
  std::lock_guard<std::mutex> lock(mutex);
  return index < entries.size() && entries[index].step == Step::kAnswered && entries[index].stored;
}

FileKey ClaimWriter::Batch::file(size_t index) const {
  std::lock_guard<std::mutex> lock(mutex);
  if (index >= entries.size() || entries[index].step != Step::kAnswered || entries[index].outcome != Outcome::kMade)
    return FileKey();
  return entries[index].made.identity;
}

void ClaimWriter::Batch::whenAnswered(size_t index, DownloadLocalServer* loop, std::function<void()> callback) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (index < entries.size() && entries[index].step != Step::kAnswered) {
      waiters.push_back(Waiter{index, loop, std::move(callback)});
      return;
    }
  }
  postCallback(loop, std::move(callback));
}

int ClaimWriter::Batch::takeFile(size_t index, FileFacts* facts) {
  int fd = -1;
  FileFacts made;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (index >= entries.size()) return -1;
    Entry& entry = entries[index];
    if (entry.step != Step::kAnswered || entry.outcome != Outcome::kMade || entry.taken || entry.dropped) return -1;
    entry.taken = true;
    fd = entry.fd;
    entry.fd = -1;
    made = entry.made;
  }
  const Claim& claim = claims[index];
  const bool held = fd >= 0;
  if (!held) fd = ::open(claim.path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  // Only the empty file made, untouched and still linked: one written into since
  // is another's (a file put in its place is not the one opened; one the download
  // opens again later must be the file made).
  FileFacts now;
  const bool untouched = fd >= 0 && made.identity.known() && describe_descriptor(fd, &now) &&
                         now.identity == made.identity && alone_at_its_path(now) && now.size == 0 &&
                         now.modified == made.modified;
  if (held) writer->releaseDescriptor(untouched);
  if (!untouched) {
    if (fd >= 0) ::close(fd);
    // The claim names a file that is no longer the download's to take.
    writer->queueDrop(database, claim.path, claim.url);
    return -1;
  }
  if (!held) {
    std::lock_guard<std::mutex> lock(writer->mutex);
    writer->taken += 1;
  }
  *facts = now;
  return fd;
}

bool ClaimWriter::Batch::takeUnopened(size_t index, FileFacts* facts, std::function<void()>* notMade) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (index >= entries.size()) return false;
    Entry& entry = entries[index];
    if (entry.step != Step::kAnswered || entry.outcome != Outcome::kMade || entry.taken || entry.dropped ||
        entry.fd >= 0 || !entry.made.identity.known())
      return false;
    entry.taken = true;
    *facts = entry.made;
  }
  {
    std::lock_guard<std::mutex> lock(writer->mutex);
    writer->taken += 1;
  }
  const Claim& claim = claims[index];
  ClaimWriter* owner = writer;
  *notMade = [owner, database = database, path = claim.path, url = claim.url] { owner->queueDrop(database, path, url); };
  return true;
}

void ClaimWriter::Batch::drop(size_t index) {
  int fd = -1;
  FileFacts made;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (index >= entries.size()) return;
    Entry& entry = entries[index];
    if (entry.dropped || entry.taken) return;
    entry.dropped = true;
    // Not answered yet: the writer undoes what it made when it comes to it.
    if (entry.step != Step::kAnswered || entry.outcome != Outcome::kMade) return;
    fd = entry.fd;
    entry.fd = -1;
    made = entry.made;
  }
  const Claim& claim = claims[index];
  // The path is left as the claim found it: free. Only the empty file made goes;
  // whatever took its place, or wrote into it, stays.
  removeIfUnused(claim.path, made);
  if (fd >= 0) {
    ::close(fd);
    writer->releaseDescriptor(false);
  }
  writer->queueDrop(database, claim.path, claim.url);
}

// ---- Ticket ---------------------------------------------------------------------

ClaimWriter::Ticket& ClaimWriter::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    reset();
    batch = std::move(other.batch);
    index = other.index;
  }
  return *this;
}

int ClaimWriter::Ticket::takeFile(FileFacts* facts) {
  if (!batch) return -1;
  const int fd = batch->takeFile(index, facts);
  batch.reset();
  return fd;
}

bool ClaimWriter::Ticket::takeUnopened(FileFacts* facts, std::function<void()>* notMade) {
  if (!batch || !batch->takeUnopened(index, facts, notMade)) return false;
  batch.reset();
  return true;
}

void ClaimWriter::Ticket::reset() {
  if (!batch) return;
  batch->drop(index);
  batch.reset();
}

}  // namespace nimbrel
