// The claims of the paths of files about to be made are written on a thread of
// their own, which makes each file under its claim and hands it over only once the
// claim naming it is on the disk; the engine loop never waits for any of it.
#include "engine/download/claim_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "engine/common/file_key.h"
#include "engine/common/state_tables.h"
#include "engine/download/download_task.h"
#include "engine/download/file_descriptor_pool.h"
#include "engine/download/state_writer.h"
#include "tests/engine/bittorrent/torrent_test_helpers.h"
#include "tests/support/held_database.h"
#include "tests/support/nginx_server.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// Makes the writer make its files as on a file system without unnamed files for
// as long as it lives (unnamed: the files are made unnamed and linked).
class FileMaking {
 public:
  explicit FileMaking(bool unnamed) { ClaimWriter::setUnnamedFiles(unnamed); }
  ~FileMaking() { ClaimWriter::setUnnamedFiles(true); }
  FileMaking(const FileMaking&) = delete;
  FileMaking& operator=(const FileMaking&) = delete;
};

// The descriptor pool's capacity set for as long as it lives (then the default).
class PoolCapacity {
 public:
  explicit PoolCapacity(size_t descriptors) { FileDescriptorPool::instance().setCapacity(descriptors); }
  ~PoolCapacity() { FileDescriptorPool::instance().setCapacity(0); }
  PoolCapacity(const PoolCapacity&) = delete;
  PoolCapacity& operator=(const PoolCapacity&) = delete;
};

// The claim on path names the file there: its link and its identity.
testing::AssertionResult claimNamesFileAt(const std::string& database, const std::string& path,
                                          const std::string& url) {
  FileClaim claim;
  if (db_load_path_claim(&claim, path, database) != 1) return testing::AssertionFailure() << "no claim on " << path;
  FileFacts facts;
  if (!describe_path(path, &facts)) return testing::AssertionFailure() << "no file at " << path;
  if (claim.url != url) return testing::AssertionFailure() << "the claim is of " << claim.url;
  if (claim.file() != facts.identity || facts.identity.birth < 0)
    return testing::AssertionFailure() << "the claim names inode " << claim.fileId << " born " << claim.fileBirth
                                       << ", the file is " << facts.identity.inode << " born "
                                       << facts.identity.birth;
  return testing::AssertionSuccess();
}

TEST(ClaimWriterTest, FreePathsGetTheirFilesUnderClaimsThatNameThem) {
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "made unnamed, then linked" : "made at the path after the claim");
    FileMaking making(unnamed);
    test::TempDir folder;
    const std::string database = folder.file("engine.db");
    const std::string taken = test::writeRandomFile(folder.file("taken.bin"), 10, 1);
    mkdir(folder.file("folder").c_str(), 0755);
    using Outcome = ClaimWriter::Outcome;
    struct Case {
      ClaimWriter::Claim claim;
      Outcome outcome;
      int error;
    };
    const std::vector<Case> cases = {
        {{folder.file("a.bin"), "bt://x/0", ""}, Outcome::kMade, 0},
        {{taken, "bt://x/1", ""}, Outcome::kTaken, EEXIST},
        {{folder.file("folder"), "bt://x/2", ""}, Outcome::kTaken, EEXIST},
        {{folder.file("b.bin"), "bt://x/3", ""}, Outcome::kMade, 0},
        // A folder gone is made again only where the claim says so.
        {{folder.file("gone/c.bin"), "bt://x/4", folder.file("gone")}, Outcome::kMade, 0},
        {{folder.file("missing/d.bin"), "bt://x/5", ""}, Outcome::kFailed, ENOENT},
    };
    std::vector<ClaimWriter::Claim> claims;
    for (const Case& one : cases) claims.push_back(one.claim);
    std::shared_ptr<ClaimWriter::Batch> batch = ClaimWriter::instance().submit(database, claims);
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& one = cases[i];
      SCOPED_TRACE(one.claim.path);
      EXPECT_EQ(batch->wait(i), one.outcome);
      FileClaim claim;
      if (one.outcome != Outcome::kMade) {
        EXPECT_EQ(batch->error(i), one.error);
        EXPECT_EQ(db_load_path_claim(&claim, one.claim.path, database), 0);
        continue;
      }
      EXPECT_TRUE(batch->stored(i));
      EXPECT_TRUE(claimNamesFileAt(database, one.claim.path, one.claim.url));
      FileFacts facts;
      ASSERT_TRUE(describe_path(one.claim.path, &facts));
      EXPECT_EQ(facts.size, 0);
      EXPECT_EQ(batch->file(i), facts.identity);
    }
    EXPECT_EQ(test::readFile(taken).size(), 10u);
    // Taken, the file stays with its claim.
    FileFacts took;
    const int fd = batch->takeFile(0, &took);
    ASSERT_GE(fd, 0);
    ::close(fd);
    batch.reset();  // the others are dropped: their files go, and their claims
    ClaimWriter::instance().waitIdle();
    EXPECT_TRUE(claimNamesFileAt(database, folder.file("a.bin"), "bt://x/0"));
    EXPECT_FALSE(fs::exists(folder.file("b.bin")));
    EXPECT_FALSE(fs::exists(folder.file("gone/c.bin")));
    EXPECT_EQ(db_count_path_claims(database), 1);

    // Without a database to store them in, the files are made all the same.
    std::shared_ptr<ClaimWriter::Batch> unstored =
        ClaimWriter::instance().submit(folder.file("missing/engine.db"), {{folder.file("e.bin"), "bt://x/6", ""}});
    EXPECT_EQ(unstored->wait(0), Outcome::kMade);
    EXPECT_FALSE(unstored->stored(0));
    EXPECT_TRUE(fs::exists(folder.file("e.bin")));
  }
}


// A batch of hundreds of claims is made by several threads at once: files of the
// same folders, folders made again by several of them together, paths taken
// among them. Each file is made once, under the claim that names it.
TEST(ClaimWriterTest, AManyFileBatchGetsEachFileOnceUnderItsClaim) {
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "made unnamed, then linked" : "made at the path after the claim");
    FileMaking making(unnamed);
    test::TempDir folder;
    const std::string database = folder.file("engine.db");
    const int folders = 24, files = 480;
    for (int f = 0; f < folders; f += 2) mkdir(folder.file("f" + std::to_string(f)).c_str(), 0755);
    std::vector<ClaimWriter::Claim> claims;
    std::vector<bool> taken;
    for (int i = 0; i < files; ++i) {
      // Files of a folder spread through the batch; the odd folders are gone and
      // made again, the even ones hold a user's file at every seventh path.
      const int f = i % folders;
      const std::string inFolder = folder.file("f" + std::to_string(f));
      const std::string path = inFolder + "/" + std::to_string(i) + ".bin";
      const bool user = f % 2 == 0 && i % 7 == 0;
      if (user) test::writeRandomFile(path, 100, static_cast<uint32_t>(i));
      taken.push_back(user);
      claims.push_back({path, "bt://many/" + std::to_string(i), f % 2 == 1 ? inFolder : ""});
    }
    std::shared_ptr<ClaimWriter::Batch> batch = ClaimWriter::instance().submit(database, claims);
    for (int i = 0; i < files; ++i) {
      const ClaimWriter::Claim& claim = claims[static_cast<size_t>(i)];
      SCOPED_TRACE(claim.path);
      if (taken[static_cast<size_t>(i)]) {
        ASSERT_EQ(batch->wait(static_cast<size_t>(i)), ClaimWriter::Outcome::kTaken);
        EXPECT_EQ(test::readFile(claim.path).size(), 100u);
        continue;
      }
      ASSERT_EQ(batch->wait(static_cast<size_t>(i)), ClaimWriter::Outcome::kMade);
      EXPECT_TRUE(claimNamesFileAt(database, claim.path, claim.url));
      FileFacts facts;
      ASSERT_TRUE(describe_path(claim.path, &facts));
      EXPECT_EQ(batch->file(static_cast<size_t>(i)), facts.identity);
    }
    // Nothing else made: every folder holds its files and its user's files alone.
    int made = 0;
    for (int f = 0; f < folders; ++f)
      for (const auto& entry : fs::directory_iterator(folder.file("f" + std::to_string(f)))) {
        (void)entry;
        made += 1;
      }
    EXPECT_EQ(made, files);
    batch.reset();
    ClaimWriter::instance().waitIdle();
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
    if (round == 2) writer.finish();
    const std::string path = folder.file("f" + std::to_string(round) + ".bin");
    std::shared_ptr<ClaimWriter::Batch> batch = writer.submit(database, {{path, "bt://x/" + std::to_string(round), ""}});
    EXPECT_EQ(batch->wait(0), ClaimWriter::Outcome::kMade);
    EXPECT_TRUE(claimNamesFileAt(database, path, "bt://x/" + std::to_string(round)));
    if (round > 0) {
      // The file at the path is a fresh one: the claims of the one moved aside are not in it.
      FileClaim claim;
      EXPECT_EQ(db_load_path_claim(&claim, folder.file("f" + std::to_string(round - 1) + ".bin"), database), 0);
    }
    FileFacts facts;
    ::close(batch->takeFile(0, &facts));
    // Moved aside (as a damaged file is): the next batch makes a fresh one.
    for (const char* suffix : {"", "-wal", "-shm"})
      (void)::rename((database + suffix).c_str(), (database + ".old" + std::to_string(round) + suffix).c_str());
  }
}

// While another program holds the engine database's write lock, no claim can be
// stored: the file is neither at its path nor handed over. Once the lock goes, the
// claim naming the file is on the disk before the file is handed over.
TEST(ClaimWriterTest, AFileIsHandedOverOnlyOnceTheClaimNamingItIsOnTheDisk) {
  db_set_busy_timeout_ms(50);
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "made unnamed, then linked" : "made at the path after the claim");
    FileMaking making(unnamed);
    test::TempDir folder;
    const std::string database = folder.file("engine.db");
    ClaimWriter writer;
    writer.connectAhead(database);
    writer.waitIdle();
    const std::string path = folder.file("held.bin");
    std::shared_ptr<ClaimWriter::Batch> batch;
    {
      test::HeldDatabase holder(database);
      const uint64_t tries = writer.busyTries();
      batch = writer.submit(database, {{path, "http://127.0.0.1:1/held.bin", ""}});
      ASSERT_TRUE(test::waitFor([&] { return writer.busyTries() > tries + 1; })) << "the writer does not try";
      EXPECT_EQ(batch->outcome(0), ClaimWriter::Outcome::kPending);
      EXPECT_EQ(writer.claimsUnanswered(), 1u);
      EXPECT_FALSE(fs::exists(path)) << "a file at the path without its claim";
    }
    EXPECT_EQ(batch->wait(0), ClaimWriter::Outcome::kMade);
    EXPECT_TRUE(batch->stored(0));
    EXPECT_TRUE(claimNamesFileAt(database, path, "http://127.0.0.1:1/held.bin"));
    EXPECT_EQ(writer.claimsUnanswered(), 0u);
  }
  db_set_busy_timeout_ms(5000);
}

// A claim dropped unused takes its file along while that is still the empty file
// made; a file someone wrote into or put in its place stays, and no claim names it.
TEST(ClaimWriterTest, AClaimDroppedUnusedTakesItsFileAlongButNothingOfAnothers) {
  test::TempDir folder;
  const std::string database = folder.file("engine.db");
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> meanwhile;
    bool take;        // the download takes the file (else drops the claim)
    bool fileStays;   // something is at the path afterwards
    bool bytesKept;   // and it is what the user made
  };
  const std::vector<Case> cases = {
      {"dropped untouched", [](const std::string&) {}, false, false, false},
      {"dropped after a user wrote into it",
       [](const std::string& path) { test::writeRandomFile(path, 100, 1); }, false, true, true},
      {"taken after a user wrote into it",
       [](const std::string& path) { test::writeRandomFile(path, 100, 2); }, true, true, true},
      {"taken after a user put a file in its place",
       [](const std::string& path) {
         const std::string own = test::writeRandomFile(path + ".own", 0, 3);
         ASSERT_EQ(::rename(own.c_str(), path.c_str()), 0);
       },
       true, true, true},
      {"taken after it was removed", [](const std::string& path) { fs::remove(path); }, true, false, false},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    const std::string path = folder.file(std::to_string(&one - cases.data()) + ".bin");
    std::shared_ptr<ClaimWriter::Batch> batch =
        ClaimWriter::instance().submit(database, {{path, "http://127.0.0.1:1/x", ""}});
    ASSERT_EQ(batch->wait(0), ClaimWriter::Outcome::kMade);
    one.meanwhile(path);
    const std::string bytes = fs::exists(path) ? test::sha1OfFile(path) : "";
    if (one.take) {
      FileFacts facts;
      EXPECT_EQ(batch->takeFile(0, &facts), -1) << "taken as the download's";
    } else {
      batch->drop(0);
    }
    ClaimWriter::instance().waitIdle();
    EXPECT_EQ(fs::exists(path), one.fileStays);
    if (one.bytesKept) {
      EXPECT_EQ(test::sha1OfFile(path), bytes);
    }
    FileClaim claim;
    EXPECT_EQ(db_load_path_claim(&claim, path, database), 0) << "a claim names what is not the download's";
  }
}

TEST(ClaimWriterTest, FilesClosedForWantOfRoomAreOpenedAgainAsTheHeldOnesAreTaken) {
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "made unnamed, then linked" : "made at the path after the claim");
    FileMaking making(unnamed);
    test::TempDir folder;
    const std::string database = folder.file("engine.db");
    // A pool of 40 descriptors, as under a low limit on open files: 10 held ahead.
    PoolCapacity capacity(40);
    const size_t bound = ClaimWriter::openAheadLimit();
    ASSERT_EQ(bound, 10u);
    const size_t files = 40;
    std::vector<ClaimWriter::Claim> claims;
    // In four folders: the files made at their paths are made by two threads at once.
    for (size_t i = 0; i < files; ++i)
      claims.push_back({folder.file(std::to_string(i / 10) + "/" + std::to_string(i) + ".bin"),
                        "bt://ahead/" + std::to_string(i), folder.file(std::to_string(i / 10))});
    const uint64_t reopenedBefore = ClaimWriter::instance().filesReopened();
    std::shared_ptr<ClaimWriter::Batch> batch = ClaimWriter::instance().submit(database, claims);
    for (size_t i = 0; i < files; ++i) ASSERT_EQ(batch->wait(i), ClaimWriter::Outcome::kMade) << i;
    EXPECT_TRUE(test::waitFor([&] { return ClaimWriter::instance().filesOpenAhead() == bound; }));
    // A user's file put in the place of one closed ahead: opened again by its path, it
    // is not the file made, and its download does not take it.
    const size_t replaced = 25;
    const std::string own = test::writeRandomFile(folder.file("own"), 100, 7);
    const std::string ownBytes = test::sha1OfFile(own);
    ASSERT_EQ(::rename(own.c_str(), claims[replaced].path.c_str()), 0);
    // Taken in order: once half the files held are taken, the writer holds the next
    // ones open again, as many as the bound (or as are left), before they are due.
    for (size_t i = 0; i < files; ++i) {
      SCOPED_TRACE(i);
      FileFacts facts;
      const int fd = batch->takeFile(i, &facts);
      if (i == replaced) {
        EXPECT_EQ(fd, -1);
      } else {
        ASSERT_GE(fd, 0);
        EXPECT_EQ(facts.identity, batch->file(i));
        ::close(fd);
      }
      const size_t left = files - 1 - i;
      if (ClaimWriter::instance().filesOpenAhead() <= bound / 2) {
        EXPECT_TRUE(test::waitFor([&] { return ClaimWriter::instance().filesOpenAhead() == std::min(bound, left); }))
            << ClaimWriter::instance().filesOpenAhead() << " open ahead";
      }
    }
    EXPECT_EQ(ClaimWriter::instance().filesReopened() - reopenedBefore, files - bound);
    EXPECT_EQ(test::sha1OfFile(claims[replaced].path), ownBytes);
    batch.reset();
    ClaimWriter::instance().waitIdle();
    EXPECT_EQ(ClaimWriter::instance().filesOpenAhead(), 0u);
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
    // The claims wait for the lock: no file is made, none is handed over.
    ASSERT_TRUE(test::waitFor([] { return ClaimWriter::instance().claimsUnanswered() > 0; }, std::chrono::seconds(60)));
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
  // Each file's state, once stored, names the file made, and takes the place of
  // its claim.
  manager->removeTask(id);
  test::onLoop([] {});
  DownloadTask::waitForSavedStates();
  ClaimWriter::instance().waitIdle();
  for (const std::string& name : names) {
    SavedPieceState saved;
    FileFacts facts;
    ASSERT_EQ(db_load_piece_state(&saved, downloads.file(name), database), 1) << name;
    ASSERT_TRUE(describe_path(downloads.file(name), &facts)) << name;
    EXPECT_EQ(saved.file(), facts.identity) << name;
    FileClaim claim;
    EXPECT_EQ(db_load_path_claim(&claim, downloads.file(name), database), 0) << name;
  }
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
    // Their claims go with them.
    ClaimWriter::instance().waitIdle();
    for (int file : one.ended) {
      FileClaim claim;
      EXPECT_EQ(db_load_path_claim(&claim, pathOf(file), database), 0) << file;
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
  const int count = 192;  // claimed in more than one batch, many times the bound below
  for (int i = 0; i < count; ++i) {
    options.files.push_back({{"sub", "f" + std::to_string(i) + ".bin"}, 2000});
    all.push_back(i);
  }
  const std::string torrent = test::writeMetainfo(fixture.file("bound.torrent"), options);
  // A pool of 40 descriptors, as under a low limit on open files: 10 made ahead at most.
  PoolCapacity capacity(40);
  const size_t bound = ClaimWriter::openAheadLimit();
  EXPECT_EQ(bound, 10u);
  test::TempDir downloads;
  int id = addTorrent(torrent, downloads.path(), all);
  ASSERT_GT(id, 0);
  // Nothing to download from, so no file made ahead is taken: every file is made
  // (the claims go in more than one batch; the unnamed files of a batch are all
  // open until their claims are committed), and once every claim is answered the
  // writer holds no more of them open than the bound.
  ASSERT_TRUE(test::waitFor([&] {
    return ClaimWriter::instance().claimsUnanswered() == 0 && filesBelow(downloads.path()).size() == all.size();
  })) << ClaimWriter::instance().claimsUnanswered() << " claims unanswered, "
      << filesBelow(downloads.path()).size() << " files made";
  EXPECT_EQ(ClaimWriter::instance().filesOpenAhead(), bound);
  EXPECT_EQ(descriptorsBelow(downloads.path()), bound);
  // Removed, the torrent takes every file made for it along.
  manager->removeTask(id);
  EXPECT_TRUE(test::waitFor([&] { return descriptorsBelow(downloads.path()) == 0; }));
  EXPECT_TRUE(test::waitFor([&] { return filesBelow(downloads.path()).empty(); }))
      << filesBelow(downloads.path()).size() << " files left";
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

// A torrent of many files added and removed three times (twice before any byte
// came, once after it completed): the claims live only as long as they name a file
// no stored state names yet, so none is left, and neither is a file made unused.
TEST_F(TorrentPathClaimsTest, AManyFileTorrentAddedAndRemovedThreeTimesLeavesNoClaim) {
  test::TempDir fixture;
  const SmallFiles files = writeSmallFiles(fixture, {"a", "b"}, 300, 500, 80);
  ASSERT_FALSE(files.torrent.empty());
  test::LibtorrentPeer seeder(test::LibtorrentPeer::seeder(files.torrent, fixture.path(), "127.0.0.2"));
  ASSERT_TRUE(seeder.waitReady()) << seeder.output();
  const std::string database = EngineConfig::getInstance()->getDatabasePath();
  std::vector<int> all;
  for (int i = 0; i < static_cast<int>(files.names.size()); ++i) all.push_back(i);
  ClaimWriter::instance().waitIdle();
  const int64_t before = db_count_path_claims(database);
  test::TempDir downloads;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const bool complete = round == 2;
    const int id = addTorrent(files.torrent, downloads.path(), all);
    ASSERT_GT(id, 0);
    if (complete) {
      ASSERT_EQ(test::addPeer(id, seeder.host(), seeder.port()), 0);
      ASSERT_EQ(test::waitForTorrentEnd(id), TASK_STATE_COMPLETE);
    } else {
      // Claims made ahead, with their files.
      ASSERT_TRUE(test::waitFor([&] { return db_count_path_claims(database) > before; }));
    }
    // Removed, its files are stopped (saving their states) and deleted on later
    // turns of the loop (dropping the claims of files never used).
    manager->removeTask(id);
    EXPECT_TRUE(test::waitFor([&] {
      DownloadTask::waitForSavedStates();
      ClaimWriter::instance().waitIdle();
      return db_count_path_claims(database) == before && (complete || filesBelow(downloads.path()).empty());
    })) << db_count_path_claims(database) << " claims, " << filesBelow(downloads.path()).size() << " files";
  }
  for (const std::string& name : files.names)
    EXPECT_TRUE(test::readFile(downloads.file(name)) == test::readFile(files.data + "/" + name)) << name;
}

// Another program holds the engine database's write lock for 10 s while one
// download runs and another starts: the engine loop answers at once all along, the
// running download keeps receiving, and the new one, whose file cannot be claimed
// meanwhile, waits for it alone and completes once the lock is gone.
TEST_F(TorrentPathClaimsTest, TheLoopNeverWaitsForTheDatabase) {
  db_set_busy_timeout_ms(5000);
  test::TempDir served, downloads;
  test::writeRandomFile(served.file("running.bin"), 64 * 1024 * 1024, 91);
  test::writeRandomFile(served.file("new.bin"), 1024 * 1024 + 7, 92);
  test::NginxServer nginx(test::NginxServer::Options(
      served.path(), "    location /slow/ { alias " + served.path() + "/; limit_rate 64k; }\n"));
  ASSERT_TRUE(nginx.started()) << nginx.errorLog();
  auto completed = [&](int id) {
    TaskStatus status;
    return manager->getTaskStatus(id, &status) == 0 ? status.completedLength : 0;
  };
  const int running = manager->addUrlTask(nginx.url("/slow/running.bin"), downloads.path(), "running.bin", "");
  manager->startTask(running);
  ASSERT_TRUE(test::waitFor([&] { return completed(running) > 0; }));

  // A no-op posted to the loop, and how long until it ran.
  auto roundTrip = [&] {
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> done = ran->get_future();
    auto* held = new std::shared_ptr<std::promise<void>>(ran);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(manager->getLocalServer()->post(
        [](void* argument) {
          std::unique_ptr<std::shared_ptr<std::promise<void>>> promise(
              static_cast<std::shared_ptr<std::promise<void>>*>(argument));
          (*promise)->set_value();
        },
        held));
    done.wait_for(std::chrono::seconds(20));
    return std::chrono::steady_clock::now() - start;
  };
  const std::string database = EngineConfig::getInstance()->getDatabasePath();
  int fresh = 0;
  std::chrono::steady_clock::duration longest{};
  uint64_t atStart = 0, atEnd = 0;
  {
    test::HeldDatabase holder(database);
    const auto heldSince = std::chrono::steady_clock::now();
    fresh = manager->addUrlTask(nginx.url("/new.bin"), downloads.path(), "new.bin", "");
    manager->startTask(fresh);
    atStart = completed(running);
    while (std::chrono::steady_clock::now() - heldSince < std::chrono::seconds(10)) {
      longest = std::max(longest, roundTrip());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    atEnd = completed(running);
    EXPECT_FALSE(fs::exists(downloads.file("new.bin"))) << "a file made without its claim";
    TaskStatus status;
    ASSERT_EQ(manager->getTaskStatus(fresh, &status), 0);
    EXPECT_EQ(status.state, TASK_STATE_RUNNING);
  }
  // A loop that waited for the database would have stood still for the busy
  // time-out (5 s) or the whole hold; a turn of a loaded machine's loop, even under
  // the sanitizers, is far shorter (under 100 ms in a normal build).
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count(), 2500)
      << "the loop waited for the database";
  EXPECT_GT(atEnd, atStart) << "the running download stopped receiving";
  EXPECT_EQ(test::waitForTaskEnd(fresh), TASK_STATE_COMPLETE);
  EXPECT_EQ(test::sha1OfFile(downloads.file("new.bin")), test::sha1OfFile(served.file("new.bin")));
  manager->removeTask(fresh);
  manager->removeTask(running);
  test::onLoop([] {});
}

}  // namespace
}  // namespace nimbrel
