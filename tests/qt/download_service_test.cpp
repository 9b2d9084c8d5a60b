// Start-up of the service: device id, engine settings, resuming interrupted work.
#include <QDir>
#include <QFile>
#include <QSysInfo>
#include <QSettings>
#include <sqlite3.h>

#include "engine/common/engine_config.h"
#include "qt/qt_config.h"
#include "tests/qt/service_fixture.h"

namespace nimbrel::test {
namespace {

// Adds to the fixture a way to leave a database behind as an earlier run would. storeRows has to
// run before makeService, so that the service finds the rows when it starts.
class StartUpTest : public ServiceFixture {
 protected:
  // The argument holds complete insert statements, which run in the same sqlite3_exec call as the
  // table's creation. They give the columns by position: 0,0,1,4,0,1,NULL after the name means
  // both sizes zero, single, status 4, not multi, deleted, no index blob.
  void storeRows(const std::string& values) {
    // SQLite creates a missing database file but not a missing folder.
    QDir().mkpath(QString::fromStdString(dataDir()));
    sqlite3* database = nullptr;
    sqlite3_open((dataDir() + "/nimbrel_download_pc.db").c_str(), &database);
    std::string sql =
        "create table IF NOT EXISTS DOWNLOAD_ITEMS(URL TEXT NOT NULL ,SAVE_PATH TEXT NOT NULL ,NAME TEXT NOT NULL , "
        "FILE_SIZE INT, DOWN_SIZE INT , IS_SINGLE INT, DOWN_STATUS INT , isMulti INT, isDeleted INT,T_INDEXS "
        "blob,PRIMARY KEY(URL));" + values;
    ASSERT_EQ(sqlite3_exec(database, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // Closed here so that this connection is gone before the service opens the same file.
    sqlite3_close(database);
  }
};

TEST_F(StartUpTest, FirstRunWritesTheDeviceIdAndLaterRunsReadItBack) {
  makeService(false);
  std::string id = service->getDeviceId();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(service->getDeviceName(), QSysInfo::machineHostName().toStdString() + "-" + id);
  {
    // Plain QSettings reads the file independently of QTConfig; the slash joins the group and the
    // key.
    QSettings ini(QString::fromStdString(dataDir() + "/Config.ini"), QSettings::IniFormat);
    EXPECT_EQ(ini.value("DeviceInfo/machineUniqueId").toString().toStdString(), id);
  }
  { QTConfig(QString()).setValue("DeviceInfo", "machineUniqueId", "{stored-id}"); }
  // The stored id was replaced above by a recognisable one, so a service that made up a new id, or
  // kept the first, would fail here.
  makeService(false);
  EXPECT_EQ(service->getDeviceId(), "{stored-id}");
}

// Writes text values to Config.ini, starts the service and checks the typed fields of the
// process-wide EngineConfig. The lists follow two rules: tracker hosts keep their position, so an
// empty place stays empty, while bootstrap nodes are trimmed and empty entries dropped.
TEST_F(StartUpTest, EngineSettingsComeFromConfigIni) {
  {
    QTConfig config{QString()};
    config.setValue("Engine", "btServiceHost", "127.0.0.1:9");
    config.setValue("Engine", "builtinTrackerHosts", "a.test,,c.test");
    // The leading comma leaves the first place empty, and the list is filled up to four: "",
    // "v6.test", "", "".
    config.setValue("Engine", "builtinIpv6TrackerHosts", ",v6.test");
    config.setValue("Engine", "btListenPort", "0");
    config.setValue("Engine", "ovexServerAPort", "9003");
    config.setValue("Engine", "ovexBindPort", "0");
    config.setValue("Engine", "ovexBindAddress", "127.0.0.1");
    // Tables are hex text, two digits a byte: 2048 digits give 1024 bytes. The "0f" pairs below
    // also pin the digit order, as swapped digits would give 0xF0 instead of 0x0F.
    config.setValue("Engine", "ovexInnerTable", QString(2048, 'a'));
    config.setValue("Engine", "ovexOuterTable", QString("0f").repeated(1024));
    // Above the largest signed 32-bit value, so the text must be read as unsigned, with its 0x
    // prefix accepted.
    config.setValue("Engine", "ovexChecksumStart", "0x89abcdef");
    config.setValue("Engine", "httpGiveUpSeconds", "900");
    config.setValue("Engine", "dhtPort", "0");
    config.setValue("Engine", "dhtBootstrapNodes", "127.0.0.5:6881, [::1]:6881,");
    config.setValue("Engine", "upnpRootDescriptionUrl", "http://127.0.0.1:1900/root.xml");
  }
  makeService(true);
  EngineConfig* engineConfig = EngineConfig::getInstance();
  EXPECT_EQ(engineConfig->btServiceHost, "127.0.0.1:9");
  EXPECT_EQ(engineConfig->btListenPort, 0);
  EXPECT_EQ(engineConfig->httpGiveUpSeconds, 900);
  EXPECT_EQ(engineConfig->dhtPort, 0);
  EXPECT_EQ(engineConfig->dhtBootstrapNodes, (std::vector<std::string>{"127.0.0.5:6881", "[::1]:6881"}));
  EXPECT_EQ(engineConfig->upnpRootDescriptionUrl, "http://127.0.0.1:1900/root.xml");
  EXPECT_EQ(engineConfig->magnetReplyKey, "");
  EXPECT_EQ(engineConfig->builtinTrackerHosts[0], "a.test");
  EXPECT_EQ(engineConfig->builtinTrackerHosts[1], "");
  EXPECT_EQ(engineConfig->builtinTrackerHosts[2], "c.test");
  EXPECT_EQ(engineConfig->builtinIpv6TrackerHosts, (std::vector<std::string>{"", "v6.test", "", ""}));
  EXPECT_EQ(engineConfig->ovexServerAddress, "");  // the Ovex client stays off
  // Config.ini above has no entry for this port, so 8000 is the value that holds without one; its
  // neighbour takes the 9003 that was written.
  EXPECT_EQ(engineConfig->ovexServerBPort, 8000);
  EXPECT_EQ(engineConfig->ovexServerAPort, 9003);
  EXPECT_EQ(engineConfig->ovexBindPort, 0);
  EXPECT_EQ(engineConfig->ovexBindAddress, "127.0.0.1");
  EXPECT_EQ(engineConfig->ovexInnerTable, std::string(1024, '\xAA'));
  EXPECT_EQ(engineConfig->ovexOuterTable, std::string(1024, '\x0F'));
  EXPECT_EQ(engineConfig->ovexChecksumStart, 0x89abcdefu);
  EXPECT_EQ(engineConfig->getClientId().size(), 16u);
  EXPECT_EQ(engineConfig->getVersion(), "1.10.70");
  EXPECT_EQ(engineConfig->getBuildVersion(), "3.1128.730.37");
}

// Stored statuses 1 (running) and 4 (waiting) are both started again, while 0, 2 and 3 stay
// stopped, completed and failed. Row b is inserted before a, so the engine seeing a first shows
// that the order comes from the URL and not from insertion.
TEST_F(StartUpTest, InterruptedRecordsAreQueuedAgainInUrlOrder) {
  storeRows(
      "insert into DOWNLOAD_ITEMS values('http://127.0.0.1:1/b','/s','b',0,0,1,1,0,0,NULL);"
      "insert into DOWNLOAD_ITEMS values('http://127.0.0.1:1/a','/s','a',0,0,1,4,0,0,NULL);"
      "insert into DOWNLOAD_ITEMS values('http://127.0.0.1:1/c','/s','c',0,0,1,0,0,0,NULL);"
      "insert into DOWNLOAD_ITEMS values('http://127.0.0.1:1/d','/s','d',9,9,1,2,0,0,NULL);"
      "insert into DOWNLOAD_ITEMS values('http://127.0.0.1:1/e','/s','e',0,0,1,3,0,0,NULL);");
  makeService(true);
  ASSERT_TRUE(waitStatus("http://127.0.0.1:1/a", DOWN_STATUS_RUNNING));
  ASSERT_TRUE(waitStatus("http://127.0.0.1:1/b", DOWN_STATUS_RUNNING));
  EXPECT_EQ(statusOf("http://127.0.0.1:1/c"), DOWN_STATUS_STOPPED);
  EXPECT_EQ(statusOf("http://127.0.0.1:1/d"), DOWN_STATUS_COMPLETED);
  EXPECT_EQ(statusOf("http://127.0.0.1:1/e"), DOWN_STATUS_FAILED);
  // Read after both waits, since a list taken earlier could lack the later start.
  auto calls = engine->calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].argument, "http://127.0.0.1:1/a");
  EXPECT_EQ(calls[2].argument, "http://127.0.0.1:1/b");
}

// A record left running or waiting in the recycle bin is stopped, so that it can be
// started again once recovered.
TEST_F(StartUpTest, InterruptedRecordsInTheRecycleBinAreStopped) {
  // The ninth value, isDeleted, is 1 here; the statuses are again 1 and 4.
  storeRows(
      "insert into DOWNLOAD_ITEMS values('http://127.0.0.1:1/r','/s','r',0,0,1,1,0,1,NULL);"
      "insert into DOWNLOAD_ITEMS values('http://127.0.0.1:1/w','/s','w',0,0,1,4,0,1,NULL);");
  makeService(true);
  EXPECT_EQ(statusOf("http://127.0.0.1:1/r"), DOWN_STATUS_STOPPED);
  EXPECT_EQ(statusOf("http://127.0.0.1:1/w"), DOWN_STATUS_STOPPED);
  EXPECT_EQ(service->waitingCount(), 0u);
  // Recovery comes first and takes the record out of the bin; the resume then starts it from the
  // stopped state.
  service->recoverDownload("http://127.0.0.1:1/r");
  service->resumeDownload("http://127.0.0.1:1/r");
  EXPECT_TRUE(waitStatus("http://127.0.0.1:1/r", DOWN_STATUS_RUNNING));
}

// Two services run one after the other on the same data. The records are stored as stopped by the
// first one's shutdown, so the second finds no status 1 or 4 to queue again.
TEST_F(StartUpTest, StoredFolderReplacesTheDefaultAndACleanQuitRequeuesNothing) {
  makeService(true);
  service->setBasePath(home.file("chosen"));
  service->saveSetting();
  // The three records share the name "f"; the link is what tells them apart, being the table's
  // primary key.
  for (int n = 1; n <= 3; ++n) service->addDownload(link(n), "f");
  ASSERT_TRUE(waitSettled());
  service->shutdown();
  service.reset();

  makeService(true);
  EXPECT_EQ(service->getBasePath(), home.file("chosen"));
  EXPECT_EQ(service->waitingCount(), 0u);
  EXPECT_EQ(service->runningCount(), 0);
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(statusOf(link(n)), DOWN_STATUS_STOPPED);
}

// Builds the service by hand instead of through makeService, to set a 5 ms poll interval. The test
// does not call the poll itself, so completion can be noticed only through the timer.
TEST_F(StartUpTest, PollTimerRunsThePoll) {
  DownloadServiceOptions options;
  options.engine = engine;
  options.pollIntervalMs = 5;
  service = std::make_unique<DownloadService>(options);
  service->setCfgPath(dataDir());
  service->setBasePath(downloadDir());
  service->init();
  engine->completeAfterQueries(1, 10);
  service->addDownload(link(1), "f");
  EXPECT_TRUE(waitFor([&] {
    // No event loop runs in this test, so pending events are handled on each check; without this
    // the timer would not fire.
    QCoreApplication::processEvents();
    return statusOf(link(1)) == DOWN_STATUS_COMPLETED;
  }));
}

}  // namespace
}  // namespace nimbrel::test
