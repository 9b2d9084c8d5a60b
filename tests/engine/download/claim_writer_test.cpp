// The claims of the paths of files about to be made are written on a thread of
// their own, and a file is still created only once its claim is committed.
#include "engine/download/claim_writer.h"

#include <dirent.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "engine/common/state_tables.h"
#include "engine/download/download_task.h"
#include "engine/download/file_descriptor_pool.h"
#include "tests/engine/bittorrent/torrent_test_helpers.h"

namespace nimbrel {
namespace {

TEST(ClaimWriterTest, OnlyFreePathsAreClaimedAndABatchThatCannotBeStoredClaimsNone) {
  test::TempDir folder;
  const std::string database = folder.file("engine.db");
  const std::string taken = test::writeRandomFile(folder.file("taken.bin"), 10, 1);
  mkdir(folder.file("folder").c_str(), 0755);
  struct Case {
    const char* name;
    std::string database;
    std::vector<std::pair<std::string, std::string>> claims;
    std::vector<bool> claimed;
  };
  const std::vector<Case> cases = {
      {"free paths and taken ones",
       database,
       {{folder.file("a.bin"), "bt://x/0"}, {taken, "bt://x/1"}, {folder.file("folder"), "bt://x/2"},
        {folder.file("b.bin"), "bt://x/3"}},
       {true, false, false, true}},
      {"a database that cannot be opened", folder.file("missing/engine.db"), {{folder.file("c.bin"), "bt://x/4"}},
       {false}},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    std::shared_ptr<ClaimWriter::Batch> batch = ClaimWriter::instance().submit(one.database, one.claims);
    for (size_t i = 0; i < one.claims.size(); ++i) {
      EXPECT_EQ(batch->waitClaimed(i), one.claimed[i]) << one.claims[i].first;
      FileClaim claim;
      EXPECT_EQ(db_load_path_claim(&claim, one.claims[i].first, database), one.claimed[i] ? 1 : 0);
      if (one.claimed[i]) {
        EXPECT_EQ(claim.url, one.claims[i].second);
      }
    }
    EXPECT_FALSE(batch->waitClaimed(one.claims.size()));
  }
}

TEST(ClaimWriterTest, TheKeptConnectionFollowsADatabaseReplacedBetweenBatchesAndCloses) {
  test::TempDir folder;
  const std::string database = folder.file("engine.db");
  ClaimWriter writer;
  writer.connectAhead(database);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The last batch comes after the close, and opens a connection of its own.
    if (round == 2) writer.closeDatabase();
    const std::string path = folder.file("f" + std::to_string(round) + ".bin");
    std::shared_ptr<ClaimWriter::Batch> batch = writer.submit(database, {{path, "bt://x/" + std::to_string(round)}});
    EXPECT_TRUE(batch->waitClaimed(0));
    FileClaim claim;
    EXPECT_EQ(db_load_path_claim(&claim, path, database), 1);
    if (round > 0) {
      // The file at the path is a fresh one: the claims of the one moved aside are not in it.
      EXPECT_EQ(db_load_path_claim(&claim, folder.file("f" + std::to_string(round - 1) + ".bin"), database), 0);
    }
    // Moved aside (as a damaged file is): the next batch makes a fresh one.
    for (const char* suffix : {"", "-wal", "-shm"})
      (void)::rename((database + suffix).c_str(), (database + ".old" + std::to_string(round) + suffix).c_str());
  }
}

// The regular files below folder, by path.
std::vector<std::string> filesBelow(const std::string& folder) {
  std::vector<std::string> found;
  for (const std::string& name : test::folderEntries(folder)) {
    const std::string path = folder + "/" + name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      for (std::string& inner : filesBelow(path)) found.push_back(std::move(inner));
    } else {
      found.push_back(path);
    }
  }
  return found;
}

// Small files of random bytes below fixture's folder "many", in the given folders
// taken in turn (file i of firstSize + 170 × i bytes), and their torrent of one
// piece; torrent is empty when it could not be made.
struct SmallFiles {
  std::string data;
  std::string torrent;
  std::vector<std::string> names;  // paths within data
};

SmallFiles writeSmallFiles(const test::TempDir& fixture, const std::vector<std::string>& folders, int count,
                           uint64_t firstSize, int seed) {
  SmallFiles made;
  made.data = fixture.file("many");
  mkdir(made.data.c_str(), 0755);
  for (const std::string& folder : folders) mkdir((made.data + "/" + folder).c_str(), 0755);
  for (int i = 0; i < count; ++i) {
    made.names.push_back(folders[static_cast<size_t>(i) % folders.size()] + "/f" + std::to_string(i) + ".bin");
    test::writeRandomFile(made.data + "/" + made.names.back(), firstSize + 170 * static_cast<uint64_t>(i), seed + i);
  }
  made.torrent = fixture.file("many.torrent");
  if (!test::makeTorrent(made.data, made.torrent, 15)) made.torrent.clear();
  return made;
}

class TorrentPathClaimsTest : public test::TorrentPeersTest {
 protected:
  void SetUp() override { db_set_busy_timeout_ms(120000); }
  void TearDown() override {
    db_set_busy_timeout_ms(5000);
    test::TorrentPeersTest::TearDown();
  }
};

TEST_F(TorrentPathClaimsTest, TheLoopGoesOnWhileClaimsWaitAndNoFileIsMadeBeforeItsClaimIsCommitted) {
  // Twelve small files in folders, one piece.
  test::TempDir fixture;
  const SmallFiles files = writeSmallFiles(fixture, {"two", "one"}, 12, 1000, 20);
  const std::string &data = files.data, &torrent = files.torrent;
  const std::vector<std::string>& names = files.names;
  ASSERT_FALSE(torrent.empty());
  test::LibtorrentPeer seeder(test::LibtorrentPeer::seeder(torrent, fixture.path(), "127.0.0.2"));
  ASSERT_TRUE(seeder.waitReady()) << seeder.output();

  // Another connection holds the engine database's write lock: no claim can be
  // committed until it lets go.
  const std::string database = EngineConfig::getInstance()->getDatabasePath();
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &holder), SQLITE_OK);
  sqlite3_busy_timeout(holder, 10000);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);

  test::TempDir downloads;
  int id = manager->addTorrentTask(torrent, "fixture", downloads.path(), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, "");
  ASSERT_GT(id, 0);
  manager->startTask(id);
  // The torrent started, with its claims handed over: the loop still runs what is
  // posted to it.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  EngineManager::getInstance()->getLocalServer()->post(
      [](void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }, ran.get());
  const bool loopTurned = test::waitFor([&] { return ran->load(); }, std::chrono::seconds(20));
  EXPECT_TRUE(loopTurned) << "the loop waits for the claims";
  if (loopTurned) {
    ASSERT_EQ(test::addPeer(id, seeder.host(), seeder.port()), 0);
    // Data came in and the first file to make waits for its claim: none is made.
    ASSERT_TRUE(test::waitFor([] { return ClaimWriter::instance().waitingCallers() > 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(filesBelow(downloads.path()), std::vector<std::string>{});
  }
  ASSERT_EQ(sqlite3_exec(holder, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  if (!loopTurned) {
    ASSERT_EQ(test::addPeer(id, seeder.host(), seeder.port()), 0);
  }

  ASSERT_EQ(test::waitForTorrentEnd(id), TASK_STATE_COMPLETE);
  for (const std::string& name : names)
    EXPECT_EQ(test::sha1OfFile(downloads.file(name)), test::sha1OfFile(data + "/" + name)) << name;
  // Each file's claim comes to name the file made (its number is recorded with the
  // saves that follow the create).
  auto claimOf = [&](const std::string& name, bool* namesFile) {
    FileClaim claim;
    *namesFile = false;
    if (db_load_path_claim(&claim, downloads.file(name), database) != 1) return std::string("no claim");
    struct stat info {};
    *namesFile = claim.url.rfind("bt://", 0) == 0 && ::lstat(downloads.file(name).c_str(), &info) == 0 &&
                 claim.fileId == static_cast<int64_t>(info.st_ino);
    return claim.url + " inode " + std::to_string(claim.fileId);
  };
  for (const std::string& name : names) {
    bool namesFile = false;
    EXPECT_TRUE(test::waitFor([&] {
      claimOf(name, &namesFile);
      return namesFile;
    })) << name << ": " << claimOf(name, &namesFile);
  }
  manager->removeTask(id);
}


// The descriptors this process holds open on paths below folder.
size_t descriptorsBelow(const std::string& folder) {
  size_t count = 0;
  DIR* listing = opendir("/proc/self/fd");
  if (!listing) return 0;
  while (dirent* entry = readdir(listing)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
    if (length <= 0) continue;
    if (std::string(target, static_cast<size_t>(length)).rfind(folder + "/", 0) == 0) count += 1;
  }
  closedir(listing);
  return count;
}

TEST_F(TorrentPathClaimsTest, TheClaimWriterMakesTheFilesAndTheirDownloadsTakeThemOpen) {
  test::TempDir fixture;
  const SmallFiles files = writeSmallFiles(fixture, {"two", "one"}, 12, 1000, 40);
  const std::string &data = files.data, &torrent = files.torrent;
  const std::vector<std::string>& names = files.names;
  ASSERT_FALSE(torrent.empty());
  test::LibtorrentPeer seeder(test::LibtorrentPeer::seeder(torrent, fixture.path(), "127.0.0.2"));
  ASSERT_TRUE(seeder.waitReady()) << seeder.output();
  const uint64_t takenBefore = ClaimWriter::instance().filesTaken();

  test::TempDir downloads;
  int id = addTorrent(torrent, downloads.path(), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  ASSERT_GT(id, 0);
  // No peer yet, so no byte to write: the files (in folders the torrent makes) are
  // made by the claim writer, each held open for its download.
  std::map<std::string, ino_t> made;
  const bool allMade = test::waitFor([&] {
    for (const std::string& name : names) {
      struct stat info {};
      if (made.count(name) == 0 && ::lstat(downloads.file(name).c_str(), &info) == 0) made[name] = info.st_ino;
    }
    return made.size() == names.size();
  });
  EXPECT_TRUE(allMade) << made.size() << " of " << names.size() << " files made before any data came";
  EXPECT_EQ(descriptorsBelow(downloads.path()), made.size());

  ASSERT_EQ(test::addPeer(id, seeder.host(), seeder.port()), 0);
  ASSERT_EQ(test::waitForTorrentEnd(id), TASK_STATE_COMPLETE);
  for (const std::string& name : names) {
    EXPECT_EQ(test::sha1OfFile(downloads.file(name)), test::sha1OfFile(data + "/" + name)) << name;
    // The very file made ahead, not one made again.
    struct stat info {};
    ASSERT_EQ(::lstat(downloads.file(name).c_str(), &info), 0) << name;
    if (made.count(name)) {
      EXPECT_EQ(info.st_ino, made[name]) << name;
    }
  }
  EXPECT_EQ(ClaimWriter::instance().filesTaken() - takenBefore, made.size());
  EXPECT_EQ(ClaimWriter::instance().filesOpenAhead(), 0u);
  manager->removeTask(id);
}

TEST_F(TorrentPathClaimsTest, FilesMadeAheadForFilesThatNeverStartAreClosedAndRemovedUnderTheirClaims) {
  test::TempDir fixture;
  test::MetainfoOptions options;
  options.name = "ahead";
  for (int i = 0; i < 6; ++i) options.files.push_back({{"sub", "f" + std::to_string(i) + ".bin"}, 3000});
  const std::string torrent = test::writeMetainfo(fixture.file("ahead.torrent"), options);
  const std::string database = EngineConfig::getInstance()->getDatabasePath();
  struct Case {
    const char* name;
    std::function<void(int id)> end;
    std::vector<int> ended;  // the files that never start
  };
  const std::vector<Case> cases = {
      {"the torrent stopped",
       [](int id) { test::withTorrent(id, [](TorrentDownloadTask* task) { task->stop(); }); },
       {0, 1, 2, 3, 4, 5}},
      {"the torrent removed", [this](int id) { manager->removeTask(id); }, {0, 1, 2, 3, 4, 5}},
      {"files deselected", [this](int id) { manager->selectTorrentFiles(id, {0, 1}); }, {2, 3, 4, 5}},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    test::TempDir downloads;
    auto pathOf = [&](int file) { return downloads.file("sub/f" + std::to_string(file) + ".bin"); };
    int id = addTorrent(torrent, downloads.path(), {0, 1, 2, 3, 4, 5});
    ASSERT_GT(id, 0);
    // Nothing to download from: every file is one made ahead, held open.
    ASSERT_TRUE(test::waitFor([&] { return filesBelow(downloads.path()).size() == 6; }))
        << filesBelow(downloads.path()).size() << " files made ahead";
    EXPECT_EQ(descriptorsBelow(downloads.path()), 6u);
  
    one.end(id);
    auto endedLeft = [&] {
      size_t left = 0;
      struct stat info {};
      for (int file : one.ended) left += ::lstat(pathOf(file).c_str(), &info) == 0 ? 1 : 0;
      return left;
    };
    const size_t kept = 6 - one.ended.size();
    EXPECT_TRUE(test::waitFor([&] { return endedLeft() == 0 && descriptorsBelow(downloads.path()) == kept; }))
        << endedLeft() << " files left, " << descriptorsBelow(downloads.path()) << " descriptors open";
    // As the claim of a file never made: the link's, naming no file.
    for (int file : one.ended) {
      FileClaim claim;
      ASSERT_EQ(db_load_path_claim(&claim, pathOf(file), database), 1) << file;
      EXPECT_EQ(claim.url.rfind("bt://", 0), 0u) << file;
      EXPECT_LT(claim.fileId, 0) << file;
    }
    manager->removeTask(id);
    EXPECT_TRUE(test::waitFor([&] { return descriptorsBelow(downloads.path()) == 0; }));
  }
  EXPECT_TRUE(test::waitFor([] { return ClaimWriter::instance().filesOpenAhead() == 0; }));
}


TEST_F(TorrentPathClaimsTest, NoMoreFilesAreHeldOpenAheadThanTheBound) {
  test::TempDir fixture;
  test::MetainfoOptions options;
  options.name = "bound";
  std::vector<int> all;
  const int count = static_cast<int>(3 * ClaimWriter::kMostFilesOpenAhead);
  for (int i = 0; i < count; ++i) {
    options.files.push_back({{"sub", "f" + std::to_string(i) + ".bin"}, 2000});
    all.push_back(i);
  }
  const std::string torrent = test::writeMetainfo(fixture.file("bound.torrent"), options);
  // A pool of 40 descriptors, as under a low limit on open files: 10 made ahead at most.
  FileDescriptorPool::instance().setCapacity(40);
  struct CapacityBack {
    ~CapacityBack() { FileDescriptorPool::instance().setCapacity(0); }
  } capacityBack;
  const size_t bound = ClaimWriter::openAheadLimit();
  EXPECT_EQ(bound, 10u);
  test::TempDir downloads;
  int id = addTorrent(torrent, downloads.path(), all);
  ASSERT_GT(id, 0);
  // Nothing to download from, so no file made ahead is taken: the writer stops at
  // the bound, far below the claims committed.
  ASSERT_TRUE(test::waitFor([&] { return ClaimWriter::instance().filesOpenAhead() == bound; }))
      << ClaimWriter::instance().filesOpenAhead() << " open ahead";
  EXPECT_EQ(filesBelow(downloads.path()).size(), bound);
  EXPECT_EQ(descriptorsBelow(downloads.path()), bound);
  manager->removeTask(id);
  EXPECT_TRUE(test::waitFor([&] { return descriptorsBelow(downloads.path()) == 0; }));
  EXPECT_EQ(filesBelow(downloads.path()), std::vector<std::string>{});
}


TEST_F(TorrentPathClaimsTest, AFileMadeAheadThatAUserWritesIntoOrReplacesIsLeftToTheUser) {
  test::TempDir fixture;
  const SmallFiles files = writeSmallFiles(fixture, {"one"}, 6, 2000, 60);
  const std::string &data = files.data, &torrent = files.torrent;
  const std::vector<std::string>& names = files.names;
  ASSERT_FALSE(torrent.empty());
  test::LibtorrentPeer seeder(test::LibtorrentPeer::seeder(torrent, fixture.path(), "127.0.0.2"));
  ASSERT_TRUE(seeder.waitReady()) << seeder.output();

  test::TempDir downloads;
  int id = addTorrent(torrent, downloads.path(), {0, 1, 2, 3, 4, 5});
  ASSERT_GT(id, 0);
  ASSERT_TRUE(test::waitFor([&] { return filesBelow(downloads.path()).size() == names.size(); }));
  // Before any byte comes, the user writes into one file made ahead and puts a
  // file of their own in the place of another.
  const std::string writtenInto = downloads.file(names[1]);
  const std::string replaced = downloads.file(names[4]);
  test::writeRandomFile(writtenInto, 100, 7);
  const std::string own = test::writeRandomFile(downloads.file("own.bin"), 120, 8);
  ASSERT_EQ(::rename(own.c_str(), replaced.c_str()), 0);
  const std::string writtenBytes = test::sha1OfFile(writtenInto);
  const std::string replacedBytes = test::sha1OfFile(replaced);

  ASSERT_EQ(test::addPeer(id, seeder.host(), seeder.port()), 0);
  test::waitForTorrentEnd(id);
  EXPECT_EQ(test::sha1OfFile(writtenInto), writtenBytes);
  EXPECT_EQ(test::sha1OfFile(replaced), replacedBytes);
  int taken = 0;
  for (int file = 0; file < static_cast<int>(names.size()); ++file)
    taken += manager->getErrorCode(id, file) == TASK_FAILURE_PATH_TAKEN ? 1 : 0;
  EXPECT_EQ(taken, 2);
  for (const std::string& name : names) {
    if (downloads.file(name) == writtenInto || downloads.file(name) == replaced) continue;
    EXPECT_EQ(test::sha1OfFile(downloads.file(name)), test::sha1OfFile(data + "/" + name)) << name;
  }
  manager->removeTask(id);
}

}  // namespace
}  // namespace nimbrel
