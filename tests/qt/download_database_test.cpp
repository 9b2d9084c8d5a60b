// The service database on real SQLite files.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <sqlite3.h>
#include <sys/stat.h>

#include "engine/common/engine_config.h"
#include "qt/data_folder.h"
#include "tests/qt/service_fixture.h"

namespace nimbrel::test {
namespace {

// The helpers open connections of their own to the service's file, so they see what has been
// committed to it, not what the service holds in memory. A test therefore waits for the database
// thread, or destroys the service, before it queries rows the service has just written.
class DatabaseTest : public ServiceFixture {
 protected:
  std::string dbPath() { return dataDir() + "/nimbrel_download_pc.db"; }

  // Runs sql on the file and returns the first column of each row as text.
  std::vector<std::string> query(const std::string& sql, const std::string& path = "") {
    std::vector<std::string> rows;
    sqlite3* database = nullptr;
    sqlite3_open((path.empty() ? dbPath() : path).c_str(), &database);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(database, sql.c_str(), -1, &statement, nullptr);
    // SQL that cannot be prepared, for example because its table does not exist, leaves statement
    // null and gives no rows instead of a failure. Values are read as bytes with their length, so
    // zero bytes inside a blob survive; SQL NULL, and a blob of length zero, come out as <null>.
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
      const void* bytes = sqlite3_column_blob(statement, 0);
      rows.emplace_back(bytes ? std::string(static_cast<const char*>(bytes), sqlite3_column_bytes(statement, 0))
                              : std::string("<null>"));
    }
    sqlite3_finalize(statement);
    sqlite3_close(database);
    return rows;
  }
  void exec(const std::string& sql) {
    sqlite3* database = nullptr;
    sqlite3_open(dbPath().c_str(), &database);
    // This connection has no busy timeout, so a lock held elsewhere fails the statement at once:
    // let the service's jobs finish before calling. A failed ASSERT marks the test as failed but
    // returns from this helper only.
    ASSERT_EQ(sqlite3_exec(database, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(database);
  }
  LinkHelpers threeFiles() {
    LinkHelpers helpers;
    // The parser ignores the path, so the torrent file need not exist. The indexes have gaps, so a
    // file's position can differ from its index: subItems[2] is the file with index 7.
    helpers.parseTorrentFiles = [](const std::string&) {
      return std::vector<TorrentFileItem>{{"a", "", 10, 0}, {"b", "d", 20, 3}, {"c", "", 30, 7}};
    };
    return helpers;
  }
  // A service holding the torrent (of threeFiles()) added with files 0, 3 and 7
  // ticked, then paused; true once the task list holding it is saved.
  bool startWithPausedTorrent(const std::string& torrent) {
    makeService(true, threeFiles());
    service->addTorrentDownload(torrent, "T", {0, 3, 7}, true);
    service->pauseDownload(torrent);
    return service->waitForTaskListSaved(std::chrono::seconds(20));
  }
};

TEST_F(DatabaseTest, TablesAreCreatedWithTheirExactStatements) {
  makeService(false, threeFiles());
  service->addDownloadWithOptions(link(1), "a", true, {});
  service->addTorrentDownload(home.file("t.torrent"), "T", {0}, true);
  service->saveSetting();
  service->waitForDatabase();
  // SQLite keeps the text of a create statement from the table name on as it was written, behind a
  // uniform CREATE TABLE, so one changed space or a reordered column fails the comparison.
  std::map<std::string, std::string> expected = {
      {"DOWNLOAD_ITEMS",
       "CREATE TABLE DOWNLOAD_ITEMS(URL TEXT NOT NULL ,SAVE_PATH TEXT NOT NULL ,NAME TEXT NOT NULL , FILE_SIZE "
       "INT, DOWN_SIZE INT , IS_SINGLE INT, DOWN_STATUS INT , isMulti INT, isDeleted INT,T_INDEXS "
       "blob,PRIMARY KEY(URL))"},
      {"SUB_DOWNLOAD_ITEMS",
       "CREATE TABLE SUB_DOWNLOAD_ITEMS(URL TEXT NOT NULL ,P_URL TEXT NOT NULL ,SAVE_PATH TEXT NOT NULL ,NAME "
       "TEXT NOT NULL , FILE_SIZE INT, DOWN_SIZE INT , DOWN_STATUS INT , _INDEX INT,isSelected INT,PRIMARY "
       "KEY(URL))"},
      {"DOWNLOAD_ARIA2_ITEMS",
       "CREATE TABLE DOWNLOAD_ARIA2_ITEMS(URL TEXT NOT NULL ,HEADERS TEXT NOT NULL ,PRIMARY KEY(URL))"},
      {"DOWNLOAD_SETTING",
       "CREATE TABLE DOWNLOAD_SETTING(ID INT NOT NULL,SETTING_VALUE TEXT NOT NULL,PRIMARY KEY(ID))"},
  };
  for (const auto& table : expected) {
    auto rows = query("select sql from sqlite_master where type='table' and name='" + table.first + "';");
    ASSERT_EQ(rows.size(), 1u) << table.first;
    EXPECT_EQ(rows[0], table.second);
  }
  struct stat info {};
  ASSERT_EQ(stat(dbPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(DatabaseTest, RecordsSubItemsHeadersAndSettingsRoundTrip) {
  makeService(false, threeFiles());
  const std::string torrent = home.file("t.torrent");
  service->addTorrentDownload(torrent, "T", {0, 3, 7}, true);
  service->addDownloadWithOptions(link(1), "cloud", true, {{"Cookie", "c=1"}, {"Referer", "http://r/"}});
  service->addDownload(link(2), "plain");
  service->recycleDownload(link(2));
  service->setBasePath(home.file("elsewhere"));
  service->setDownCompleteNotify(false);
  service->setCheckDownloadLink(true);
  service->saveSetting();
  // Destroying the service also completes its queued writes: the rows are queried right after,
  // with no other wait.
  service.reset();

  EXPECT_EQ(query("select HEADERS from DOWNLOAD_ARIA2_ITEMS;"),
            std::vector<std::string>{"{\"Cookie\":\"c=1\",\"Referer\":\"http://r/\"}"});
  // The sub item table has URL as its primary key, but the files of one torrent share the
  // torrent's URL. Each row therefore stores it with @@ and the file's index added, and loading
  // takes that off again: subItems[1]->url below is the bare torrent path.
  EXPECT_EQ(query("select URL from SUB_DOWNLOAD_ITEMS where _INDEX=3;"), std::vector<std::string>{torrent + "@@3"});
  // Three 32-bit integers, low byte first: 0, 3 and 7. The length 12 is passed because the zero
  // bytes would otherwise end the string at once.
  std::string indexes("\0\0\0\0\3\0\0\0\7\0\0\0", 12);
  EXPECT_EQ(query("select T_INDEXS from DOWNLOAD_ITEMS where URL='" + torrent + "';"),
            std::vector<std::string>{indexes});
  EXPECT_EQ(query("select T_INDEXS from DOWNLOAD_ITEMS where URL='" + link(2) + "';"),
            std::vector<std::string>{"<null>"});

  makeService(false);
  service->loadSetting();
  EXPECT_EQ(service->loadDownloadItems(), 0);
  EXPECT_EQ(service->loadSubDownloadItems(), 0);
  EXPECT_EQ(service->getBasePath(), home.file("elsewhere"));
  EXPECT_FALSE(service->isDownCompleteNotify());
  EXPECT_FALSE(service->isAutoOpenTorrentWhenMagnetDownComplete());  // false before any load, stored so
  DownloadModel* multi = service->findDownload(torrent);
  ASSERT_NE(multi, nullptr);
  EXPECT_TRUE(multi->isMulti);
  EXPECT_FALSE(multi->isSingle);
  EXPECT_EQ(multi->selectedIndexes, (std::vector<int32_t>{0, 3, 7}));
  EXPECT_EQ(multi->downStatus, DOWN_STATUS_WAITING);
  ASSERT_EQ(multi->subItems.size(), 3u);
  EXPECT_EQ(multi->subItems[1]->index, 3);
  // The folder is settled when the torrent is added: download folder, torrent name T, then the
  // file's own folder d. The later setBasePath does not move it.
  EXPECT_EQ(multi->subItems[1]->savePath, downloadDir() + "/T/d");
  EXPECT_EQ(multi->subItems[1]->url, torrent);
  EXPECT_TRUE(multi->subItems[1]->isSubItem);
  EXPECT_EQ(multi->subItems[1]->parent, multi);
  EXPECT_EQ(multi->fileSize, 60);
  DownloadModel* cloud = service->findDownload(link(1));
  EXPECT_TRUE(cloud->isAria2);
  EXPECT_EQ(cloud->headers, (std::map<std::string, std::string>{{"Cookie", "c=1"}, {"Referer", "http://r/"}}));
  EXPECT_TRUE(service->findDownload(link(2))->isDeleted);
}

TEST_F(DatabaseTest, SettingsDefaultsEmptyFolderAndOddRows) {
  makeService(false);
  service->loadSetting();  // no table yet: the flags become true
  EXPECT_TRUE(service->isDownCompleteNotify());
  EXPECT_TRUE(service->isAutoOpenTorrentWhenMagnetDownComplete());
  EXPECT_TRUE(service->isCheckDownloadLink());
  EXPECT_EQ(service->getBasePath(), downloadDir());

  // The row goes in through a second connection after the first service has read its settings, so
  // it takes a new service to see it.
  exec("create table IF NOT EXISTS DOWNLOAD_SETTING(ID INT NOT NULL,SETTING_VALUE TEXT NOT NULL,PRIMARY KEY(ID));"
       "insert into DOWNLOAD_SETTING values(1, '{\"basePath\":\"\",\"downCompleteNotify\":0,"
       "\"checkDownloadLink\":\"yes\"}');");
  makeService(true);  // an empty stored folder falls back to the default folder
  EXPECT_EQ(service->getBasePath(), downloadDir());
  EXPECT_FALSE(service->isDownCompleteNotify());
  EXPECT_TRUE(service->isAutoOpenTorrentWhenMagnetDownComplete());  // member missing
  EXPECT_FALSE(service->isCheckDownloadLink());                     // not a flag
}

TEST_F(DatabaseTest, StoredRowsLoadHeadersBlobsAndTheMemoryRecordWins) {
  makeService(false);
  service->waitForDatabase();
  // u1 holds nine bytes, two integers and one left over; u2 holds three, too few for one integer,
  // so it has no indexes. In u1's headers the later A wins and the number B becomes an empty text.
  // Headers that are not JSON still mark u2 as an aria2 download, with no headers.
  exec(
      "create table IF NOT EXISTS DOWNLOAD_ITEMS(URL TEXT NOT NULL ,SAVE_PATH TEXT NOT NULL ,NAME TEXT NOT NULL , "
      "FILE_SIZE INT, DOWN_SIZE INT , IS_SINGLE INT, DOWN_STATUS INT , isMulti INT, isDeleted INT,T_INDEXS "
      "blob,PRIMARY KEY(URL));"
      "create table IF NOT EXISTS DOWNLOAD_ARIA2_ITEMS(URL TEXT NOT NULL ,HEADERS TEXT NOT NULL ,PRIMARY KEY(URL));"
      "insert into DOWNLOAD_ITEMS values('u1','/s','n1',5,2,1,0,0,0,x'0100000002000000FF');"
      "insert into DOWNLOAD_ITEMS values('u2','/s','n2',5,2,1,0,0,0,x'010203');"
      "insert into DOWNLOAD_ITEMS values('mem','/s','stored',5,2,1,0,0,0,NULL);"
      "insert into DOWNLOAD_ARIA2_ITEMS values('u1','{\"A\":\"x\",\"B\":5,\"A\":\"y\"}');"
      "insert into DOWNLOAD_ARIA2_ITEMS values('u2','not json');");
  // The record must be in memory before loading, which then passes over the stored row of the same
  // URL and keeps the name "memory".
  service->addTorrentDownload("mem", "memory", {}, false);
  EXPECT_EQ(service->loadDownloadItems(), 0);
  DownloadModel* first = service->findDownload("u1");
  EXPECT_EQ(first->selectedIndexes, (std::vector<int32_t>{1, 2}));  // trailing byte ignored
  EXPECT_TRUE(first->isAria2);
  EXPECT_EQ(first->headers, (std::map<std::string, std::string>{{"A", "y"}, {"B", ""}}));
  DownloadModel* second = service->findDownload("u2");
  EXPECT_TRUE(second->selectedIndexes.empty());
  EXPECT_TRUE(second->isAria2);
  EXPECT_TRUE(second->headers.empty());
  EXPECT_EQ(service->findDownload("mem")->name, "memory");
}

TEST_F(DatabaseTest, DeletionRemovesOnlyTheRowsOfItsKind) {
  makeService(false, threeFiles());
  service->addTorrentDownload(home.file("t.torrent"), "T", {0}, true);
  service->addDownloadWithOptions(link(1), "cloud", true, {});
  service->addDownload(link(2), "plain");
  // The rows must be in the file before the deletions, or the empty tables at the end would prove
  // nothing.
  service->waitForDatabase();
  service->recycleDownload(home.file("t.torrent"));
  EXPECT_EQ(service->deleteDownload(home.file("t.torrent")), 0);
  EXPECT_EQ(service->deleteDownload(link(1)), 0);
  service->waitForDatabase();
  EXPECT_EQ(query("select URL from DOWNLOAD_ITEMS;"), std::vector<std::string>{link(2)});
  EXPECT_TRUE(query("select URL from SUB_DOWNLOAD_ITEMS;").empty());
  EXPECT_TRUE(query("select URL from DOWNLOAD_ARIA2_ITEMS;").empty());
}

TEST_F(DatabaseTest, ServiceDatabaseIsSeededFromTheEngineDatabase) {
  // The engine's file has to be there before the service starts, because the copy is made during
  // the start: the query below finds the row without waiting for the database thread.
  QDir().mkpath(QString::fromStdString(dataDir()));
  const std::string enginePath = dataDir() + "/nimbrel_download.db";
  sqlite3* database = nullptr;
  sqlite3_open(enginePath.c_str(), &database);
  sqlite3_exec(database, "create table DOWNLOAD_BITFIELD(ID TEXT);insert into DOWNLOAD_BITFIELD values('x');",
               nullptr, nullptr, nullptr);
  sqlite3_close(database);

  makeService(false);
  EXPECT_EQ(EngineConfig::getInstance()->getDatabasePath(), enginePath);
  EXPECT_EQ(query("select ID from DOWNLOAD_BITFIELD;"), std::vector<std::string>{"x"});
  struct stat info {};
  ASSERT_EQ(stat(dbPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // An existing service database is never overwritten.
  service->addDownload(link(1), "kept");
  service.reset();
  // Were the engine's file copied over the service's file again here, the row for link 1 would be
  // gone and the query would come back empty.
  makeService(false);
  service->waitForDatabase();
  EXPECT_EQ(query("select URL from DOWNLOAD_ITEMS;"), std::vector<std::string>{link(1)});
}

// A database whose latest rows are still in its write-ahead log: a writer
// connection stays open with automatic checkpoints off, as the engine's state
// writer may be.
struct WalWriter {
  explicit WalWriter(const std::string& path) {
    sqlite3_open(path.c_str(), &handle);
    // With automatic checkpoints off, the inserted rows stay in the -wal file beside the database,
    // and copying the main file alone would miss them. The size check confirms that the log really
    // holds something.
    ok = sqlite3_exec(handle,
                      "PRAGMA journal_mode=WAL;PRAGMA wal_autocheckpoint=0;"
                      "create table DOWNLOAD_BITFIELD(ID TEXT);"
                      "insert into DOWNLOAD_BITFIELD values('x');insert into DOWNLOAD_BITFIELD values('y');",
                      nullptr, nullptr, nullptr) == SQLITE_OK &&
         QFileInfo(QString::fromStdString(path + "-wal")).size() > 0;
  }
  // Closing the last connection normally moves the log into the main file and deletes it, so the
  // writer must outlive the copy being tested.
  ~WalWriter() { sqlite3_close(handle); }
  sqlite3* handle = nullptr;
  bool ok = false;
};

TEST_F(DatabaseTest, TheSeedingCopyHoldsRowsStillInTheWriteAheadLog) {
  QDir().mkpath(QString::fromStdString(dataDir()));
  WalWriter writer(dataDir() + "/nimbrel_download.db");
  ASSERT_TRUE(writer.ok);
  makeService(false);
  EXPECT_EQ(query("select ID from DOWNLOAD_BITFIELD order by ID;"), (std::vector<std::string>{"x", "y"}));
  struct stat info {};
  ASSERT_EQ(stat(dbPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(DatabaseTest, EarlierDatabasesAreTakenOverWithRowsStillInTheirWriteAheadLog) {
  // Without NIMBREL_DATA_DIR the per-user folders are used, and an earlier
  // version's database there is copied in.
  const QByteArray forced = qgetenv("NIMBREL_DATA_DIR");
  qunsetenv("NIMBREL_DATA_DIR");
  const std::string earlier = home.file(".local/share/NimbrelDownloadWindows");
  QDir().mkpath(QString::fromStdString(earlier));
  int copied = 0;
  {
    WalWriter writer(earlier + "/nimbrel_download.db");
    // EXPECT rather than ASSERT: returning here would leave NIMBREL_DATA_DIR unset for the tests
    // that follow.
    EXPECT_TRUE(writer.ok);
    copied = adoptEarlierDataFiles();
  }
  qputenv("NIMBREL_DATA_DIR", forced);
  EXPECT_EQ(copied, 1);
  const std::string adopted = home.file(".local/share/") + kApplicationFolderName + "/nimbrel_download.db";
  EXPECT_EQ(query("select ID from DOWNLOAD_BITFIELD order by ID;", adopted), (std::vector<std::string>{"x", "y"}));
  struct stat info {};
  ASSERT_EQ(stat(adopted.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(DatabaseTest, FirstStartWithoutFilesLoadsNothing) {
  makeService(true);
  std::vector<DownloadModel*> all;
  service->getDownloadList(all, 1);
  EXPECT_TRUE(all.empty());
  // Starting must not create the engine's file as a side effect of looking for something to copy.
  EXPECT_FALSE(QFile::exists(QString::fromStdString(dataDir() + "/nimbrel_download.db")));
}

// Many saves of one record while the database thread is busy collapse into few jobs.
TEST_F(DatabaseTest, RepeatedSavesOfOneRecordAreNotQueuedAgain) {
  makeService(true);
  DownloadModel* record = addRunning(link(1));
  for (int i = 0; i < 20000; ++i) {
    // Each round reports i bytes done of 100000, so the last one is 19999. Dropping repeated saves
    // must not drop the newest value, and the row below has to show exactly that one.
    engine->setStatus(record->taskId, 100000, i, 1, TASK_STATE_RUNNING);
    service->pollDownloads();
  }
  service->waitForDatabase();
  EXPECT_EQ(query("select DOWN_SIZE from DOWNLOAD_ITEMS;"), std::vector<std::string>{"19999"});
}

// Another program reading the file (a backup, the sqlite3 shell): a read transaction
// holds its shared lock until it ends, and no write can commit meanwhile.
struct Reader {
  explicit Reader(const std::string& path) {
    sqlite3_open(path.c_str(), &handle);
    sqlite3_busy_timeout(handle, 10000);
    // BEGIN alone takes no lock; the select takes the shared lock, and the open transaction keeps
    // it. The busy timeout lets the reader wait up to ten seconds if the service is writing just
    // then.
    ok = sqlite3_exec(handle, "BEGIN; select count(*) from DOWNLOAD_ITEMS;", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~Reader() { sqlite3_close(handle); }
  // The URLs in DOWNLOAD_ITEMS as this reader sees them, with isDeleted.
  std::vector<std::string> rows() {
    std::vector<std::string> urls;
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(handle, "select URL||' '||isDeleted from DOWNLOAD_ITEMS order by URL;", -1, &select, nullptr);
    while (sqlite3_step(select) == SQLITE_ROW)
      urls.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
    sqlite3_finalize(select);
    return urls;
  }
  // Ends the transaction and gives up the shared lock. After this each call of rows() reads the
  // file's newest state.
  bool end() { return sqlite3_exec(handle, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK; }
  sqlite3* handle = nullptr;
  bool ok = false;
};

// True once the writer has failed as often as it takes for the user to be told; false if that does
// not happen within waitFor's time.
bool toldTheUser(DownloadService& service) {
  return waitFor([&] { return service.taskListSaveState().failedTries >= TaskListWriter::kFailedTriesBeforeTelling; });
}

TEST_F(DatabaseTest, DeletionsAndARestoreWaitForAReaderAndAllLandOnceItEnds) {
  // Short times make a blocked write fail after 20 ms and be tried again after 10, so the failed
  // tries add up quickly.
  databaseBusyTimeoutMs = 20;
  databaseRetryMs = 10;
  makeService(true);
  constexpr int kDeleted = 300;
  // 301 downloads: links 0 to 299 are deleted while the reader holds the file, and link 300, in
  // the recycle bin by then, is restored.
  for (int i = 0; i <= kDeleted; ++i) service->addDownload(link(i), "f" + std::to_string(i));
  service->pauseAllDownloads();
  service->recycleDownload(link(kDeleted));
  ASSERT_TRUE(service->waitForTaskListSaved(std::chrono::seconds(20)));
  EXPECT_EQ(query("select count(*) from DOWNLOAD_ITEMS;"), std::vector<std::string>{std::to_string(kDeleted + 1)});

  auto reader = std::make_unique<Reader>(dbPath());
  ASSERT_TRUE(reader->ok);
  const std::vector<std::string> before = reader->rows();
  for (int i = 0; i < kDeleted; ++i) EXPECT_EQ(service->deleteDownload(link(i)), 0);
  service->recoverDownload(link(kDeleted));
  ASSERT_TRUE(toldTheUser(*service));
  // Not one change is taken for saved while the reader holds the file.
  TaskListWriter::State state = service->taskListSaveState();
  // 300 deletions and one restore, each counted on its own.
  EXPECT_EQ(state.unsaved, static_cast<size_t>(kDeleted + 1));
  EXPECT_NE(state.reason.find("locked"), std::string::npos) << state.reason;
  EXPECT_EQ(reader->rows(), before);
  EXPECT_FALSE(service->waitForTaskListSaved(std::chrono::milliseconds(0)));

  ASSERT_TRUE(reader->end());
  ASSERT_TRUE(service->waitForTaskListSaved(std::chrono::seconds(20)));
  state = service->taskListSaveState();
  EXPECT_EQ(state.failedTries, 0);
  EXPECT_EQ(state.reason, "");
  EXPECT_EQ(reader->rows(), std::vector<std::string>{link(kDeleted) + " 0"});
  reader.reset();

  makeService(true);
  std::vector<DownloadModel*> all;
  for (int view : {1, 2, 3}) service->getDownloadList(all, view);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->url, link(kDeleted));
  EXPECT_FALSE(all[0]->isDeleted);
}

// Another program holds the write lock (the sqlite3 shell inside BEGIN IMMEDIATE).
struct Writer {
  explicit Writer(const std::string& path) {
    sqlite3_open(path.c_str(), &handle);
    // BEGIN IMMEDIATE takes the write lock at once, though nothing is written. Others can still
    // read the file, so query() works while a Writer is open, but no other connection can begin to
    // write.
    ok = sqlite3_exec(handle, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~Writer() { sqlite3_close(handle); }
  bool end() { return sqlite3_exec(handle, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK; }
  sqlite3* handle = nullptr;
  bool ok = false;
};

// A file unticked and ticked again while the file is held: the newest choice is the
// one that lands, also when it is the choice the file already holds.
TEST_F(DatabaseTest, AFileUntickedAndTickedAgainWhileTheFileIsHeldStaysTicked) {
  databaseBusyTimeoutMs = 20;
  databaseRetryMs = 10;
  const std::string torrent = home.file("t.torrent");
  ASSERT_TRUE(startWithPausedTorrent(torrent));
  const std::string fileSeven = "select isSelected from SUB_DOWNLOAD_ITEMS where _INDEX=7;";
  ASSERT_EQ(query(fileSeven), std::vector<std::string>{"1"});

  auto writer = std::make_unique<Writer>(dbPath());
  ASSERT_TRUE(writer->ok);
  service->addTorrentDownload(torrent, "T", {0, 3}, true);
  // One failed try shows that the unticking is waiting to be written. The ticking that follows
  // equals what the file holds; if it were dropped as no change, the waiting untick would land
  // later and leave 0.
  ASSERT_TRUE(waitFor([&] { return service->taskListSaveState().failedTries >= 1; }));
  service->addTorrentDownload(torrent, "T", {0, 3, 7}, true);
  // Pausing keeps the task stopped, so that the restart below reads its files from the database
  // instead of adding it again.
  service->pauseDownload(torrent);
  service->waitForDatabase();  // every save above has been taken
  ASSERT_TRUE(writer->end());
  writer.reset();
  ASSERT_TRUE(service->waitForTaskListSaved(std::chrono::seconds(20)));
  EXPECT_EQ(query(fileSeven), std::vector<std::string>{"1"});

  // A stopped task is not added again at start: its files are read as stored.
  makeService(true, threeFiles());
  DownloadModel* record = service->findDownload(torrent);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->downStatus, DOWN_STATUS_STOPPED);
  ASSERT_EQ(record->subItems.size(), 3u);
  EXPECT_EQ(record->subItems[2]->index, 7);
  EXPECT_TRUE(record->subItems[2]->isSelected);
}

// Changes of files alone, undone while the file is held: nothing is left waiting and
// the user is no longer told of unsaved changes.
TEST_F(DatabaseTest, ChangesOfFilesUndoneWhileTheFileIsHeldLeaveNothingWaiting) {
  databaseBusyTimeoutMs = 20;
  databaseRetryMs = 10;
  const std::string torrent = home.file("t.torrent");
  ASSERT_TRUE(startWithPausedTorrent(torrent));
  DownloadModel* record = service->findDownload(torrent);
  auto selectFile = [&](bool selected) {
    {
      // The lock covers the change alone. It is released before the save, since a thread that
      // holds a shared_mutex must not lock it again.
      std::unique_lock<std::shared_mutex> lock(record->subItemsLock);
      record->subItems[2]->isSelected = selected;
    }
    service->saveSubDownloadItems(record);
  };

  Writer writer(dbPath());
  ASSERT_TRUE(writer.ok);
  selectFile(false);
  ASSERT_TRUE(toldTheUser(*service));
  selectFile(true);
  // The writer still holds its lock, so this succeeds without any write: the file already holds
  // the restored value, and the waiting change is dropped. The failure count and the reason are
  // cleared with it.
  EXPECT_TRUE(service->waitForTaskListSaved(std::chrono::seconds(20)));
  const TaskListWriter::State state = service->taskListSaveState();
  EXPECT_EQ(state.unsaved, 0u);
  EXPECT_EQ(state.failedTries, 0);
  EXPECT_EQ(state.reason, "");
  ASSERT_TRUE(writer.end());
  EXPECT_EQ(query("select isSelected from SUB_DOWNLOAD_ITEMS where _INDEX=7;"), std::vector<std::string>{"1"});
}

// As root a read-only folder still takes writes; a folder in the place of the
// file's journal makes every write fail as a read-only or full folder does.
TEST_F(DatabaseTest, AnAddThatCannotBeWrittenIsKeptToldAndWrittenOnceTheFolderTakesWrites) {
  // No busy timeout is shortened here, as nothing holds a lock: each try fails when SQLite cannot
  // create its journal.
  databaseRetryMs = 10;
  makeService(true);
  service->saveSetting();
  ASSERT_TRUE(service->waitForTaskListSaved(std::chrono::seconds(20)));
  const QString journal = QString::fromStdString(dbPath() + "-journal");
  ASSERT_TRUE(QDir().mkdir(journal));

  service->addDownload(link(1), "kept.bin");
  ASSERT_TRUE(toldTheUser(*service));
  EXPECT_GE(service->taskListSaveState().unsaved, 1u);
  EXPECT_NE(service->taskListSaveState().reason, "");
  ASSERT_NE(service->findDownload(link(1)), nullptr);
  // Changes made while it fails wait with it, in order.
  service->pauseDownload(link(1));
  service->recycleDownload(link(1));

  // No call prompts the service after this; its own retry finds the way free.
  ASSERT_TRUE(QDir().rmdir(journal));
  ASSERT_TRUE(service->waitForTaskListSaved(std::chrono::seconds(20)));
  EXPECT_EQ(service->taskListSaveState().failedTries, 0);
  // One row carries all three changes: the name from the add, the status after the pause and
  // isDeleted from the recycling.
  EXPECT_EQ(query("select NAME||' '||DOWN_STATUS||' '||isDeleted from DOWNLOAD_ITEMS;"),
            std::vector<std::string>{"kept.bin 0 1"});

  makeService(true);
  DownloadModel* record = service->findDownload(link(1));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->name, "kept.bin");
  EXPECT_TRUE(record->isDeleted);
}

// A task of many files rewrites only the rows of the files that changed.
TEST_F(DatabaseTest, ASaveOfSubItemsWritesOnlyTheRowsThatChanged) {
  constexpr int kFiles = 5000;
  LinkHelpers helpers;
  helpers.parseTorrentFiles = [](const std::string&) {
    std::vector<TorrentFileItem> files;
    for (int i = 0; i < kFiles; ++i) files.push_back({"f" + std::to_string(i), "", 10, i});
    return files;
  };
  makeService(false, helpers);
  const std::string torrent = home.file("many.torrent");
  std::vector<int> all;
  for (int i = 0; i < kFiles; ++i) all.push_back(i);
  service->addTorrentDownload(torrent, "many", all, true);
  ASSERT_TRUE(service->waitForTaskListSaved(std::chrono::seconds(20)));
  EXPECT_EQ(query("select count(*) from SUB_DOWNLOAD_ITEMS;"), std::vector<std::string>{std::to_string(kFiles)});
  // The trigger is made after the first save, so its 5000 inserts are not counted. From here each
  // row inserted into the table adds one to n, and since the counter is in the database it
  // survives the restart below.
  exec("create table ROWS_WRITTEN(n INT); insert into ROWS_WRITTEN values(0);"
       "create trigger counting after insert on SUB_DOWNLOAD_ITEMS begin update ROWS_WRITTEN set n=n+1; end;");

  auto changeOneFile = [&](int index, int64_t downSize) {
    DownloadModel* record = service->findDownload(torrent);
    {
      std::unique_lock<std::shared_mutex> lock(record->subItemsLock);
      // Here position and index agree, as the parser gives file i the index i, so the queries can
      // look the row up by _INDEX.
      record->subItems[index]->downSize = downSize;
    }
    service->saveSubDownloadItems(record);
    service->saveSubDownloadItems(record);  // nothing changed since: no row
    ASSERT_TRUE(service->waitForTaskListSaved(std::chrono::seconds(20)));
  };
  changeOneFile(7, 5);
  EXPECT_EQ(query("select n from ROWS_WRITTEN;"), std::vector<std::string>{"1"});
  EXPECT_EQ(query("select DOWN_SIZE from SUB_DOWNLOAD_ITEMS where _INDEX=7;"), std::vector<std::string>{"5"});

  // After a restart the rows read count as written.
  makeService(true, helpers);
  // n goes from 1 to 2. Had the restarted service taken its rows as unwritten, this save would
  // have inserted all 5000.
  changeOneFile(9, 6);
  EXPECT_EQ(query("select n from ROWS_WRITTEN;"), std::vector<std::string>{"2"});
  EXPECT_EQ(query("select DOWN_SIZE from SUB_DOWNLOAD_ITEMS where _INDEX in (7,9) order by _INDEX;"),
            (std::vector<std::string>{"5", "6"}));

  // A task deleted and added again writes every row anew. Counting them all through
  // the trigger would run its program once a row (under ThreadSanitizer each run
  // maps fresh memory for a 64 KiB frame: tens of seconds on a busy machine).
  exec("drop trigger counting;");
  // Deleting must also forget which rows count as written. Otherwise the unchanged files would be
  // skipped when added again and the count would fall short of 5000. Files 7 and 9, at 5 and 6
  // before, start again from 0.
  EXPECT_EQ(service->deleteDownload(torrent), 0);
  service->addTorrentDownload(torrent, "many", all, true);
  ASSERT_TRUE(service->waitForTaskListSaved(std::chrono::seconds(20)));
  EXPECT_EQ(query("select count(*) from SUB_DOWNLOAD_ITEMS where DOWN_SIZE=0;"),
            std::vector<std::string>{std::to_string(kFiles)});
}

}  // namespace
}  // namespace nimbrel::test
