// Where DownloadTask writes: its folder, made again when it is missing, and its
// file, which the task writes, empties or takes back only when it created that file
// itself. Before it creates the file, the task records a claim on the path in the
// engine database (committed to the disk first), so that the file is known as the
// engine's whatever happens before its first state is stored: a kill, a power cut,
// a state written with a delay. The saved piece state says which file that is (the
// link it was saved for and the file's inode number, or its size and modification
// time where the file system renumbers its files at each mount); so do the claim
// (the link, and the inode number once recorded) and this process's own list of
// the files its downloads made, for a successor started before a state naming the
// file was stored. A file leaves that list once such a state is stored.
// Anything else at the path (a user's file or folder, another download's file) is
// left as it is, and the task fails with TASK_FAILURE_PATH_TAKEN. The claim
// writer may make the file once the claim is committed, on its own thread and as
// the task would (exclusively, the folder made again when gone): the task then
// takes that descriptor as the outcome of its own create.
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
#include "engine/download/download_local_server.h"
#include "engine/download/download_task.h"
#include "engine/download/state_writer.h"
#include "platform/path.h"

namespace nimbrel {
namespace {

// The file a download made at a path: its link and inode number.
struct OwnedFile {
  std::string url;
  ino_t inode = 0;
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
      found->second.inode == stored->file.inode)
    ownedFiles().erase(found);
}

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

int DownloadTask::openCreating(const char* path, int flags) {
  int fd = ::open(path, flags, 0644);
  if (fd >= 0 || errno != ENOENT || !(flags & O_CREAT) || !folderMade || savePath.empty()) return fd;
  // The folder is gone since it was made (its parent made it once for all its
  // files): made again, quietly; a folder that cannot be made fails the open.
  if (make_dirs_for_path(to_local_path(savePath).c_str()) != 0) {
    errno = ENOENT;
    return -1;
  }
  return ::open(path, flags, 0644);
}

size_t DownloadTask::ownFilesAwaitingState() {
  std::lock_guard<std::mutex> lock(ownedMutex());
  return ownedFiles().size();
}

void DownloadTask::forgetOwnFilesOfThisProcess() {
  std::lock_guard<std::mutex> lock(ownedMutex());
  ownedFiles().clear();
}

void DownloadTask::rememberOwnFile(ino_t inode) {
  fileIsOurs = true;
  std::lock_guard<std::mutex> lock(ownedMutex());
  ownedFiles()[filePath] = OwnedFile{url, inode};
}

void DownloadTask::forgetOwnFileOnceStored(DownloadLocalServer* loop, std::string path, std::string url,
                                           ino_t inode) {
  auto* stored = new StoredFile{std::move(path), OwnedFile{std::move(url), inode}};
  // After the loop's end nobody looks for the note.
  if (!loop || !loop->post(forgetStoredFile, stored)) delete stored;
}

bool DownloadTask::madeByThisProcess(ino_t inode) const {
  std::lock_guard<std::mutex> lock(ownedMutex());
  auto found = ownedFiles().find(filePath);
  return found != ownedFiles().end() && found->second.url == url && found->second.inode == inode;
}

bool DownloadTask::claimedInDatabase(ino_t inode) const {
  const std::string& database = EngineConfig::getInstance()->getDatabasePath();
  FileClaim claim;
  if (database.empty() || db_load_path_claim(&claim, filePath, database) != 1) return false;
  // A claim whose file's number was not recorded yet (the engine ended between the
  // create and the record) names whatever regular file is at the path.
  return claim.url == url && (claim.fileId < 0 || claim.fileId == static_cast<int64_t>(inode));
}

bool DownloadTask::pathHeldByOther(bool trustStoredClaim) {
  struct stat info {};
  if (::lstat(filePath.c_str(), &info) != 0) return false;  // free
  if (fileIsOurs) return false;
  // A claim handed over ahead and written for a path that was free then is this
  // download's own, made before its file: it names none of what is there now.
  if (claimAhead.waitClaimed()) trustStoredClaim = false;
  if (S_ISREG(info.st_mode) &&
      (madeByThisProcess(info.st_ino) || (trustStoredClaim && claimedInDatabase(info.st_ino)))) {
    fileIsOurs = true;
    pathClaimed = true;
    return false;
  }
  return true;
}

int DownloadTask::claimPathsAhead(const std::vector<DownloadTask*>& tasks) {
  const std::string& database = EngineConfig::getInstance()->getDatabasePath();
  if (database.empty()) return 0;
  std::vector<std::pair<std::string, std::string>> claims;
  std::vector<ClaimWriter::Creation> creations;
  std::vector<DownloadTask*> claiming;
  for (DownloadTask* task : tasks) {
    if (!task || !task->awaitsPathClaim()) continue;
    claims.emplace_back(task->filePath, task->url);
    // Made ahead only where nothing of the task can be at the path (its start
    // looks for no saved state there) and the file is made by openOwnFile.
    ClaimWriter::Creation creation;
    creation.ahead = task->folderMade && task->folderEmpty && !task->savePath.empty() && task->totalLength > 0;
    if (creation.ahead) creation.folder = to_local_path(task->savePath);
    creations.push_back(std::move(creation));
    claiming.push_back(task);
  }
  if (claims.empty()) return 0;
  std::shared_ptr<ClaimWriter::Batch> batch =
      ClaimWriter::instance().submit(database, std::move(claims), std::move(creations));
  for (size_t i = 0; i < claiming.size(); ++i) claiming[i]->claimAhead = ClaimWriter::Ticket(batch, i);
  return static_cast<int>(claiming.size());
}

bool DownloadTask::claimPathBeforeCreate(int* madeAhead, struct stat* madeInfo) {
  if (madeAhead) *madeAhead = -1;
  // Claimed ahead for a path that was free then: as fresh as a claim written now.
  if (claimAhead) {
    ClaimWriter::Ticket ticket = std::move(claimAhead);
    if (ticket.waitClaimed()) {
      if (madeAhead) *madeAhead = ticket.takeFile(madeInfo);
      pathClaimed = true;
      claimedInode = 0;
      return true;
    }
  }
  const std::string& database = EngineConfig::getInstance()->getDatabasePath();
  if (database.empty() || pathClaimed) return false;
  struct stat info {};
  if (::lstat(filePath.c_str(), &info) == 0) return false;
  if (db_claim_path(filePath, url, database) != 0) {
    engine_logf("download %d: cannot record in %s that it creates %s; the file is made all the same", id,
                database.c_str(), filePath.c_str());
    return false;
  }
  pathClaimed = true;
  claimedInode = 0;
  return true;
}

void DownloadTask::dropFreshClaim() {
  pathClaimed = false;
  claimAhead.reset();
  const std::string& database = EngineConfig::getInstance()->getDatabasePath();
  if (db_drop_path_claim(filePath, url, database) != 0)
    engine_logf("download %d: cannot remove its claim on %s from %s", id, filePath.c_str(), database.c_str());
}

void DownloadTask::claimLinkPathAhead() {
  if (!isHttpLink() || !awaitsPathClaim()) return;
  // Something at the path already: what it is is decided when the file is opened.
  struct stat info {};
  if (::lstat(filePath.c_str(), &info) == 0) return;
  (void)claimPathsAhead({this});
}

void DownloadTask::dropUnusedLinkClaim() {
  if (!claimAhead || !isHttpLink()) return;
  ClaimWriter::Ticket ticket = std::move(claimAhead);
  if (ticket.waitClaimed()) dropFreshClaim();
}

void DownloadTask::recordClaimedFile(ino_t inode) {
  if (!pathClaimed || inode == claimedInode) return;
  claimedInode = inode;
  // Until it is recorded the claim names any regular file at the path: only the
  // window of a crash right after the create is left to that.
  StateSave save(EngineConfig::getInstance()->getDatabasePath());
  save.recordClaimedFile(filePath, url, static_cast<int64_t>(inode));
  save.setAwaitedAtShutdown(false);
  submitSave(std::move(save));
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

int DownloadTask::openOwnFile(bool create, bool* made, struct stat* info) {
  *made = false;
  *info = {};
  if (pathRefused) {
    lastWriteError = EEXIST;
    return -1;
  }
  // Nothing of ours is at the path: the file is made, never taken over.
  const bool claim = !fileIsOurs;
  if (claim && !create) {
    lastWriteError = ENOENT;
    return -1;
  }
  // A claim written just now was for a free path: whatever took it since is another's.
  int madeAhead = -1;
  struct stat madeInfo {};
  const bool claimedNow = claim && claimPathBeforeCreate(&madeAhead, &madeInfo);
  int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0) | (claim ? O_EXCL : 0);
  // The claim writer's create, when it made the file, is this exclusive create.
  int fd = madeAhead >= 0 ? madeAhead : openCreating(filePath.c_str(), flags);
  int error = fd < 0 ? errno : 0;
  // The checks of the path read the database, which sets errno as it goes.
  if (fd < 0 && claim && error == EEXIST && !pathHeldByOther(!claimedNow)) {
    fd = ::open(filePath.c_str(), flags & ~O_EXCL, 0644);
    error = fd < 0 ? errno : 0;
  }
  if (fd < 0) {
    lastWriteError = error;
    if (claimedNow && !fileIsOurs) dropFreshClaim();
    if (claim && lastWriteError == EEXIST) refusePath(false);
    return -1;
  }
  *made = claim && !fileIsOurs;
  if (madeAhead >= 0 && madeInfo.st_ino != 0) *info = madeInfo;
  if (info->st_ino != 0 || fstat(fd, info) == 0) {
    rememberOwnFile(info->st_ino);
    recordClaimedFile(info->st_ino);
  }
  return fd;
}

int DownloadTask::createEmptyFile() {
  const bool claimedNow = claimPathBeforeCreate();
  int fd = openCreating(filePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC);
  if (fd >= 0) {
    struct stat info {};
    if (fstat(fd, &info) == 0) {
      rememberOwnFile(info.st_ino);
      recordClaimedFile(info.st_ino);
    }
    ::close(fd);
    return 0;
  }
  const int error = errno;
  if (claimedNow) dropFreshClaim();
  errno = error;
  if (errno != EEXIST) return -1;
  // An empty file there already is what this download would write: nothing changes.
  struct stat info {};
  if (::lstat(filePath.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0) return 0;
  if (!pathHeldByOther(!claimedNow)) {
    fd = ::open(filePath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return -1;
    ::close(fd);
    return 0;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace nimbrel
