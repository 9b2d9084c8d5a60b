// File names of new records: two links never share a target file, neither with each
// other nor with a file already on disk. First on the scripted engine, then through
// the real engine against nginx on loopback.
#include <QDir>
#include <QFile>

#include "engine/common/engine_config.h"
#include "qt/link_naming.h"
#include "tests/qt/service_fixture.h"
#include "tests/support/nginx_server.h"

namespace nimbrel::test {
namespace {

class RecordNamesTest : public ServiceFixture {
 protected:
  std::string nameOf(const std::string& url) {
    DownloadModel* record = service->findDownload(url);
    return record ? record->name : "(no record)";
  }
};

TEST_F(RecordNamesTest, ANewRecordTakesTheFirstFreeNumberedName) {
  LinkHelpers helpers;
  helpers.parseTorrentFiles = [](const std::string&) {
    return std::vector<TorrentFileItem>{{"inside.bin", "", 10, 0}, {"other.bin", "", 10, 1}};
  };
  makeService(true, helpers);
  QDir().mkpath(QString::fromStdString(downloadDir()));
  writeRandomFile(downloadDir() + "/on-disk.bin", 10, 1);
  QDir().mkpath(QString::fromStdString(downloadDir() + "/folder.bin"));
  service->addTorrentDownload("/t/pack.torrent", "pack", {0, 1}, true);  // files in down/pack/
  service->addTorrentDownload("/t/single.torrent", "solo.iso", {0}, false);

  const struct {
    const char* url;
    const char* name;
    const char* expected;
  } cases[] = {
      {"http://127.0.0.1:1/a/file.bin", "file.bin", "file.bin"},
      {"http://127.0.0.1:1/b/file.bin", "file.bin", "file (1).bin"},
      {"http://127.0.0.1:1/c/file.bin", "file.bin", "file (2).bin"},
      {"http://127.0.0.1:1/a/file.bin", "file.bin", "file.bin"},  // the same link: the same record
      {"http://127.0.0.1:1/on-disk.bin", "on-disk.bin", "on-disk (1).bin"},
      {"http://127.0.0.1:1/folder.bin", "folder.bin", "folder (1).bin"},
      {"http://127.0.0.1:1/pack", "pack", "pack (1)"},          // a torrent's folder
      {"http://127.0.0.1:1/solo.iso", "solo.iso", "solo (1).iso"},  // a single-file torrent
      {"http://127.0.0.1:1/d1/", "UNKNOWN_FILE_NAME3", "UNKNOWN_FILE_NAME3"},
      {"http://127.0.0.1:1/d2/", "UNKNOWN_FILE_NAME3", "UNKNOWN_FILE_NAME3 (1)"},
      {"ed2k://|file|x|", "", ""},  // no name: the engine names it
  };
  for (const auto& c : cases) {
    service->addDownload(c.url, c.name);
    EXPECT_EQ(nameOf(c.url), c.expected) << c.url;
  }
  // A name of 300 bytes is cut to the file system's 255, as the engine cuts it, and
  // numbered within them.
  const std::string longName = std::string(296, 'a') + ".bin";
  service->addDownload("http://127.0.0.1:1/l1/long", longName);
  service->addDownload("http://127.0.0.1:1/l2/long", longName);
  EXPECT_EQ(nameOf("http://127.0.0.1:1/l1/long"), std::string(251, 'a') + ".bin");
  EXPECT_EQ(nameOf("http://127.0.0.1:1/l2/long"), std::string(247, 'a') + " (1).bin");

  // A record in the recycle bin still owns its file; one deleted for good does not,
  // but the file it left on disk does.
  service->recycleDownload("http://127.0.0.1:1/c/file.bin");
  service->addDownload("http://127.0.0.1:1/e/file.bin", "file.bin");
  EXPECT_EQ(nameOf("http://127.0.0.1:1/e/file.bin"), "file (3).bin");

  // Torrent records take free names too: a single-file torrent's file and a
  // multi-file torrent's folder, which its files' paths follow.
  QDir().mkpath(QString::fromStdString(downloadDir() + "/Show.S01"));
  const struct {
    const char* torrent;
    const char* name;
    bool isMulti;
    const char* expected;
  } torrents[] = {
      {"/t/pack-again.torrent", "pack", true, "pack (2)"},  // a torrent's folder and a link's file
      {"/t/show.torrent", "Show.S01", true, "Show.S01 (1)"},  // a folder on disk
      {"/t/solo-again.torrent", "solo.iso", false, "solo (2).iso"},
      {"/t/disk.torrent", "on-disk.bin", false, "on-disk (2).bin"},
      {"/t/pack.torrent", "pack", true, "pack"},  // the same torrent: the same record
  };
  for (const auto& t : torrents) {
    service->addTorrentDownload(t.torrent, t.name, {0, 1}, t.isMulti);
    EXPECT_EQ(nameOf(t.torrent), t.expected) << t.torrent;
  }
  DownloadModel* again = service->findDownload("/t/pack-again.torrent");
  EXPECT_EQ(again->savePath, downloadDir() + "/pack (2)");
  ASSERT_EQ(again->subItems.size(), 2u);
  EXPECT_EQ(again->subItems[0]->getLocalPath(), downloadDir() + "/pack (2)/inside.bin");
  EXPECT_EQ(service->findDownload("/t/solo-again.torrent")->getLocalPath(), downloadDir() + "/solo (2).iso");

  // The name is chosen once and kept with the record.
  service->waitForDatabase();
  makeService(false);
  service->loadDownloadItems();
  EXPECT_EQ(nameOf("http://127.0.0.1:1/b/file.bin"), "file (1).bin");
  EXPECT_EQ(nameOf("http://127.0.0.1:1/d2/"), "UNKNOWN_FILE_NAME3 (1)");
  EXPECT_EQ(nameOf("/t/show.torrent"), "Show.S01 (1)");
}

// Through the real engine: links served by nginx, each ending as its own correct file.
class RecordNamesRealEngineTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    NginxServer::Options serving;
    serving.root = served.path();
    nginx = std::make_unique<NginxServer>(serving);
    ASSERT_TRUE(nginx->started()) << nginx->errorLog();
    // The engine is built once per process; its play server wants a free port.
    static const bool configured = [] {
      EngineConfig::getInstance()->localServerPort = freeLoopbackPort();
      return true;
    }();
    (void)configured;
    DownloadServiceOptions options;  // the process's EngineManager, never shut down here
    options.pollIntervalMs = 50;
    service = std::make_unique<DownloadService>(options);
    service->setCfgPath(dataDir());
    service->setBasePath(downloadDir());
    QDir().mkpath(QString::fromStdString(downloadDir()));
    service->init();
  }
  void TearDown() override {
    service->pauseAllDownloads();
    ServiceFixture::TearDown();
    nginx.reset();
  }

  // Serves size random bytes (seed) at path below the nginx root; returns its bytes.
  std::string serve(const std::string& path, uint64_t size, uint32_t seed) {
    QDir().mkpath(QString::fromStdString(served.file(path.substr(0, path.rfind('/')))));
    return readFile(writeRandomFile(served.file(path), size, seed));
  }
  std::string add(const std::string& path) {
    const std::string url = nginx->url(path);
    service->addDownload(url, getFileNameFromLink(url));
    return url;
  }
  // Waits until the record leaves the running and waiting states.
  bool finished(const std::string& url) {
    return waitFor(
        [&] {
          QCoreApplication::processEvents();
          int32_t status = statusOf(url);
          return status != DOWN_STATUS_RUNNING && status != DOWN_STATUS_WAITING;
        },
        std::chrono::seconds(60));
  }
  std::string fileOf(const std::string& url) { return readFile(service->findDownload(url)->getLocalPath()); }

  TempDir served;
  std::unique_ptr<NginxServer> nginx;
};

TEST_F(RecordNamesRealEngineTest, SameNamedLinksOneAfterTheOtherEndAsTwoCorrectFiles) {
  const struct {
    uint64_t firstSize, secondSize;
  } cases[] = {{3 * 1024 * 1024, 2 * 1024 * 1024}, {200 * 1024, 200 * 1024}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(round);
    const std::string folder = "r" + std::to_string(round++);
    const std::string first = serve(folder + "/a/file.bin", c.firstSize, 11 + round);
    const std::string second = serve(folder + "/b/file.bin", c.secondSize, 21 + round);
    const std::string a = add("/" + folder + "/a/file.bin");
    ASSERT_TRUE(finished(a));
    const std::string b = add("/" + folder + "/b/file.bin");
    ASSERT_TRUE(finished(b));
    EXPECT_EQ(statusOf(a), DOWN_STATUS_COMPLETED);
    EXPECT_EQ(statusOf(b), DOWN_STATUS_COMPLETED);
    EXPECT_NE(service->findDownload(a)->getLocalPath(), service->findDownload(b)->getLocalPath());
    EXPECT_TRUE(fileOf(a) == first) << "the first file changed";
    EXPECT_TRUE(fileOf(b) == second) << "the second file is not its link's bytes";
    // Move both away, so that the next round starts from the same names.
    for (const std::string& url : {a, b}) {
      QFile::remove(QString::fromStdString(service->findDownload(url)->getLocalPath()));
      service->recycleDownload(url);
      service->deleteDownload(url);
    }
  }
}

TEST_F(RecordNamesRealEngineTest, SameNamedLinksAtOnceEndAsTwoCorrectFiles) {
  const std::string first = serve("/a/file.bin", 3 * 1024 * 1024 + 5, 1);
  const std::string second = serve("/b/file.bin", 2 * 1024 * 1024 + 9, 2);
  const std::string a = add("/a/file.bin");
  const std::string b = add("/b/file.bin");
  ASSERT_TRUE(finished(a));
  ASSERT_TRUE(finished(b));
  EXPECT_EQ(statusOf(a), DOWN_STATUS_COMPLETED);
  EXPECT_EQ(statusOf(b), DOWN_STATUS_COMPLETED);
  EXPECT_TRUE(fileOf(a) == first);
  EXPECT_TRUE(fileOf(b) == second);
}

TEST_F(RecordNamesRealEngineTest, ALinkNamedLongerThanTheFileSystemHoldsEndsUnderItsCutName) {
  // The link's last segment is 300 bytes; nginx maps it to a short file. Twice: the
  // second record takes the numbered name, within 255 bytes too.
  const std::string content = serve("/short.bin", 1024 * 1024 + 3, 9);
  NginxServer::Options options;
  options.root = served.path();
  options.extraLocations = "    location /long/ { rewrite ^ /short.bin break; }\n";
  NginxServer mapping(options);
  ASSERT_TRUE(mapping.started()) << mapping.errorLog();
  std::string segment;
  for (int i = 0; i < 98; ++i) segment += "%E4%B8%AD";  // 294 bytes of "中"
  segment += "ab.mkv";
  std::string stem;
  for (int i = 0; i < 83; ++i) stem += "\xE4\xB8\xAD";
  const struct {
    const char* folder;
    std::string expected;
  } cases[] = {{"/long/1/", stem + ".mkv"}, {"/long/2/", stem.substr(0, 82 * 3) + " (1).mkv"}};
  for (const auto& c : cases) {
    const std::string url = mapping.url(c.folder + segment);
    const std::string name = getFileNameFromLink(url);
    EXPECT_EQ(name.size(), 253u) << c.folder;
    service->addDownload(url, name);
    ASSERT_TRUE(finished(url)) << c.folder;
    EXPECT_EQ(statusOf(url), DOWN_STATUS_COMPLETED) << c.folder;
    EXPECT_EQ(service->findDownload(url)->name, c.expected) << c.folder;
    EXPECT_TRUE(fileOf(url) == content) << c.folder;
  }
}

TEST_F(RecordNamesRealEngineTest, LinksWithoutAUsableNameAndAFileAlreadyThere) {
  const std::string index1 = serve("/d1/index.html", 70000, 5);
  const std::string index2 = serve("/d2/index.html", 90000, 6);
  const std::string mine = "a file of the user's own\n";
  {
    QFile existing(QString::fromStdString(downloadDir() + "/notes.txt"));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write(mine.data(), static_cast<qint64>(mine.size()));
  }
  const std::string notes = serve("/notes.txt", 1000, 7);
  const std::string d1 = add("/d1/");
  const std::string d2 = add("/d2/");
  const std::string n = add("/notes.txt");
  for (const std::string& url : {d1, d2, n}) {
    ASSERT_TRUE(finished(url)) << url;
    EXPECT_EQ(statusOf(url), DOWN_STATUS_COMPLETED) << url;
  }
  EXPECT_EQ(service->findDownload(d1)->name, "UNKNOWN_FILE_NAME3");
  EXPECT_EQ(service->findDownload(d2)->name, "UNKNOWN_FILE_NAME3 (1)");
  EXPECT_EQ(service->findDownload(n)->name, "notes (1).txt");
  EXPECT_TRUE(fileOf(d1) == index1);
  EXPECT_TRUE(fileOf(d2) == index2);
  EXPECT_TRUE(fileOf(n) == notes);
  EXPECT_EQ(readFile(downloadDir() + "/notes.txt"), mine);
}

}  // namespace
}  // namespace nimbrel::test
