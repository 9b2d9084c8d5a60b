// The settings page inside the main window, on a download service with a scripted
// engine: options, download folder, sign-out, report text and the player plug-in.
#include "qt/ui/qt_setting_view.h"

#include <QFileDialog>
#include <QTimer>
#include <QtTest/QTest>
#include <filesystem>

#include "qt/ui/download_item_view.h"
#include "qt/ui/main_window.h"
#include "qt/ui/main_window_form.h"
#include "qt/ui/qt_setting_view_form.h"
#include "qt/ui/service_row_backend.h"
#include "qt/user_info_helper.h"
#include "qt/video_player_service.h"
#include "tests/qt/service_fixture.h"
#include "tests/qt/ui/play_plugin_archive.h"
#include "tests/qt/ui/ui_test_helpers.h"
#include "tests/support/qt/memory_credential_store.h"

namespace nimbrel::test {
namespace {

// The scripted engine fetches nothing, so no server has to answer here. The address is also the
// key by which the tests find the task.
const char* const kArchiveUrl = "http://127.0.0.1:1/dll/mpv-1.dll.7z";

// Puts a main window on a service with a scripted engine, with its own user, player and row
// backend. Tests act on the page's widgets and then compare the page, the service and the stored
// settings.
class QTSettingViewTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    makeService();
    std::filesystem::create_directories(downloadDir());
    std::filesystem::create_directories(pluginFolder());
    user = std::make_unique<QTUserInfoHelper>(QString(), std::make_unique<MemoryCredentialStore>());
    // The helper and the row backend are handed over as plain pointers, so this fixture keeps
    // owning them and TearDown must take them back.
    QTUserInfoHelper::setInstanceForTesting(user.get());
    VideoPlayerService::Options options;
    // The plug-in folder is the one place the player looks in. It starts empty, so the player
    // begins without a library.
    options.libraryCandidates = QStringList{QString::fromStdString(pluginFolder() + "/libmpv.so.2")};
    options.configPath = QString::fromStdString(home.file("player/Config.ini"));
    player = std::make_unique<VideoPlayerService>(options);
    backend = std::make_unique<ServiceRowBackend>(service.get());
    DownloadItemView::setBackend(backend.get());
    window = std::make_unique<MainWindow>(service.get());
    window->setTrayAvailableForTesting(0);
    window->setVideoPlayerForTesting(player.get());
    page()->setPluginFolder(QString::fromStdString(pluginFolder()));
    // 64 characters is the length of a hexadecimal SHA-256. Tests that unpack an archive set the
    // digest they need.
    page()->setPlayPluginSettings({kArchiveUrl, QByteArray(64, 'a')});
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // Row 4 of the left list brings up the settings page, so tests start with it in view.
    window->form()->listWidgetLeft->setCurrentRow(4);
  }
  void TearDown() override {
    // The window goes first because it works with the player, the backend and the service. The
    // shared pointers are cleared before their objects die with the fixture, and the base class
    // ends the service last.
    window.reset();
    player.reset();
    DownloadItemView::setBackend(nullptr);
    QTUserInfoHelper::setInstanceForTesting(nullptr);
    ServiceFixture::TearDown();
  }
  QTSettingView* page() { return window->settingsPage(); }
  Ui_QTSettingView& form() { return *page()->form(); }
  std::string pluginFolder() const { return home.file("plugin"); }
  // The page fills its widgets when it is shown, so hiding and showing it makes it read the
  // service and the user again.
  void reshow() {
    page()->hide();
    page()->show();
  }
  // The labels used as buttons react to the press alone; no release is sent.
  void press(QWidget* label) { QTest::mousePress(label, Qt::LeftButton); }
  // Clicks the box where its mark is (the widget is wider than what it draws).
  static void tick(QCheckBox* box) { QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2)); }
  // One poll of the plug-in download, as its timer would run it.
  void poll() { QMetaObject::invokeMethod(page(), "onUpdateDownloadStatus"); }
  DownloadModel* pluginTask() { return service->findDownload(kArchiveUrl); }
  // A service that has loaded the settings stored so far, as the next start would.
  std::unique_ptr<DownloadService> storedSettings() {
    // Saved changes are committed by the last of those queued together, which may
    // still hold the file when the queue is empty: the second service reads once
    // every change is committed.
    service->waitForDatabase();
    EXPECT_TRUE(service->waitForTaskListSaved(std::chrono::seconds(10)));
    DownloadServiceOptions options;
    options.engine = engine;
    auto next = std::make_unique<DownloadService>(options);
    // The same data folder makes the second service read what the first one stored. It loads the
    // settings without init(), which is enough to compare them.
    next->setCfgPath(dataDir());
    next->loadSetting();
    return next;
  }
  // Answers the next folder chooser with folder ("" cancels it); notes its title.
  void answerFolderChooser(const QString& folder, QString* title) {
    // The chooser runs its own event loop and blocks the press that opens it, so the answer comes
    // from a timer. Call this before the press, and keep title alive until the dialog has closed.
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, folder, title] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      // No dialog is open yet; the next tick, 5 ms later, looks again.
      if (dialog == nullptr) return;
      *title = dialog->windowTitle() + "|" + dialog->directory().absolutePath();
      if (folder.isEmpty()) {
        dialog->reject();
      } else {
        dialog->setDirectory(folder);
        // accept() is protected in QFileDialog, so it is called by name through the meta-object.
        QMetaObject::invokeMethod(dialog, "accept");
      }
      // The timer is deleted later because its own timeout is still running this function.
      poll->deleteLater();
    });
    poll->start(5);
  }

  // Members die in reverse order, so the user and the backend, which TearDown leaves in place,
  // outlast the window in any case.
  std::unique_ptr<QTUserInfoHelper> user;
  std::unique_ptr<VideoPlayerService> player;
  std::unique_ptr<ServiceRowBackend> backend;
  std::unique_ptr<MainWindow> window;
};

TEST_F(QTSettingViewTest, ShowingThePageFillsItFromTheServiceAndTheUser) {
  EXPECT_TRUE(page()->isVisible());
  // The page fills the window to the right of the left column: 160 + 850 = 1010 pixels.
  EXPECT_EQ(page()->geometry(), QRect(160, 0, 850, 600));
  EXPECT_EQ(form().labelStorePath->text().toStdString(), downloadDir());
  EXPECT_TRUE(form().checkBoxDownloadCompleteNotify->isChecked());
  EXPECT_TRUE(form().checkBoxMagnetDownCompleteAutoOpen->isChecked());
  EXPECT_TRUE(form().checkBoxCheckLink->isChecked());
  EXPECT_EQ(form().labelDownloadPlayPlugin->text(), QStringLiteral("视频播放插件未初始化，点击下载"));
  EXPECT_FALSE(form().btnLogout->isVisible());
  const QString device = QString::fromStdString(service->getDeviceName());
  // With nobody signed in the report names the device alone; after the login below the uid comes
  // before it.
  EXPECT_EQ(form().textEdit->toPlainText(), QStringLiteral("反馈问题，请把该内容和日志带上：\ndeviceId:") + device);

  // The login reply changes the user, and the page picks that up when it is shown again.
  user->setFromLoginReply(R"({"uid":77,"token":"t","userName":"ann"})");
  reshow();
  EXPECT_TRUE(form().btnLogout->isVisible());
  EXPECT_EQ(form().textEdit->toPlainText(),
            QStringLiteral("反馈问题，请把该内容和日志带上：\nuid:77  deviceId:") + device);
  // The manual link is the archive's address.
  EXPECT_TRUE(form().labelVideoPlayPluginNotice->text().contains(QStringLiteral("href='%1'").arg(kArchiveUrl)));
}

TEST_F(QTSettingViewTest, OptionsTakeEffectAtOnceAndAreStored) {
  tick(form().checkBoxDownloadCompleteNotify);
  tick(form().checkBoxCheckLink);
  EXPECT_FALSE(service->isDownCompleteNotify());
  // The box between the two that were ticked is left alone, which catches a box wired to the wrong
  // option.
  EXPECT_TRUE(service->isAutoOpenTorrentWhenMagnetDownComplete());
  EXPECT_FALSE(service->isCheckDownloadLink());
  // Asking a second service shows that the choices reached the disk and not just the running
  // service.
  std::unique_ptr<DownloadService> next = storedSettings();
  EXPECT_FALSE(next->isDownCompleteNotify());
  EXPECT_TRUE(next->isAutoOpenTorrentWhenMagnetDownComplete());
  EXPECT_FALSE(next->isCheckDownloadLink());

  // This change bypasses the box, so the box can only show it by being filled anew from the
  // service.
  service->setCheckDownloadLink(true);
  reshow();
  EXPECT_FALSE(form().checkBoxDownloadCompleteNotify->isChecked());
  EXPECT_TRUE(form().checkBoxCheckLink->isChecked());
}

TEST_F(QTSettingViewTest, SigningOutAsksFirstAndShowsTheInvitation) {
  user->setFromLoginReply(R"({"uid":5,"token":"t","userName":"bo"})");
  reshow();
  ASSERT_TRUE(form().btnLogout->isVisible());
  QString title, text;
  // The answer is arranged before the click, because the click does not return until the question
  // is closed.
  answerNextMessageBox(QMessageBox::Cancel, &title, &text);
  QTest::mouseClick(form().btnLogout, Qt::LeftButton);
  EXPECT_EQ(title, QStringLiteral("提示"));
  // The helper joins the question, the button labels and a mark for the default button, so Cancel
  // is shown to be the default.
  EXPECT_EQ(text, QStringLiteral("是否退出登录？|退出|取消|cancel-default"));
  EXPECT_EQ(user->uid(), 5);
  EXPECT_TRUE(form().btnLogout->isVisible());

  answerNextMessageBox(QMessageBox::Ok, &title, &text);
  QTest::mouseClick(form().btnLogout, Qt::LeftButton);
  EXPECT_EQ(user->uid(), 0);
  EXPECT_FALSE(form().btnLogout->isVisible());
  // Signing out on the page must also reach the main window's user label.
  EXPECT_EQ(window->form()->labelUserName->text(), QStringLiteral("点击登录"));
  EXPECT_FALSE(form().textEdit->toPlainText().contains("uid:"));
}

TEST_F(QTSettingViewTest, AChosenFolderTakesTheNextDownloads) {
  const std::string chosen = home.file("chosen folder");
  std::filesystem::create_directories(chosen);
  QString seen;
  // An empty answer cancels the chooser. The noted title still proves that it opened at the
  // current folder, and the base path must stay.
  answerFolderChooser(QString(), &seen);
  press(form().labelChooseStorePath);
  EXPECT_EQ(seen, QStringLiteral("选择存储路径|") + QString::fromStdString(downloadDir()));
  EXPECT_EQ(service->getBasePath(), downloadDir());

  answerFolderChooser(QString::fromStdString(chosen), &seen);
  // The path label opens the chooser just as the choose label did above.
  press(form().labelStorePath);
  EXPECT_EQ(service->getBasePath(), chosen);
  EXPECT_EQ(form().labelStorePath->text().toStdString(), chosen);
  service->addDownload(link(3), "file3.bin");
  // The new folder counts for downloads added from now on, and the stored settings below carry it
  // to the next start.
  EXPECT_EQ(service->findDownload(link(3))->savePath, chosen);
  EXPECT_EQ(storedSettings()->getBasePath(), chosen);
}

TEST_F(QTSettingViewTest, AFolderThatCannotTakeDownloadsIsRefusedWithItsReason) {
  // A plain file takes the place of a folder for the second case.
  writeRandomFile(home.file("a file"), 10, 1);
  struct Case {
    std::string folder;
    QString reason;
  };
  const Case cases[] = {
      {home.file("missing"), QStringLiteral("文件夹不存在")},
      {home.file("a file"), QStringLiteral("不是文件夹")},
      // Nobody, not even the superuser, makes files there.
      {"/proc", QStringLiteral("没有写入权限")},
      {"relative/folder", QStringLiteral("不是完整的文件夹路径")},
  };
  for (const Case& c : cases) {
    // Pop-ups of the case before are removed, so that exactly one message can be counted for this
    // one.
    qDeleteAll(window->findChildren<PopUp*>());
    EXPECT_FALSE(page()->applyStorePath(QString::fromStdString(c.folder))) << c.folder;
    EXPECT_EQ(service->getBasePath(), downloadDir()) << c.folder;
    EXPECT_EQ(form().labelStorePath->text().toStdString(), downloadDir());
    const QStringList said = popUpTexts(window.get());
    ASSERT_EQ(said.size(), 1) << c.folder;
    EXPECT_TRUE(said[0].contains(c.reason)) << said[0].toStdString();
    // The message names the reason and also the folder that stays in use.
    EXPECT_TRUE(said[0].contains(QString::fromStdString(downloadDir()))) << said[0].toStdString();
  }
  EXPECT_EQ(folderEntries("/proc").count(".nimbrel-write-test"), 0u);
}

TEST_F(QTSettingViewTest, ThePlugInDownloadsOnceAndShowsItsProgress) {
  press(form().labelDownloadPlayPlugin);
  DownloadModel* task = pluginTask();
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->name, "mpv-1.dll.7z");
  EXPECT_EQ(task->savePath, downloadDir());
  EXPECT_TRUE(page()->isPluginDownloading());
  ASSERT_NE(page()->pluginStatusTimer(), nullptr);
  // The page polls once a second by itself; the test calls poll() so that it need not wait for
  // that.
  EXPECT_EQ(page()->pluginStatusTimer()->interval(), 1000);
  EXPECT_EQ(form().labelDownloadPlayPlugin->text(), QStringLiteral("视频播放插件下载中..."));

  // A second press starts nothing new.
  press(form().labelDownloadPlayPlugin);
  EXPECT_TRUE(waitPopUp(window.get(), QStringLiteral("视频播放插件下载中...")));
  // The list still holds one task, so the second press was answered with a message and added
  // nothing.
  std::vector<DownloadModel*> all;
  service->getDownloadList(all, 1);
  EXPECT_EQ(all.size(), 1u);

  ASSERT_TRUE(waitStatus(kArchiveUrl, DOWN_STATUS_RUNNING));
  engine->setStatus(task->taskId, 1000000, 333333, 10, TASK_STATE_RUNNING);
  // The figures travel in two steps: pollDownloads() takes them from the engine into the task,
  // then poll() takes them from the task to the label. 333333 of 1000000 is shown as 33 %.
  service->pollDownloads();
  poll();
  EXPECT_EQ(form().labelDownloadPlayPlugin->text(), QStringLiteral("视频播放插件下载中... 33 %"));
  // Showing the page again starts from the invitation; the next poll shows the percentage.
  reshow();
  EXPECT_EQ(form().labelDownloadPlayPlugin->text(), QStringLiteral("视频播放插件未初始化，点击下载"));
  poll();
  EXPECT_EQ(form().labelDownloadPlayPlugin->text(), QStringLiteral("视频播放插件下载中... 33 %"));

  // A failed download invites a new try.
  engine->setStatus(task->taskId, 1000000, 333333, 0, TASK_STATE_STOPPED);
  service->pollDownloads();
  // Stopped at 333333 of 1000000, the task counts as failed.
  ASSERT_EQ(task->downStatus, DOWN_STATUS_FAILED);
  poll();
  EXPECT_TRUE(waitPopUp(window.get(), QStringLiteral("视频播放插件下载失败.")));
  EXPECT_EQ(form().labelDownloadPlayPlugin->text(), QStringLiteral("视频播放插件未初始化，点击下载"));
  // The downloading state and the timer are both gone, which lets the press below start the same
  // address again.
  EXPECT_FALSE(page()->isPluginDownloading());
  EXPECT_EQ(page()->pluginStatusTimer(), nullptr);
  press(form().labelDownloadPlayPlugin);
  EXPECT_TRUE(waitStatus(kArchiveUrl, DOWN_STATUS_RUNNING));
}

// Each lack has its own message: no address points to the system package, no digest reports a
// failed set-up.
TEST_F(QTSettingViewTest, NothingIsFetchedWithoutAnAddressOrADigest) {
  page()->setPlayPluginSettings({QString(), QByteArray(64, 'a')});
  press(form().labelDownloadPlayPlugin);
  EXPECT_TRUE(waitPopUp(window.get(), QStringLiteral("未设置视频播放插件下载地址，请安装系统软件包 libmpv2")));
  EXPECT_TRUE(form().labelVideoPlayPluginNotice->text().contains("libmpv2"));
  page()->setPlayPluginSettings({kArchiveUrl, QByteArray()});
  press(form().labelDownloadPlayPlugin);
  EXPECT_TRUE(waitPopUp(window.get(), QStringLiteral("视频播放插件初始化失败")));
  // The second press had an address, yet no task exists: the missing digest is noticed before a
  // download is added.
  EXPECT_EQ(pluginTask(), nullptr);
  EXPECT_FALSE(page()->isPluginDownloading());
}

// The archive is already a completed task: the first poll after the press sets it up.
class PlugInSetUpTest : public QTSettingViewTest {
 protected:
  // The scripted engine writes nothing: the archive is put where the task's file is.
  void completeArchiveTask() {
    // The order matters: the task must exist and run before its file path is known, and the
    // archive must lie there before the engine reports completion, since a poll after that reads
    // it.
    service->addDownload(kArchiveUrl, "mpv-1.dll.7z");
    ASSERT_TRUE(waitStatus(kArchiveUrl, DOWN_STATUS_RUNNING));
    ASSERT_EQ(pluginTask()->getLocalPath(), archive());
    ASSERT_FALSE(makePlayPluginArchive(archive(), home.file("staging")).empty());
    completeByEngine(pluginTask());
    ASSERT_EQ(pluginTask()->downStatus, DOWN_STATUS_COMPLETED);
  }
  std::string archive() const { return downloadDir() + "/mpv-1.dll.7z"; }
};

TEST_F(PlugInSetUpTest, TheRightDigestUnpacksAndLoadsTheLibrary) {
  completeArchiveTask();
  // The digest is taken after the archive has been made. Upper case shows that the comparison
  // ignores case, as sha256Of gives lower case.
  page()->setPlayPluginSettings({kArchiveUrl, sha256Of(archive()).toUpper()});
  press(form().labelDownloadPlayPlugin);
  // One poll is enough, because the task was completed before the press.
  poll();
  EXPECT_TRUE(waitPopUp(window.get(), QStringLiteral("视频播放插件初始化成功")));
  EXPECT_EQ(form().labelDownloadPlayPlugin->text(), QStringLiteral("视频播放插件已成功加载。"));
  EXPECT_TRUE(player->isPlayPluginLoaded());
  EXPECT_EQ(player->playerLibrary().loadedFile().toStdString(), pluginFolder() + "/libmpv.so.2");
  // Just the library is left in the folder, with no archive or temporary file beside it.
  EXPECT_EQ(folderEntries(pluginFolder()), std::set<std::string>{"libmpv.so.2"});
  EXPECT_FALSE(page()->isPluginDownloading());
  // The archive stays, its task completed.
  EXPECT_EQ(pluginTask()->downStatus, DOWN_STATUS_COMPLETED);
  EXPECT_TRUE(std::filesystem::exists(archive()));
  // Loaded: a press only says so.
  press(form().labelDownloadPlayPlugin);
  EXPECT_TRUE(waitPopUp(window.get(), QStringLiteral("视频播放插件已成功加载。")));
}

TEST_F(PlugInSetUpTest, AWrongDigestWritesNothing) {
  completeArchiveTask();
  // This digest has the proper length but is not the archive's, so the set-up gets as far as
  // comparing and fails there.
  page()->setPlayPluginSettings({kArchiveUrl, QByteArray(64, '0')});
  press(form().labelDownloadPlayPlugin);
  poll();
  EXPECT_TRUE(waitPopUp(window.get(), QStringLiteral("视频播放插件初始化失败")));
  EXPECT_EQ(form().labelDownloadPlayPlugin->text(), QStringLiteral("视频播放插件未初始化，点击下载"));
  EXPECT_FALSE(player->isPlayPluginLoaded());
  // The folder is as empty as before the press, so a refused archive leaves no partly unpacked
  // library.
  EXPECT_TRUE(folderEntries(pluginFolder()).empty());
  EXPECT_FALSE(page()->isPluginDownloading());
}

}  // namespace
}  // namespace nimbrel::test
