// Where DownloadTask writes: its folder, made again when it is missing, and its
// file, which the task writes, empties or takes back only when it can prove the
// file is the one made for it. The claim writer makes that file, on its own
// thread, under a claim on the path in the engine database that names the file
// (device, inode number and birth time) before the task gets it: the file is
// known as the engine's whatever happens afterwards (a kill, a power cut, a state
// written with a delay), and nothing put at the path later is. A stored piece
// state names the file the same way (download_task_state.cpp), and so does this
// process's own list of the files its downloads made, for a successor started
// before a state naming the file was stored; a file leaves that list once such a
// state is stored, and the claim goes with the same store.
// Anything else at the path (a user's file or folder, another download's file, a
// symbolic link, a file with another name as well) is left as it is, and the task
// fails with TASK_FAILURE_PATH_TAKEN. The engine loop never waits for a claim: the
// task opens no connection and writes nothing until its file is made.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "engine/common/engine_config.h"
#include "engine/common/engine_log.h"
#include "engine/common/file_utils.h"
#include "engine/common/state_tables.h"
#include "engine/download/download_bitfield.h"
#include "engine/download/download_local_server.h"
#include "engine/download/download_task.h"
#include "engine/download/engine_manager.h"
#include "platform/path.h"

namespace nimbrel {
namespace {

// The file a download made at a path: its link and identity.
struct OwnedFile {
  std::string url;
  FileKey identity;
};

std::mutex& ownedMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// Never destroyed: tasks may still be stopping while the process ends. Hashed: a
// torrent of many files notes and forgets one path per file, and long paths with a
// common folder made an ordered lookup compare most of each path many times.
std::unordered_map<std::string, OwnedFile>& ownedFiles() {
  static auto* files = new std::unordered_map<std::string, OwnedFile>();
  return *files;
}

struct StoredFile {
  std::string path;
  OwnedFile file;
};

// Runs on the loop, where a successor reads the stored state and this list in one
// turn: it finds either the stored row or the note, never neither.
void forgetStoredFile(void* argument) {
  std::unique_ptr<StoredFile> stored(static_cast<StoredFile*>(argument));
  std::lock_guard<std::mutex> lock(ownedMutex());
  auto found = ownedFiles().find(stored->path);
  // A note made since for another file or link stays.
  if (found != ownedFiles().end() && found->second.url == stored->file.url &&
      found->second.identity == stored->file.identity)
    ownedFiles().erase(found);
}

// A claim names the file found: the one made under it. A claim that cannot tell
// its file (not recorded yet, a file system that keeps no birth times or renumbers
// its files) names only an empty file, in which nothing can be lost.
bool claimNames(const FileClaim& claim, const FileFacts& facts) {
  if (!alone_at_its_path(facts)) return false;
  if (names_same_file(claim.file(), facts)) return true;
  if (facts.size != 0) return false;
  const FileKey recorded = claim.file();
  if (!recorded.known() || facts.renumbered) return true;
  if (recorded.birth >= 0 && facts.identity.birth >= 0) return false;  // another file
  return recorded.device == facts.identity.device && recorded.inode == facts.identity.inode;
}

DownloadLocalServer* engineLoop() { return EngineManager::getInstance()->getLocalServer(); }

}  // namespace

int DownloadTask::prepareFolder() {
  if (savePath.empty() || folderMade) return 0;
  errno = 0;
  if (make_dirs_for_path(to_local_path(savePath).c_str()) == 0) return 0;
  int error = errno != 0 ? errno : ENAMETOOLONG;
  // A level that exists as something other than a folder.
  if (error == EEXIST) error = ENOTDIR;
  failTask(failureOfWriteError(error), "download %d: cannot create the folder %s: %s", id, savePath.c_str(),
           strerror(error));
  return -1;
}

size_t DownloadTask::ownFilesAwaitingState() {
  std::lock_guard<std::mutex> lock(ownedMutex());
  return ownedFiles().size();
}

void DownloadTask::forgetOwnFilesOfThisProcess() {
  std::lock_guard<std::mutex> lock(ownedMutex());
  ownedFiles().clear();
}

void DownloadTask::rememberOwnFile(const FileKey& identity) {
  fileIsOurs = true;
  ownFile = identity;
  std::lock_guard<std::mutex> lock(ownedMutex());
  ownedFiles()[filePath] = OwnedFile{url, identity};
}

void DownloadTask::forgetOwnFileOnceStored(DownloadLocalServer* loop, std::string path, std::string url,
                                           FileKey identity) {
  auto* stored = new StoredFile{std::move(path), OwnedFile{std::move(url), identity}};
  // After the loop's end nobody looks for the note.
  if (!loop || !loop->post(forgetStoredFile, stored)) delete stored;
}

bool DownloadTask::madeByThisProcess(const FileFacts& facts) const {
  if (!alone_at_its_path(facts)) return false;
  std::lock_guard<std::mutex> lock(ownedMutex());
  auto found = ownedFiles().find(filePath);
  // Within one run a file's device and inode number tell it on every file system.
  return found != ownedFiles().end() && found->second.url == url && found->second.identity == facts.identity;
}

bool DownloadTask::claimedInDatabase(const FileFacts& facts) const {
  const std::string& database = EngineConfig::getInstance()->getDatabasePath();
  FileClaim claim;
  if (database.empty() || db_load_path_claim(&claim, filePath, database) != 1) return false;
  return claim.url == url && claimNames(claim, facts);
}

bool DownloadTask::ownsFile(const FileFacts& facts) {
  if (!alone_at_its_path(facts) || (disowned.known() && facts.identity == disowned)) return false;
  if (fileIsOurs) return facts.identity == ownFile;
  // The file made for the task and not taken yet, as it was made: one written
  // into since is someone else's.
  if (claimAhead && claimAhead.outcome() == ClaimWriter::Outcome::kMade && claimAhead.file() == facts.identity)
    return facts.size == 0;
  if (madeByThisProcess(facts) || claimedInDatabase(facts)) {
    fileIsOurs = true;
    ownFile = facts.identity;
    return true;
  }
  return false;
}

bool DownloadTask::pathHeldByOther() {
  FileFacts facts;
  if (!describe_path(filePath, &facts)) return false;  // free
  return !ownsFile(facts);
}

bool DownloadTask::mayHoldEarlierFile() const {
  if (claimAhead && claimAhead.outcome() == ClaimWriter::Outcome::kMade) return false;
  if (openedFile && fileMadeAtOpen) return false;
  return ::access(filePath.c_str(), F_OK) == 0;
}

void DownloadTask::settleTarget() {
  if (claimAhead) {
    // Handed over ahead by the parent: its answer may be in already.
    if (claimAhead.outcome() == ClaimWriter::Outcome::kPending) {
      awaitClaim();
    } else {
      awaitingFile = true;
      onClaimAnswered();
    }
    return;
  }
  if (fileIsOurs || pathRefused || openedFile) return;
  struct stat there {};
  if (::lstat(filePath.c_str(), &there) == 0 || errno != ENOENT) return;  // judged when opened
  claimFile();
}

int DownloadTask::claimPathsAhead(const std::vector<DownloadTask*>& tasks) {
  const std::string& database = EngineConfig::getInstance()->getDatabasePath();
  std::vector<ClaimWriter::Claim> claims;
  std::vector<DownloadTask*> claiming;
  for (DownloadTask* task : tasks) {
    if (!task || !task->awaitsPathClaim()) continue;
    ClaimWriter::Claim claim;
    claim.path = task->filePath;
    claim.url = task->url;
    // The folder its parent made once for all its files is made again when gone.
    if (task->folderMade && !task->savePath.empty()) claim.folder = to_local_path(task->savePath);
    claims.push_back(std::move(claim));
    claiming.push_back(task);
  }
  if (claims.empty()) return 0;
  std::shared_ptr<ClaimWriter::Batch> batch = ClaimWriter::instance().submit(database, std::move(claims));
  for (size_t i = 0; i < claiming.size(); ++i) {
    claiming[i]->claimAhead = ClaimWriter::Ticket(batch, i);
    // A task started already waits for it now; one not started yet when it starts.
    if (claiming[i]->started) claiming[i]->awaitClaim();
  }
  return static_cast<int>(claiming.size());
}

void DownloadTask::claimFile() {
  if (claimPathsAhead({this}) > 0 && !awaitingFile) awaitClaim();
}

void DownloadTask::awaitClaim() {
  if (awaitingFile || !claimAhead) return;
  awaitingFile = true;
  std::shared_ptr<std::atomic<bool>> alive = lifeline;
  claimAhead.whenAnswered(engineLoop(), [alive, this] {
    if (alive->load()) onClaimAnswered();
  });
}

void DownloadTask::onClaimAnswered() {
  if (!awaitingFile) return;
  awaitingFile = false;
  if (stopped || !started) return;
  const ClaimWriter::Outcome outcome = claimAhead.outcome();
  if (outcome == ClaimWriter::Outcome::kFailed) {
    const int error = claimAhead.error();
    claimAhead.reset();
    failTask(failureOfWriteError(error), "download %d: cannot create %s: %s", id, filePath.c_str(), strerror(error));
    return;
  }
  if (outcome == ClaimWriter::Outcome::kTaken) {
    // Something came to the path before the file was made.
    claimAhead.reset();
    if (pathHeldByOther()) {
      refusePath(true);
      return;
    }
  }
  const std::string& database = EngineConfig::getInstance()->getDatabasePath();
  if (outcome == ClaimWriter::Outcome::kMade && !claimAhead.stored() && !database.empty())
    engine_logf("download %d: cannot record in %s that it made %s; the file is used all the same", id,
                database.c_str(), filePath.c_str());
  if (probeAwaitsFile) {
    probeAwaitsFile = false;
    openProbe();
    if (stopped) return;
  }
  scheduleIfRunning(nullptr);
  if (stopped) return;
  // The pieces on disk from an earlier run could not be read while the file was
  // awaited: a parent that checks them hears of them now.
  // Only the runs of written blocks: a new file has none.
  if (onPiecesWritten && bitfield && bitfield->getWrittenBytes() > 0) {
    const PieceBitfield* written = bitfield->getWrittenBitfield();
    for (int32_t block = 0; block < written->bitCount && !stopped;) {
      if (!bitfield_bit(written, block)) {
        ++block;
        continue;
      }
      int32_t end = block + 1;
      while (end < written->bitCount && bitfield_bit(written, end)) ++end;
      onPiecesWritten(parent, this, block, end - block);
      block = end;
    }
  }
  if (stopped) return;
  // A completion that waited for the file goes on.
  if (bitfield && bitfield->getRemaining() == 0) wakeProgress();
}

void DownloadTask::refusePath(bool stopNow) {
  pathRefused = true;
  const char* format = "download %d: %s holds a file or folder this download did not create; it is left as it is";
  if (stopNow) {
    failTask(TASK_FAILURE_PATH_TAKEN, format, id, filePath.c_str());
  } else {
    // Inside a write: the progress tick stops the task.
    noteFailure(TASK_FAILURE_PATH_TAKEN, format, id, filePath.c_str());
    setState(TASK_STATE_STOPPED);
  }
}

int DownloadTask::openOwnFile(bool create, bool* made, FileFacts* facts) {
  *made = false;
  *facts = FileFacts();
  if (pathRefused) {
    lastWriteError = EEXIST;
    return -1;
  }
  if (awaitingFile) {
    lastWriteError = EAGAIN;
    return -1;
  }
  if (claimAhead) {
    if (claimAhead.outcome() == ClaimWriter::Outcome::kMade) {
      const FileKey madeFile = claimAhead.file();
      const int fd = claimAhead.takeFile(facts);
      if (fd >= 0) {
        *made = true;
        rememberOwnFile(facts->identity);
        return fd;
      }
      // The file made is gone, or someone else's since (written into, or another
      // in its place): the path is judged as found, never as holding that file.
      disowned = madeFile;
    }
    claimAhead.reset();
  }
  const int fd = ::open(filePath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT && create) {
      // Nothing at the path: the file is made under a claim of its own.
      claimFile();
      lastWriteError = awaitingFile ? EAGAIN : ENOENT;
      return -1;
    }
    lastWriteError = error;
    // A symbolic link (ELOOP) or a folder (EISDIR) there is not the download's.
    if (error == ELOOP || error == EISDIR || error == ENXIO) refusePath(false);
    return -1;
  }
  if (!describe_descriptor(fd, facts) || !ownsFile(*facts)) {
    ::close(fd);
    lastWriteError = EEXIST;
    refusePath(false);
    return -1;
  }
  rememberOwnFile(facts->identity);
  return fd;
}

bool DownloadTask::takeMadeUnopened(FileFacts* facts) {
  if (pathRefused || awaitingFile || !claimAhead || claimAhead.outcome() != ClaimWriter::Outcome::kMade) return false;
  std::function<void()> notMade;
  if (!claimAhead.takeUnopened(facts, &notMade)) return false;
  // Not noted as the download's own before its first open proves it the file made.
  madeFileUnproven = true;
  openedFile = FileDescriptorPool::instance().adoptMade(filePath, *facts, std::move(notMade));
  return true;
}

void DownloadTask::confirmFileMade() {
  if (!madeFileUnproven || !openedFile) return;
  madeFileUnproven = false;
  rememberOwnFile(openedFile->file());
}

void DownloadTask::disownFileNotMade() {
  if (!openedFile || !FileDescriptorPool::notMade(openedFile)) return;
  madeFileUnproven = false;
  disowned = openedFile->file();
  if (fileIsOurs && ownFile == disowned) {
    fileIsOurs = false;
    ownFile = FileKey();
    std::lock_guard<std::mutex> lock(ownedMutex());
    auto found = ownedFiles().find(filePath);
    if (found != ownedFiles().end() && found->second.url == url && found->second.identity == disowned)
      ownedFiles().erase(found);
  }
  releaseFile();
  fileStampKnown = false;
  fileMadeAtOpen = false;
}

int DownloadTask::createEmptyFile() {
  // The file made for the task, when there is one, is the empty file wanted; it
  // needs its claim no more (an empty file is what the download would write).
  if (claimAhead && claimAhead.outcome() == ClaimWriter::Outcome::kMade) {
    FileFacts facts;
    const int fd = claimAhead.takeFile(&facts);
    if (fd >= 0) {
      rememberOwnFile(facts.identity);
      ::close(fd);
      ClaimWriter::instance().dropClaim(EngineConfig::getInstance()->getDatabasePath(), filePath, url);
      return 0;
    }
  }
  claimAhead.reset();
  int fd = ::open(filePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ENOENT && folderMade && !savePath.empty()) {
    // The folder its parent made is gone: made again, quietly.
    if (make_dirs_for_path(to_local_path(savePath).c_str()) == 0)
      fd = ::open(filePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  }
  if (fd >= 0) {
    FileFacts facts;
    if (describe_descriptor(fd, &facts)) rememberOwnFile(facts.identity);
    ::close(fd);
    return 0;
  }
  if (errno != EEXIST) return -1;
  // An empty file there already is what this download would write: nothing changes.
  FileFacts facts;
  if (describe_path(filePath, &facts) && alone_at_its_path(facts) && facts.size == 0) return 0;
  if (describe_path(filePath, &facts) && ownsFile(facts)) {
    fd = ::open(filePath.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    FileFacts opened;
    const bool same = fd >= 0 && describe_descriptor(fd, &opened) && opened.identity == facts.identity;
    const bool emptied = same && ftruncate(fd, 0) == 0;
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (emptied) return 0;
    errno = same ? error : EEXIST;
    return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace nimbrel
