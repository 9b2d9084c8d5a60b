// The player plug-in fetched through the download service and the real engine from
// the stand-in web service's app-package host, checked, unpacked into the data folder
// and loaded.
#include <QtTest/QTest>
#include <filesystem>

#include "engine/common/engine_config.h"
#include "qt/ui/qt_setting_view.h"
#include "qt/ui/qt_setting_view_form.h"
#include "qt/user_info_helper.h"
#include "qt/video_player_service.h"
#include "tests/qt/service_fixture.h"
#include "tests/qt/ui/play_plugin_archive.h"
#include "tests/qt/ui/ui_test_helpers.h"
#include "tests/support/qt/memory_credential_store.h"
#include "tests/support/stand_in_web_service.h"

namespace nimbrel::test {
namespace {

class PlayPluginDownloadTest : public ServiceFixture {
 protected:
  // The data folder's files besides Config.ini and the two databases (which the
  // service and the engine make as they start).
  std::set<std::string> otherDataFiles() {
    std::set<std::string> names;
    for (const std::string& name : folderEntries(dataDir())) {
      if (name != "Config.ini" && name.rfind("nimbrel_download", 0) != 0) names.insert(name);
    }
    return names;
  }
};

TEST_F(PlayPluginDownloadTest, AWrongDigestLeavesNothingTheRightOneLoadsTheLibrary) {
  StandInWebService web{"forum-req-key-16", "forum-rep-key-16"};
  const std::string archive = makePlayPluginArchive(home.file("served/mpv-1.dll.7z"), home.file("staging"));
  ASSERT_FALSE(archive.empty());
  web.serveFile("/dll/mpv-1.dll.7z", readFile(archive), "application/x-7z-compressed");
  const QString archiveUrl = QString::fromStdString(web.baseUrl()) + "/dll/mpv-1.dll.7z";

  EngineConfig::getInstance()->localServerPort = freeLoopbackPort();
  DownloadServiceOptions options;  // the process's engine
  options.pollIntervalMs = 50;
  service = std::make_unique<DownloadService>(options);
  service->setCfgPath(dataDir());
  service->setBasePath(downloadDir());
  std::filesystem::create_directories(downloadDir());
  service->init();

  QTUserInfoHelper user(QString(), std::make_unique<MemoryCredentialStore>());
  QTUserInfoHelper::setInstanceForTesting(&user);
  // Where the application looks for a fetched player library: the data folder.
  VideoPlayerService::Options playerOptions;
  playerOptions.libraryCandidates = QStringList{QString::fromStdString(dataDir() + "/libmpv.so.2")};
  playerOptions.configPath = QString::fromStdString(home.file("player/Config.ini"));
  VideoPlayerService player(playerOptions);
  ASSERT_FALSE(player.isPlayPluginLoaded());

  QWidget window;
  window.resize(1010, 600);
  auto* page = new QTSettingView(service.get(), &player, &window);
  page->setPlayPluginSettings({archiveUrl, QByteArray(64, 'f')});
  window.show();
  ASSERT_TRUE(otherDataFiles().empty());

  QTest::mousePress(page->form()->labelDownloadPlayPlugin, Qt::LeftButton);
  ASSERT_TRUE(waitPopUp(&window, QStringLiteral("视频播放插件初始化失败"), 25000));
  EXPECT_TRUE(otherDataFiles().empty());
  EXPECT_FALSE(player.isPlayPluginLoaded());
  EXPECT_EQ(page->form()->labelDownloadPlayPlugin->text(), QStringLiteral("视频播放插件未初始化，点击下载"));
  DownloadModel* task = service->findDownload(archiveUrl.toStdString());
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->downStatus, DOWN_STATUS_COMPLETED);
  EXPECT_EQ(readFile(task->getLocalPath()), readFile(archive));

  // With the right digest a new press sets up the archive already fetched.
  page->setPlayPluginSettings({archiveUrl, sha256Of(archive)});
  QTest::mousePress(page->form()->labelDownloadPlayPlugin, Qt::LeftButton);
  ASSERT_TRUE(waitPopUp(&window, QStringLiteral("视频播放插件初始化成功"), 25000));
  EXPECT_TRUE(player.isPlayPluginLoaded());
  EXPECT_EQ(player.playerLibrary().loadedFile().toStdString(), dataDir() + "/libmpv.so.2");
  EXPECT_EQ(otherDataFiles(), std::set<std::string>{"libmpv.so.2"});
  EXPECT_EQ(readFile(dataDir() + "/libmpv.so.2"), readFile(NIMBREL_FAKE_PLAYER_PATH));
  EXPECT_EQ(web.requestsTo("/dll/mpv-1.dll.7z").empty(), false);

  player.stop();
  service->shutdown();
  QTUserInfoHelper::setInstanceForTesting(nullptr);
}

}  // namespace
}  // namespace nimbrel::test
