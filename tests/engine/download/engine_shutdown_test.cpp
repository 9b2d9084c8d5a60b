#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

#include "engine/common/file_key.h"
#include "engine/download/download_local_server.h"
#include "engine/download/engine_manager.h"
#include "tests/engine/download/fake_task.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

using test::fakeCounters;

TEST(EngineShutdown, StopsEveryTaskAndEndsTheLoop) {
  test::installFakeTasks();
  EngineManager* manager = EngineManager::getInstance();
  std::vector<int> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(manager->addUrlTask("http://127.0.0.1/s", "/tmp", "s", ""));
    manager->startTask(ids.back());
  }
  ASSERT_TRUE(test::waitFor([&] { return fakeCounters().started == 5; }));
  manager->shutdown();
  manager->getLocalServer()->join();  // returns only once the loop has ended
  EXPECT_EQ(fakeCounters().stopped, 5);
  TaskStatus status;
  for (int id : ids) EXPECT_EQ(manager->getTaskStatus(id, &status), -1);
  // A second shutdown, and any later command, never runs and never blocks.
  manager->shutdown();
  int id = manager->addUrlTask("http://127.0.0.1/late", "/tmp", "late", "");
  EXPECT_GE(id, 1000);
  EXPECT_EQ(manager->getTaskStatus(id, &status), -1);
  EXPECT_EQ(fakeCounters().created, 5);
}

// The file the engine database file at database names for path, in its stored
// state or its claim, read from the file itself (its write-ahead log left unread);
// an unknown key when it names none.
FileKey namedInDatabaseFile(const std::string& database, const std::string& path) {
  FileKey named;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(("file:" + database + "?immutable=1").c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                      nullptr) == SQLITE_OK) {
    for (const char* table : {"DOWNLOAD_BITFIELD", "DOWNLOAD_FILE_CLAIM"}) {
      const std::string sql =
          std::string("select FILE_DEVICE,FILE_ID,FILE_BIRTH from ") + table + " where PATH=? and FILE_ID is not null;";
      sqlite3_stmt* select = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &select, nullptr) != SQLITE_OK) continue;
      sqlite3_bind_text(select, 1, path.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(select) == SQLITE_ROW && !named.known()) {
        auto known = [&](int column) {
          return sqlite3_column_type(select, column) == SQLITE_NULL ? int64_t{-1} : sqlite3_column_int64(select, column);
        };
        named = FileKey{known(0), known(1), known(2)};
      }
      sqlite3_finalize(select);
    }
  }
  sqlite3_close(db);
  return named;
}

// The engine's driver ending right after its download finished, again and again
// with the same link into the same folder: each end leaves the engine database
// closed, with no write-ahead log, and naming the file made (its device, inode
// number and birth time) in the database file itself; each run completes.
TEST(EngineShutdown, EachCleanEndLeavesTheDatabaseClosedAndNamingTheFileMade) {
  ASSERT_EQ(access(test::fetchProgram().c_str(), X_OK), 0) << test::fetchProgram() << " is not built";
  test::TempDir served, folder, data;
  test::writeRandomFile(served.file("short.bin"), 300 * 1000 + 7, 53);
  test::NginxServer nginx(test::NginxServer::Options(served.path()));
  ASSERT_TRUE(nginx.started()) << nginx.errorLog();
  const std::string arguments = nginx.url("/short.bin") + " '" + folder.path() + "' '" + data.path() + "'";
  const std::string database = data.file("nimbrel_download.db");
  const std::string path = folder.file("short.bin");
  for (int run = 1; run <= 6; ++run) {
    SCOPED_TRACE(run);
    const test::FetchRun ended = test::runFetch(arguments);
    ASSERT_TRUE(WIFEXITED(ended.status)) << ended.last;
    EXPECT_EQ(WEXITSTATUS(ended.status), 0) << ended.last;
    EXPECT_EQ(test::sha1OfFile(path), test::sha1OfFile(served.file("short.bin")));
    struct stat log {};
    EXPECT_TRUE(::stat((database + "-wal").c_str(), &log) != 0 || log.st_size == 0) << log.st_size << " bytes of log";
    FileFacts facts;
    ASSERT_TRUE(describe_path(path, &facts));
    EXPECT_EQ(namedInDatabaseFile(database, path), facts.identity) << "the file made is not named by its device, "
                                                                        "inode number and birth time";
  }
}

}  // namespace
}  // namespace nimbrel
