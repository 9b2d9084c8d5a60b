// Where a download writes: its folder is made again when it is missing, and its file
// is written only when the download made it. Whatever else is at the path (a
// user's file or folder, the file of another download) is left exactly as it was,
// and the task fails saying so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "engine/common/engine_config.h"
#include "engine/common/file_key.h"
#include "engine/common/state_tables.h"
#include "engine/download/claim_writer.h"
#include "engine/download/download_task.h"
#include "engine/download/engine_manager.h"
#include "engine/download/state_writer.h"
#include "tests/engine/download/fixture_source.h"
#include "tests/engine/download/task_log.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using test::TaskLog;

constexpr uint64_t kSize = 3 * 1000 * 1000 + 77;

// Every path below folder with its size (-1 for a folder), to compare a tree
// before and after.
std::map<std::string, int64_t> tree(const std::string& folder) {
  std::map<std::string, int64_t> found;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    found[it->path().string()] = it->is_directory() ? -1 : static_cast<int64_t>(it->file_size());
  return found;
}

// Holds the state writer: nothing handed to it lands until release (or the end
// of the scope, so that a failed assertion does not leave it held).
class HeldStateWriter {
 public:
  HeldStateWriter() {
    StateWriter::instance().submit([held = gate.get_future().share()] { held.wait(); });
  }
  ~HeldStateWriter() { release(); }
  HeldStateWriter(const HeldStateWriter&) = delete;
  HeldStateWriter& operator=(const HeldStateWriter&) = delete;
  void release() {
    if (released) return;
    released = true;
    gate.set_value();
  }

 private:
  std::promise<void> gate;
  bool released = false;
};

class DownloadTaskTargetTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    static test::TempDir data;
    EngineConfig::getInstance()->setDataDir(data.path());
    TaskLog::collect();
  }
  void SetUp() override {
    options.file = test::writeRandomFile(files.file("source.bin"), kSize, 42);
    DownloadTask::setConnectionFactory(&factory);
  }
  void TearDown() override {
    test::onLoop([] {});
    DownloadTask::setConnectionFactory(nullptr);
  }

  // Runs url into folder/name to its end; returns the final state and keeps the
  // task's error code.
  int download(const std::string& url, const std::string& folder, const std::string& name) {
    int id = manager->addUrlTask(url, folder, name, "");
    manager->startTask(id);
    int state = test::waitForTaskEnd(id);
    lastId = id;
    errorCode = manager->getErrorCode(id, -1);
    manager->removeTask(id);
    test::onLoop([] {});
    DownloadTask::waitForSavedStates();
    return state;
  }
  // Starts url into name and stops it once part of it has arrived (the stop saves
  // its state).
  // Whether a third of download id arrived (waiting for it).
  bool aThirdArrived(int id) {
    return test::waitFor([&] {
      uint64_t bytes = 0;
      test::onLoop([&] {
        if (auto* task = dynamic_cast<DownloadTask*>(manager->findTask(id))) bytes = task->getDownloaded();
      });
      return bytes >= kSize / 3;
    });
  }
  void downloadPart(const std::string& url, const std::string& name) {
    options.delayMicros = 20000;
    int id = manager->addUrlTask(url, downloads.path(), name, "");
    manager->startTask(id);
    ASSERT_TRUE(aThirdArrived(id));
    manager->removeTask(id);
    test::onLoop([] {});
    DownloadTask::waitForSavedStates();
    options.delayMicros = 0;
  }
  int savedRows(const std::string& path) {
    SavedPieceState state;
    return db_load_piece_state(&state, path, EngineConfig::getInstance()->getDatabasePath());
  }

  test::TempDir files, downloads;
  test::FixtureSourceOptions options;
  test::FixtureSourceFactory factory{&options};
  EngineManager* manager = EngineManager::getInstance();
  int lastId = 0;
  int errorCode = 0;
};

TEST_F(DownloadTaskTargetTest, WhatTheDownloadDidNotMakeIsLeftAsItIs) {
  struct Case {
    const char* what;
    // Puts something at path before the download of the link starts.
    std::function<void(DownloadTaskTargetTest* test, const std::string& path, const std::string& link)> place;
  };
  const std::vector<Case> cases = {
      {"a user's file", [](DownloadTaskTargetTest*, const std::string& path,
                           const std::string&) { test::writeRandomFile(path, 12345, 1); }},
      {"a user's file of the download's size", [](DownloadTaskTargetTest*, const std::string& path,
                                                  const std::string&) { test::writeRandomFile(path, kSize, 2); }},
      {"a user's empty file", [](DownloadTaskTargetTest*, const std::string& path,
                                 const std::string&) { test::writeRandomFile(path, 0, 3); }},
      {"a user's folder",
       [](DownloadTaskTargetTest*, const std::string& path, const std::string&) {
         fs::create_directories(path + "/inside");
         test::writeRandomFile(path + "/inside/keep.txt", 500, 4);
       }},
      {"the part of a download of another link",
       [](DownloadTaskTargetTest* test, const std::string& path, const std::string& link) {
         test->downloadPart(link + ".other", fs::path(path).filename().string());
       }},
      {"a file whose saved state is of an older build",
       [](DownloadTaskTargetTest*, const std::string& path, const std::string&) {
         const std::string bits(200, '\xFF');
         ASSERT_EQ(db_save_bitfield(reinterpret_cast<const uint8_t*>(bits.data()), 200, 0, path,
                                    EngineConfig::getInstance()->getDatabasePath()),
                   0);
         test::writeRandomFile(path, kSize, 5);
       }},
      {"a file its saved state names by the inode number alone (an older build's state)",
       [](DownloadTaskTargetTest*, const std::string& path, const std::string& link) {
         test::writeRandomFile(path, kSize, 13);
         FileFacts facts;
         ASSERT_TRUE(describe_path(path, &facts));
         SavedPieceState state;
         // Half its pieces in: the rest would be written into the file.
         state.bits = std::string((kSize / 16384 + 8) / 8, '\0');
         state.bits.replace(0, state.bits.size() / 2, state.bits.size() / 2, '\xFF');
         state.url = link;
         state.totalLength = static_cast<int64_t>(kSize);
         state.fileSize = facts.size;
         state.fileModified = facts.modified;
         state.fileId = facts.identity.inode;
         ASSERT_EQ(db_save_piece_state(state, path, EngineConfig::getInstance()->getDatabasePath()), 0);
       }},
      {"a file put in the place of the download's own part",
       [](DownloadTaskTargetTest* test, const std::string& path, const std::string& link) {
         test->downloadPart(link, fs::path(path).filename().string());
         const std::string other = test::writeRandomFile(path + ".new", kSize, 6);
         ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
       }},
      {"a user's file where the engine's claim names another link",
       [](DownloadTaskTargetTest*, const std::string& path, const std::string& link) {
         ASSERT_EQ(db_claim_path(path, link + ".other", EngineConfig::getInstance()->getDatabasePath()), 0);
         test::writeRandomFile(path, kSize, 7);
       }},
      {"a user's file in the place of the one the engine's claim names",
       [](DownloadTaskTargetTest*, const std::string& path, const std::string& link) {
         test::writeRandomFile(path, kSize, 8);
         FileFacts facts;
         ASSERT_TRUE(describe_path(path, &facts));
         FileKey other = facts.identity;
         other.birth -= 1;
         ASSERT_EQ(db_claim_path(path, link, EngineConfig::getInstance()->getDatabasePath(), other), 0);
       }},
      {"a user's file where the engine's claim names no file yet",
       [](DownloadTaskTargetTest*, const std::string& path, const std::string& link) {
         ASSERT_EQ(db_claim_path(path, link, EngineConfig::getInstance()->getDatabasePath()), 0);
         test::writeRandomFile(path, kSize, 12);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "taken-" + std::to_string(&c - cases.data()) + ".bin";
    const std::string path = downloads.file(name);
    const std::string link = "http://127.0.0.1:1/" + name;
    c.place(this, path, link);
    const auto before = tree(downloads.path());
    const std::string content = fs::is_regular_file(path) ? test::readFile(path) : std::string();
    const int rowsBefore = savedRows(path);

    EXPECT_EQ(download(link, downloads.path(), name), TASK_STATE_STOPPED);
    EXPECT_EQ(errorCode, TASK_FAILURE_PATH_TAKEN);
    EXPECT_EQ(TaskLog::linesAbout(lastId, "holds a file or folder this download did not create"), 1u);
    EXPECT_EQ(tree(downloads.path()), before);
    if (fs::is_regular_file(path)) {
      EXPECT_TRUE(test::readFile(path) == content) << "the file's bytes changed";
    }
    // Nothing claims the path for this download.
    EXPECT_EQ(savedRows(path), rowsBefore);
  }
}

// The download's own file stays its own: after a stop, in this process even before
// its state is stored, and after a restart through its saved state.
TEST_F(DownloadTaskTargetTest, TheDownloadsOwnFileIsTakenUpAgain) {
  const std::string link = "http://127.0.0.1:1/own.bin";
  const std::string path = downloads.file("own.bin");
  // Paused and resumed while the writer has stored none of its states: the
  // successor finds no state, and the file is still the one this process made for
  // the link.
  HeldStateWriter writer;
  options.delayMicros = 20000;
  int id = manager->addUrlTask(link, downloads.path(), "own.bin", "");
  manager->startTask(id);
  ASSERT_TRUE(aThirdArrived(id));
  manager->removeTask(id);
  test::onLoop([] {});
  options.delayMicros = 0;
  ASSERT_EQ(savedRows(path), 0);
  id = manager->addUrlTask(link, downloads.path(), "own.bin", "");
  manager->startTask(id);
  const int state = test::waitForTaskEnd(id);
  errorCode = manager->getErrorCode(id, -1);
  manager->removeTask(id);
  test::onLoop([] {});
  writer.release();
  DownloadTask::waitForSavedStates();
  ASSERT_EQ(state, TASK_STATE_COMPLETE) << "error " << errorCode;
  EXPECT_EQ(test::sha1OfFile(path), test::sha1OfFile(options.file));
  // Its state now names the file it made.
  SavedPieceState saved;
  ASSERT_EQ(db_load_piece_state(&saved, path, EngineConfig::getInstance()->getDatabasePath()), 1);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(saved.fileId, static_cast<int64_t>(info.st_ino));
  EXPECT_EQ(saved.url, link);
}

// The engine claims a path in its database before it creates the file there, so a
// file it made stays its own when none of the download's states was stored: the
// engine was killed (or the power cut) before its writer stored them. A new process
// (without this one's notes) takes the file up again; with no state to go on from,
// it is fetched again into the same file.
TEST_F(DownloadTaskTargetTest, AFileMadeBeforeAnyStateWasStoredIsStillTheDownloads) {
  struct Case {
    const char* what;
    bool finished;  // the first run ends complete, or is stopped a third in
  };
  for (const Case& c : {Case{"finished", true}, Case{"stopped", false}}) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("unsaved-") + c.what + ".bin";
    const std::string link = "http://127.0.0.1:1/" + name;
    const std::string path = downloads.file(name);
    // Nothing the writer is handed lands while the runs go on.
    HeldStateWriter writer;
    options.delayMicros = c.finished ? 0 : 20000;
    int id = manager->addUrlTask(link, downloads.path(), name, "");
    manager->startTask(id);
    if (c.finished) {
      ASSERT_EQ(test::waitForTaskEnd(id), TASK_STATE_COMPLETE);
    } else {
      ASSERT_TRUE(aThirdArrived(id));
    }
    manager->removeTask(id);
    test::onLoop([] {});
    options.delayMicros = 0;
    ASSERT_EQ(savedRows(path), 0);
    ASSERT_TRUE(fs::is_regular_file(path));
    DownloadTask::forgetOwnFilesOfThisProcess();

    id = manager->addUrlTask(link, downloads.path(), name, "");
    manager->startTask(id);
    const int state = test::waitForTaskEnd(id);
    errorCode = manager->getErrorCode(id, -1);
    manager->removeTask(id);
    test::onLoop([] {});
    writer.release();
    DownloadTask::waitForSavedStates();
    ASSERT_EQ(state, TASK_STATE_COMPLETE) << "error " << errorCode;
    EXPECT_EQ(test::sha1OfFile(path), test::sha1OfFile(options.file));
  }
}

// The process keeps a note of each file its downloads made only until a stored
// state names that file: many downloads made and saved leave no note behind, and
// a stopped one is still taken up again through its state.
TEST_F(DownloadTaskTargetTest, StoredStatesReplaceTheProcesssNotesOfItsFiles) {
  options.file = test::writeRandomFile(files.file("small.bin"), 40000, 43);
  size_t before = 0;
  test::onLoop([&] { before = DownloadTask::ownFilesAwaitingState(); });
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    const std::string name = "many-" + std::to_string(i) + ".bin";
    ASSERT_EQ(download("http://127.0.0.1:1/" + name, downloads.file("many"), name), TASK_STATE_COMPLETE);
  }
  options.file = test::writeRandomFile(files.file("source.bin"), kSize, 42);
  downloadPart("http://127.0.0.1:1/stopped.bin", "stopped.bin");
  // The removals the writer handed back run on the loop, after those posted before.
  size_t after = 0;
  test::onLoop([&] { after = DownloadTask::ownFilesAwaitingState(); });
  EXPECT_EQ(after, before);
  ASSERT_EQ(download("http://127.0.0.1:1/stopped.bin", downloads.path(), "stopped.bin"), TASK_STATE_COMPLETE)
      << "error " << errorCode;
  EXPECT_EQ(test::sha1OfFile(downloads.file("stopped.bin")), test::sha1OfFile(options.file));
}

// FAT and exFAT number their files anew at every mount, so after a restart the
// download's own file may carry another inode number than its saved state says: the
// same size and modification time (to the nanosecond) still make it the
// download's there. Here a copy keeping its times stands for the renumbered file,
// on a file system taken for one that renumbers its files; elsewhere the same copy
// is not the download's (a user's file of the same size and time is no proof).
TEST_F(DownloadTaskTargetTest, ItsOwnFileUnderANewInodeNumberIsTheDownloadsOnlyWhereFilesAreRenumbered) {
  for (const bool renumbered : {true, false}) {
    SCOPED_TRACE(renumbered ? "FAT" : "a file system with stable inode numbers");
    const std::string name = std::string("renumbered-") + (renumbered ? "fat" : "stable") + ".bin";
    const std::string link = "http://127.0.0.1:1/" + name;
    const std::string path = downloads.file(name);
    downloadPart(link, name);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const std::string copy = path + ".copy";
    {
      const std::string bytes = test::readFile(path);
      const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      const timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(futimens(fd, times), 0);
      ::close(fd);
    }
    ASSERT_EQ(rename(copy.c_str(), path.c_str()), 0);
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    ASSERT_NE(after.st_ino, before.st_ino);
    const std::string content = test::readFile(path);

    set_every_file_system_renumbered(renumbered);
    const int state = download(link, downloads.path(), name);
    set_every_file_system_renumbered(false);
    if (renumbered) {
      EXPECT_EQ(state, TASK_STATE_COMPLETE);
      EXPECT_EQ(errorCode, 0);
      EXPECT_EQ(test::sha1OfFile(path), test::sha1OfFile(options.file));
    } else {
      EXPECT_EQ(state, TASK_STATE_STOPPED);
      EXPECT_EQ(errorCode, TASK_FAILURE_PATH_TAKEN);
      EXPECT_TRUE(test::readFile(path) == content) << "the file's bytes changed";
    }
  }
}

// A link's download claims its free path as it starts, off the loop: the file is
// made under the claim, which names it, before any source is asked; once a stored
// state names the file, the claim goes.
TEST_F(DownloadTaskTargetTest, ALinksFileIsMadeUnderAClaimNamingItBeforeAnySourceIsAsked) {
  const std::string link = "http://127.0.0.1:1/ahead.bin";
  const std::string path = downloads.file("ahead.bin");
  const std::string database = EngineConfig::getInstance()->getDatabasePath();
  FileClaim claim;
  options.serveLimit = 0;  // no byte comes before the test lets it
  int id = manager->addUrlTask(link, downloads.path(), "ahead.bin", "");
  manager->startTask(id);
  EXPECT_TRUE(test::waitFor([&] { return db_load_path_claim(&claim, path, database) == 1 && fs::exists(path); }))
      << "no claim while the first bytes are awaited";
  FileFacts facts;
  ASSERT_TRUE(describe_path(path, &facts));
  EXPECT_EQ(claim.url, link);
  EXPECT_EQ(claim.file(), facts.identity);
  EXPECT_EQ(facts.size, 0);
  options.serveLimit = UINT64_MAX;
  const int state = test::waitForTaskEnd(id);
  manager->removeTask(id);
  test::onLoop([] {});
  DownloadTask::waitForSavedStates();
  ClaimWriter::instance().waitIdle();
  ASSERT_EQ(state, TASK_STATE_COMPLETE);
  EXPECT_EQ(test::sha1OfFile(path), test::sha1OfFile(options.file));
  SavedPieceState saved;
  ASSERT_EQ(db_load_piece_state(&saved, path, database), 1);
  EXPECT_EQ(saved.file(), facts.identity);
  EXPECT_EQ(db_load_path_claim(&claim, path, database), 0);
}

TEST_F(DownloadTaskTargetTest, ALinksFileIsMadeOnlyOnceItsClaimIsCommitted) {
  const std::string link = "http://127.0.0.1:1/committed.bin";
  const std::string path = downloads.file("committed.bin");
  const std::string database = EngineConfig::getInstance()->getDatabasePath();
  db_set_busy_timeout_ms(120000);
  // Another connection holds the engine database's write lock: no claim can be
  // committed until it lets go.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &holder), SQLITE_OK);
  sqlite3_busy_timeout(holder, 10000);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
  int id = manager->addUrlTask(link, downloads.path(), "committed.bin", "");
  manager->startTask(id);
  // The claim waits for the lock: no file, and no source asked meanwhile.
  EXPECT_TRUE(test::waitFor([] { return ClaimWriter::instance().claimsUnanswered() > 0; }));
  size_t connections = 1;
  test::onLoop([&] {
    if (auto* task = dynamic_cast<DownloadTask*>(manager->findTask(id))) connections = task->getConnections().size();
  });
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(connections, 0u) << "a source asked before the file is there";
  ASSERT_EQ(sqlite3_exec(holder, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  const int state = test::waitForTaskEnd(id);
  manager->removeTask(id);
  test::onLoop([] {});
  DownloadTask::waitForSavedStates();
  db_set_busy_timeout_ms(5000);
  ASSERT_EQ(state, TASK_STATE_COMPLETE);
  EXPECT_EQ(test::sha1OfFile(path), test::sha1OfFile(options.file));
}

// A download stopped before it wrote into its file leaves neither the file made
// for it nor its claim: a later download of the link finds the path as it was,
// and a user's file put there since is not its own.
TEST_F(DownloadTaskTargetTest, AFileMadeForADownloadThatNeverWroteGoesWithItsClaim) {
  const std::string link = "http://127.0.0.1:1/unmade.bin";
  const std::string path = downloads.file("unmade.bin");
  const std::string database = EngineConfig::getInstance()->getDatabasePath();
  FileClaim claim;
  options.serveLimit = 0;
  int id = manager->addUrlTask(link, downloads.path(), "unmade.bin", "");
  manager->startTask(id);
  ASSERT_TRUE(test::waitFor([&] { return db_load_path_claim(&claim, path, database) == 1 && fs::exists(path); }));
  manager->removeTask(id);
  test::onLoop([] {});
  ClaimWriter::instance().waitIdle();
  options.serveLimit = UINT64_MAX;
  EXPECT_EQ(db_load_path_claim(&claim, path, database), 0);
  EXPECT_FALSE(fs::exists(path));

  test::writeRandomFile(path, kSize, 10);
  const std::string content = test::readFile(path);
  EXPECT_EQ(download(link, downloads.path(), "unmade.bin"), TASK_STATE_STOPPED);
  EXPECT_EQ(errorCode, TASK_FAILURE_PATH_TAKEN);
  EXPECT_TRUE(test::readFile(path) == content) << "the file's bytes changed";
}

// The file made for a download, written into by someone else before the download
// learnt the size, is not the download's any more: it is left as it is, and no
// claim names it.
TEST_F(DownloadTaskTargetTest, AFileMadeForADownloadThatAUserWritesIntoIsNotTheDownloads) {
  const std::string link = "http://127.0.0.1:1/came.bin";
  const std::string path = downloads.file("came.bin");
  const std::string database = EngineConfig::getInstance()->getDatabasePath();
  FileClaim claim;
  options.probeReportsSize = false;  // the size is learnt when the test gives it
  int id = manager->addUrlTask(link, downloads.path(), "came.bin", "");
  manager->startTask(id);
  ASSERT_TRUE(test::waitFor([&] { return db_load_path_claim(&claim, path, database) == 1 && fs::exists(path); }));
  test::writeRandomFile(path, kSize, 11);
  const std::string content = test::readFile(path);
  test::onLoop([&] {
    if (auto* task = dynamic_cast<DownloadTask*>(manager->findTask(id))) task->setTotalLength(kSize);
  });
  const int state = test::waitForTaskEnd(id);
  errorCode = manager->getErrorCode(id, -1);
  manager->removeTask(id);
  test::onLoop([] {});
  ClaimWriter::instance().waitIdle();
  EXPECT_EQ(state, TASK_STATE_STOPPED);
  EXPECT_EQ(errorCode, TASK_FAILURE_PATH_TAKEN);
  EXPECT_TRUE(test::readFile(path) == content) << "the file's bytes changed";
  EXPECT_EQ(db_load_path_claim(&claim, path, database), 0);
}

TEST_F(DownloadTaskTargetTest, AMissingFolderIsMadeAgainAndOneThatCannotBeMadeFailsWithItsReason) {
  // The download folder was removed, two levels deep.
  const std::string gone = downloads.file("removed/again");
  ASSERT_EQ(download("http://127.0.0.1:1/folder.bin", gone, "folder.bin"), TASK_STATE_COMPLETE);
  EXPECT_EQ(test::sha1OfFile(gone + "/folder.bin"), test::sha1OfFile(options.file));

  // A file stands where a level of the folder would be.
  const std::string blocker = test::writeRandomFile(downloads.file("blocker"), 100, 9);
  const std::string content = test::readFile(blocker);
  EXPECT_EQ(download("http://127.0.0.1:1/blocked.bin", blocker + "/sub", "blocked.bin"), TASK_STATE_STOPPED);
  EXPECT_EQ(errorCode, TASK_FAILURE_WRITE);
  EXPECT_EQ(TaskLog::linesAbout(lastId, "cannot create the folder " + blocker + "/sub: Not a directory"), 1u);
  EXPECT_TRUE(test::readFile(blocker) == content);
}


// The engine's driver (nimbrel-fetch) fetching url into folder with its database in data.
test::FetchRun fetch(const std::string& url, const std::string& folder, const std::string& data) {
  return test::runFetch(url + " '" + folder + "' '" + data + "'");
}

pid_t startFetch(const std::string& url, const std::string& folder, const std::string& data) {
  const std::string program = test::fetchProgram();
  pid_t child = fork();
  if (child == 0) {
    execl(program.c_str(), "nimbrel-fetch", url.c_str(), folder.c_str(), data.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return child;
}

// A user's file put at the path of a download's own file, after the download
// finished or after its process was killed half-way: the same link fetched again
// into the same folder fails with the path taken, and leaves the user's bytes, and
// whatever a link at the path leads to, as they were.
TEST(DownloadTaskTargetReplacedTest, AUsersFileInThePlaceOfTheDownloadsOwnIsNeverWritten) {
  ASSERT_EQ(access(test::fetchProgram().c_str(), X_OK), 0) << test::fetchProgram() << " is not built";
  test::TempDir served, outside;
  constexpr uint64_t kServed = 3 * 1024 * 1024 + 333;
  test::writeRandomFile(served.file("r.bin"), kServed, 61);
  // Slow until the flag file exists: a first run can be killed half-way.
  const std::string fast = served.file("fast");
  test::NginxServer nginx(test::NginxServer::Options(
      served.path(), "    location /slow/ { alias " + served.path() + "/; limit_rate 256k; if (-f " + fast +
                         ") { set $limit_rate 0; } }\n"));
  ASSERT_TRUE(nginx.started()) << nginx.errorLog();
  const std::string url = nginx.url("/slow/r.bin");

  // What the user did, and where the bytes to keep are (the path itself, or a
  // link's target outside the folder).
  struct Replacement {
    const char* what;
    std::function<std::string(const std::string& path, const std::string& elsewhere)> make;
  };
  auto sameTimes = [](const std::string& from, const std::string& to) {
    struct stat old {};
    ASSERT_EQ(::lstat(from.c_str(), &old), 0);
    const timespec times[2] = {old.st_atim, old.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  const std::vector<Replacement> replacements = {
      {"a file of its own",
       [](const std::string& path, const std::string&) {
         fs::remove(path);
         test::writeRandomFile(path, 12345, 1);
         return path;
       }},
      {"a file of the same size",
       [](const std::string& path, const std::string&) {
         fs::remove(path);
         test::writeRandomFile(path, kServed, 2);
         return path;
       }},
      {"a file moved over it",
       [](const std::string& path, const std::string&) {
         const std::string moved = test::writeRandomFile(path + ".mine", kServed, 3);
         EXPECT_EQ(::rename(moved.c_str(), path.c_str()), 0);
         return path;
       }},
      {"a file of the same size and modification time",
       [&](const std::string& path, const std::string& elsewhere) {
         const std::string copy = elsewhere + ".times";
         fs::copy_file(path, copy);
         sameTimes(path, copy);
         fs::remove(path);
         test::writeRandomFile(path, kServed, 4);
         sameTimes(copy, path);
         return path;
       }},
      {"a symbolic link to a file outside the folder",
       [](const std::string& path, const std::string& elsewhere) {
         test::writeRandomFile(elsewhere, kServed, 5);
         fs::remove(path);
         EXPECT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
         return elsewhere;
       }},
      {"a hard link to a file outside the folder",
       [](const std::string& path, const std::string& elsewhere) {
         test::writeRandomFile(elsewhere, kServed, 6);
         fs::remove(path);
         EXPECT_EQ(::link(elsewhere.c_str(), path.c_str()), 0);
         return elsewhere;
       }},
      {"the download's own file, linked outside the folder as well",
       [](const std::string& path, const std::string& elsewhere) {
         EXPECT_EQ(::link(path.c_str(), elsewhere.c_str()), 0);
         return elsewhere;
       }},
  };
  for (const bool finished : {true, false}) {
    for (const Replacement& replacement : replacements) {
      SCOPED_TRACE(std::string(finished ? "after a finished fetch: " : "after a fetch killed half-way: ") +
                   replacement.what);
      test::TempDir folder, data;
      const std::string path = folder.file("r.bin");
      const std::string elsewhere = outside.file(std::to_string(finished) + "-" +
                                                 std::to_string(&replacement - replacements.data()));
      if (finished) {
        test::writeRandomFile(fast, 1, 1);
        const test::FetchRun first = fetch(url, folder.path(), data.path());
        ASSERT_TRUE(WIFEXITED(first.status) && WEXITSTATUS(first.status) == 0) << first.last;
      } else {
        fs::remove(fast);
        const pid_t child = startFetch(url, folder.path(), data.path());
        const bool made = test::waitFor([&] { return fs::exists(path); });
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(made);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the first fetch ended before it was killed";
        test::writeRandomFile(fast, 1, 1);
      }
      const std::string kept = replacement.make(path, elsewhere);
      struct stat atPath {};
      ASSERT_EQ(::lstat(path.c_str(), &atPath), 0);
      const std::string linkTarget = S_ISLNK(atPath.st_mode) ? fs::read_symlink(path).string() : "";
      const std::string bytes = test::sha1OfFile(kept);

      const test::FetchRun again = fetch(url, folder.path(), data.path());
      EXPECT_TRUE(WIFEXITED(again.status) && WEXITSTATUS(again.status) == 1) << again.last;
      EXPECT_NE(again.last.find("error code -19"), std::string::npos) << again.last;
      EXPECT_EQ(test::sha1OfFile(kept), bytes) << "the user's bytes changed";
      if (!linkTarget.empty()) {
        EXPECT_TRUE(fs::is_symlink(path));
        EXPECT_EQ(fs::read_symlink(path).string(), linkTarget);
      }
    }
  }
}

}  // namespace
}  // namespace nimbrel
