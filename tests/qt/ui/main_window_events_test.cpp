// The main window's reactions to the outside world: clipboard links, finished
// downloads, play requests and the update prompt.
#include <QClipboard>
#include <QDesktopServices>
#include <QLibrary>
#include <QTextDocument>
#include <QtTest/QTest>

#include "qt/ui/completion_sound.h"
#include "qt/ui/download_item_view.h"
#include "qt/ui/main_window.h"
#include "qt/ui/main_window_form.h"
#include "qt/ui/my_event.h"
#include "qt/ui/service_row_backend.h"
#include "qt/user_info_helper.h"
#include "qt/video_player_service.h"
#include "qt/web/qt_app_manager.h"
#include "tests/qt/service_fixture.h"
#include "tests/qt/ui/dialog_watcher.h"
#include "tests/support/qt/memory_credential_store.h"
#include "tests/support/stand_in_web_service.h"
#include "ui_download_item_view.h"

namespace nimbrel::test {
namespace {

const char* const kShareDomain = "share.example.com";

// The service's row backend, noting the torrent files it is asked to show instead of
// showing them.
class RecordingBackend : public ServiceRowBackend {
 public:
  using ServiceRowBackend::ServiceRowBackend;
  void showTorrentFileList(QWidget* parent, const QString& torrentPath) override {
    shown.push_back({parent, torrentPath});
  }
  // One entry per request, in order: the parent widget, then the torrent path. finishMagnet also
  // takes a growing list as the sign that its event has been handled.
  std::vector<std::pair<QWidget*, QString>> shown;
};

// Notes the addresses handed to the desktop's default handler.
class UrlCatcher : public QObject {
  Q_OBJECT
 public slots:
  // Qt calls this slot by its name, the string "open" given to setUrlHandler, so renaming it here
  // alone would leave the addresses uncaught.
  void open(const QUrl& url) { opened.push_back(url); }

 public:
  std::vector<QUrl> opened;
};

class MainWindowEventsTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // A new window also looks at text that is already on the clipboard, so a leftover from an
    // earlier test would open a dialog here.
    QApplication::clipboard()->clear();
    makeService();
    WebServiceSettings settings;
    settings.appBaseUrl = QString::fromStdString(web.baseUrl());
    settings.shareDomain = kShareDomain;
    client = std::make_unique<QTAppManager>(settings);
    // The web client, the user helper and the row backend are reached through static pointers, so
    // they are in place before the window is built.
    QTAppManager::setInstanceForTesting(client.get());
    user = std::make_unique<QTUserInfoHelper>(QString(), std::make_unique<MemoryCredentialStore>());
    QTUserInfoHelper::setInstanceForTesting(user.get());
    backend = std::make_unique<RecordingBackend>(service.get());
    DownloadItemView::setBackend(backend.get());
    // With these handlers openUrl calls the catcher instead of starting a browser. "javascript" is
    // among them so that an update offer with such an address would be noticed if it were opened.
    for (const char* scheme : {"http", "https", "javascript"}) QDesktopServices::setUrlHandler(scheme, &catcher, "open");
    window = std::make_unique<MainWindow>(service.get());
    window->setTrayAvailableForTesting(0);
  }
  void TearDown() override {
    // The window goes first, while the service, the backend and the installed instances it works
    // with still exist.
    window.reset();
    for (const char* scheme : {"http", "https", "javascript"}) QDesktopServices::unsetUrlHandler(scheme);
    // The static pointers outlive the fixture, but the objects behind them are its members; left
    // set, they would dangle in the next test.
    DownloadItemView::setBackend(nullptr);
    QTAppManager::setInstanceForTesting(nullptr);
    QTUserInfoHelper::setInstanceForTesting(nullptr);
    QApplication::clipboard()->clear();
    ServiceFixture::TearDown();
  }
  void showWindow() {
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  static void copy(const QString& text) { QApplication::clipboard()->setText(text); }
  // Copies a text that opens the add-link dialog, and waits until a dialog has opened
  // after those seen so far: whatever was copied before opened nothing when this is it.
  bool copyMarker(DialogWatcher& watcher, const QString& marker) {
    // Read before the copy, so opened()[seen] is the first dialog after it: with one dialog seen,
    // the marker has to be the second. A dialog that an earlier text opened before this call is
    // already counted in seen, which is why the callers check the total afterwards as well.
    const size_t seen = watcher.opened().size();
    copy(marker);
    return watcher.waitFor(seen + 1) && watcher.opened()[seen].text == marker;
  }
  // Adds a magnet link, lets the engine finish it and waits for its event to be handled.
  DownloadModel* finishMagnet(const std::string& hash) {
    const std::string url = "magnet:?xt=urn:btih:" + hash;
    DownloadModel* record = addRunning(url);
    // Both counts are read before the completion, so that an earlier magnet of the same test can't
    // end the wait: a second call starts from one sound and needs a second one, or one more
    // torrent shown.
    const int before = window->completionSound()->requests();
    const size_t shown = backend->shown.size();
    completeByEngine(record);
    // The event is posted; its handling ends with the sound when the option is on.
    EXPECT_TRUE(qtWaitFor([&] { return window->completionSound()->requests() > before || backend->shown.size() > shown; }));
    return record;
  }

  // Members are destroyed in reverse order, so the client goes before the web service whose
  // address it was given.
  StandInWebService web{"forum-req-key-16", "forum-rep-key-16"};
  std::unique_ptr<QTAppManager> client;
  std::unique_ptr<QTUserInfoHelper> user;
  std::unique_ptr<RecordingBackend> backend;
  UrlCatcher catcher;
  std::unique_ptr<MainWindow> window;
};

TEST_F(MainWindowEventsTest, ClipboardTextsOpenTheirDialogsOncePerRun) {
  showWindow();
  DialogWatcher watcher;
  const QString magnet = QStringLiteral("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567");
  copy(magnet);
  ASSERT_TRUE(watcher.waitFor(1));
  EXPECT_EQ(watcher.opened()[0].kind, "add-link");
  EXPECT_EQ(watcher.opened()[0].text, magnet);

  // The very same text again, an ed2k link after a space and a plain web link: nothing.
  copy(QStringLiteral("something else"));
  // The text copied in between makes this a real clipboard change, so the silence comes from the
  // window remembering the magnet and not from a missing signal.
  copy(magnet);
  copy(QStringLiteral(" ed2k://|file|a.avi|1|0123456789ABCDEF0123456789ABCDEF|/"));
  copy(QStringLiteral("http://127.0.0.1:1/file.zip"));
  ASSERT_TRUE(copyMarker(watcher, QStringLiteral("ftp://127.0.0.1:1/marker-1.iso")));
  // The first magnet and the marker make two; the four texts copied between them added none.
  EXPECT_EQ(watcher.opened().size(), 2u);

  // Share links: the whole link and the code after an ASCII colon; a full-width colon
  // gives no code.
  copy(QStringLiteral("链接: https://pan.share.example.com/s/1AbC-d 提取码:x7k2 复制这段内容"));
  ASSERT_TRUE(watcher.waitFor(3));
  EXPECT_EQ(watcher.opened()[2].kind, "add-cloud");
  EXPECT_EQ(watcher.opened()[2].text, "https://pan.share.example.com/s/1AbC-d");
  // The code ends at the space after x7k2, and the earlier colon after "链接" doesn't supply one.
  EXPECT_EQ(watcher.opened()[2].code, "x7k2");
  copy(QStringLiteral("https://pan.share.example.com/s/1Other 提取码：x7k2"));
  ASSERT_TRUE(watcher.waitFor(4));
  EXPECT_EQ(watcher.opened()[3].kind, "add-cloud");
  EXPECT_EQ(watcher.opened()[3].text, "https://pan.share.example.com/s/1Other");
  EXPECT_EQ(watcher.opened()[3].code, "");
  // The plain web link opened no dialog, yet it was looked at and is remembered like the others.
  EXPECT_TRUE(window->handledClipboardTexts().contains(QStringLiteral("http://127.0.0.1:1/file.zip")));
}

TEST_F(MainWindowEventsTest, ARowsOwnMagnetCopyOpensNothing) {
  const std::string magnet = "magnet:?xt=urn:btih:89abcdef0123456789abcdef0123456789abcdef";
  service->addDownload(magnet, "89abcdef0123456789abcdef0123456789abcdef.torrent");
  showWindow();
  // Binds the rows at once instead of waiting for the list timer.
  window->slot_updateListView();
  ASSERT_EQ(window->form()->listWidget->count(), 1);
  auto* row = static_cast<DownloadItemView*>(
      window->form()->listWidget->itemWidget(window->form()->listWidget->item(0)));
  DialogWatcher watcher;
  QTest::mousePress(row->form()->labelMenuCopyLink, Qt::LeftButton);
  // Shows that the press really copied the magnet; otherwise the silence checked below would prove
  // nothing.
  ASSERT_EQ(QApplication::clipboard()->text().toStdString(), magnet);
  ASSERT_TRUE(copyMarker(watcher, QStringLiteral("magnet:?xt=urn:btih:marker")));
  EXPECT_EQ(watcher.opened().size(), 1u);
}

TEST_F(MainWindowEventsTest, TheLinkOptionOffLeavesTheClipboardAlone) {
  showWindow();
  service->setCheckDownloadLink(false);
  DialogWatcher watcher;
  const QString magnet = QStringLiteral("magnet:?xt=urn:btih:fedcba9876543210fedcba9876543210fedcba98");
  copy(magnet);
  service->setCheckDownloadLink(true);
  // Looked at once the option is back on, as a new copy.
  copy(QStringLiteral("other"));
  // The magnet opens its dialog now, so it wasn't remembered as handled while the option was off;
  // the once-per-run rule would have silenced it.
  ASSERT_TRUE(copyMarker(watcher, magnet));
  EXPECT_EQ(watcher.opened().size(), 1u);
}

TEST_F(MainWindowEventsTest, TextOnTheClipboardAtStartIsLookedAtOnce) {
  // The fixture's window has to go before the copy, or it would react to the magnet itself.
  window.reset();
  const QString magnet = QStringLiteral("magnet:?xt=urn:btih:00112233445566778899aabbccddeeff00112233");
  copy(magnet);
  // The watcher exists before the new window, so a dialog opened as early as the window's
  // construction is counted. The window is never shown in this test.
  DialogWatcher watcher;
  window = std::make_unique<MainWindow>(service.get());
  window->setTrayAvailableForTesting(0);
  ASSERT_TRUE(watcher.waitFor(1));
  EXPECT_EQ(watcher.opened()[0].kind, "add-link");
  EXPECT_EQ(watcher.opened()[0].text, magnet);
}

TEST_F(MainWindowEventsTest, AFinishedMagnetSoundsAlwaysAndOpensItsTorrentOnlyWhileShown) {
  showWindow();
  window->hide();
  ASSERT_FALSE(window->isShown());
  DownloadModel* hidden = finishMagnet("1111111111111111111111111111111111111111");
  EXPECT_EQ(window->completionSound()->requests(), 1);
  EXPECT_TRUE(backend->shown.empty());
  EXPECT_EQ(hidden->downStatus, DOWN_STATUS_COMPLETED);

  showWindow();
  DownloadModel* shown = finishMagnet("2222222222222222222222222222222222222222");
  EXPECT_EQ(window->completionSound()->requests(), 2);
  ASSERT_EQ(backend->shown.size(), 1u);
  EXPECT_EQ(backend->shown[0].first, window.get());
  EXPECT_EQ(backend->shown[0].second.toStdString(), shown->getLocalPath());

  // Options off: no sound, no dialog. The options are read when the event is handled:
  // it is delivered before they change back.
  service->setDownCompleteNotify(false);
  service->setAutoOpenTorrentWhenMagnetDownComplete(false);
  addRunning("magnet:?xt=urn:btih:3333333333333333333333333333333333333333");
  completeByEngine(service->findDownload("magnet:?xt=urn:btih:3333333333333333333333333333333333333333"));
  // finishMagnet can't be used here: it waits for a sound or a shown torrent, and neither comes.
  // Sending the posted events of this type handles the completion at once, so the unchanged counts
  // below are final.
  QCoreApplication::sendPostedEvents(window.get(), MyEvent::kType);
  EXPECT_EQ(window->completionSound()->requests(), 2);
  EXPECT_EQ(backend->shown.size(), 1u);
  // Without an audio device the sound is silent, never an error.
  if (window->completionSound()->isSilent()) {
    EXPECT_TRUE(popUpTexts(window.get()).isEmpty());
  }
}

TEST_F(MainWindowEventsTest, AFinishedEventOfARecordDeletedMeanwhileOpensNothing) {
  showWindow();
  DownloadModel* record = addRunning("magnet:?xt=urn:btih:4444444444444444444444444444444444444444");
  service->pauseDownload(record->url);
  // Posted, then the record is deleted for good before the window handles it.
  postMyEvent(window.get(), DownloadFinished, record);
  // The address is written out because record points to nothing valid after this call; the waiting
  // event still carries that pointer.
  service->deleteDownload("magnet:?xt=urn:btih:4444444444444444444444444444444444444444");
  // The sound is still asked for, which makes it the sign that the event was handled and that the
  // empty list below counts.
  ASSERT_TRUE(qtWaitFor([&] { return window->completionSound()->requests() == 1; }));
  EXPECT_TRUE(backend->shown.empty());
}

TEST_F(MainWindowEventsTest, PlayingWithoutThePlugInSaysWhereToGetIt) {
  TempDir playerData;
  VideoPlayerService::Options options;
  // The only candidate lies in a fresh temporary folder and doesn't exist, so a player library
  // installed on the machine can't change the result.
  options.libraryCandidates = QStringList{QString::fromStdString(playerData.file("missing/libmpv.so.2"))};
  options.configPath = QString::fromStdString(playerData.file("Config.ini"));
  VideoPlayerService player(options);
  window->setVideoPlayerForTesting(&player);
  showWindow();
  DownloadModel* record = addRunning(link(1));
  postMyEvent(window.get(), PlayVideo, record);
  EXPECT_TRUE(waitPopUp(window.get(), QStringLiteral("视频播放插件未加载,请前往设置页面下载插件")));
  // The player is a local object and the window lives until TearDown, so the window is pointed
  // back to the shared instance before the player is destroyed.
  window->setVideoPlayerForTesting(VideoPlayerService::getInstance());
}

TEST_F(MainWindowEventsTest, AFinishedVideoPlaysFromItsFile) {
  TempDir playerData;
  VideoPlayerService::Options options;
  options.libraryCandidates = QStringList{QStringLiteral(NIMBREL_FAKE_PLAYER_PATH)};
  options.configPath = QString::fromStdString(playerData.file("Config.ini"));
  VideoPlayerService player(options);
  ASSERT_TRUE(player.isPlayPluginLoaded());
  window->setVideoPlayerForTesting(&player);
  showWindow();
  service->addDownload(link(2) + ".mp4", "clip.mp4");
  DownloadModel* record = service->findDownload(link(2) + ".mp4");
  ASSERT_TRUE(waitStatus(record->url, DOWN_STATUS_RUNNING));
  completeByEngine(record);
  postMyEvent(window.get(), PlayVideo, record);
  // Opening the same path again gives the library the player has already loaded, so the log read
  // here holds the player's own calls.
  QLibrary fake(QStringLiteral(NIMBREL_FAKE_PLAYER_PATH));
  auto log = reinterpret_cast<const char* (*)()>(fake.resolve("fake_player_log"));
  ASSERT_NE(log, nullptr);
  const std::string expected = "command loadfile " + record->getLocalPath() + " replace";
  EXPECT_TRUE(qtWaitFor([&] { return std::string(log()).find(expected) != std::string::npos; })) << log();
  player.stop();
  window->setVideoPlayerForTesting(VideoPlayerService::getInstance());
}

TEST_F(MainWindowEventsTest, EveryUpdateReplyWithAnOfferPromptsAgain) {
  // Set before the first showing, because each showing of the window asks for updates.
  web.setUpdateReply(
      R"({"code":0,"body":{"update":{"updateInfo":"1.7.0 修复若干问题","downloadurl":"http://127.0.0.1:1/nimbrel-1.7.0.deb"}}})");
  DialogWatcher watcher;
  showWindow();
  ASSERT_TRUE(watcher.waitFor(1));
  EXPECT_EQ(watcher.opened()[0].text, QStringLiteral("更新提示|新版本提示:1.7.0 修复若干问题"));
  // Hiding and showing makes the second request; the same offer prompts again, unlike a repeated
  // clipboard text.
  window->hide();
  window->show();
  ASSERT_TRUE(watcher.waitFor(2));
  EXPECT_EQ(watcher.opened()[1].text, watcher.opened()[0].text);
  EXPECT_EQ(web.requestsTo("/nimbrel/checkUpdate").size(), 2u);
  // The link at the bottom right stays, and "取消" opened nothing.
  QTextDocument label;
  // The label holds HTML; passing it through a document leaves the text a user reads.
  label.setHtml(window->form()->labelInfo->text());
  EXPECT_EQ(label.toPlainText(), QStringLiteral("新版本提示:1.7.0 修复若干问题"));
  EXPECT_TRUE(window->form()->labelInfo->text().contains("href='http://127.0.0.1:1/nimbrel-1.7.0.deb'"));
  EXPECT_TRUE(catcher.opened.empty());
  // "前往下载" opens the address.
  watcher.setAnswer(QMessageBox::Ok);
  window->hide();
  window->show();
  ASSERT_TRUE(watcher.waitFor(3));
  ASSERT_TRUE(qtWaitFor([&] { return !catcher.opened.empty(); }));
  EXPECT_EQ(catcher.opened[0], QUrl("http://127.0.0.1:1/nimbrel-1.7.0.deb"));
}

TEST_F(MainWindowEventsTest, AHostileOrIncompleteOfferIsNeitherRenderedNorOpened) {
  // Every prompt is answered with OK, so an offer that wrongly prompted would also try to open its
  // address.
  DialogWatcher watcher(QMessageBox::Ok);
  struct Case {
    const char* update;
    bool prompts;
  };
  // In order: two schemes other than http, an address with no scheme, one with no host, a missing
  // address and a missing text. The last has both parts and a usable http address, with markup in
  // each.
  const Case cases[] = {
      {R"j({"updateInfo":"x","downloadurl":"javascript:alert(1)"})j", false},
      {R"({"updateInfo":"x","downloadurl":"file:///etc/passwd"})", false},
      {R"({"updateInfo":"x","downloadurl":"<b>bold</b>"})", false},
      {R"({"updateInfo":"x","downloadurl":"http://"})", false},
      {R"({"updateInfo":"x"})", false},
      {R"({"downloadurl":"http://127.0.0.1:1/a.deb"})", false},
      {R"({"updateInfo":"<img src=x><b>新</b>","downloadurl":"http://127.0.0.1:1/a'><b>x</b>"})", true},
  };
  showWindow();
  // The first showing sends a check of its own; it has to be finished before the count is taken,
  // or its reply could pass for that of the first case.
  ASSERT_TRUE(qtWaitFor([&] { return client->pendingRequests() == 0; }));
  size_t checks = web.requestsTo("/nimbrel/checkUpdate").size();
  for (const Case& c : cases) {
    web.setUpdateReply(std::string(R"({"code":0,"body":{"update":)") + c.update + "}}");
    const size_t boxes = watcher.opened().size();
    window->hide();
    window->show();
    // The reply has been handled, prompt and all, once nothing is pending.
    ASSERT_TRUE(qtWaitFor([&] {
      // Both conditions are needed: nothing may be pending yet right after showing, and the
      // request count grows before the reply has been handled.
      return web.requestsTo("/nimbrel/checkUpdate").size() > checks && client->pendingRequests() == 0;
    }));
    checks = web.requestsTo("/nimbrel/checkUpdate").size();
    EXPECT_EQ(watcher.opened().size(), boxes + (c.prompts ? 1 : 0)) << c.update;
  }
  // Only the last offer prompted: its texts are plain text everywhere.
  ASSERT_EQ(watcher.opened().size(), 1u);
  EXPECT_EQ(watcher.opened()[0].text, QStringLiteral("更新提示|新版本提示:<img src=x><b>新</b>"));
  // A message box left to detect the format itself could take these tags for rich text and render
  // them.
  EXPECT_EQ(watcher.opened()[0].format, Qt::PlainText);
  const QString label = window->form()->labelInfo->text();
  // The address holds a single quote, the character that closes the label's href, followed by a
  // bold tag; unescaped, that tag would appear here.
  EXPECT_FALSE(label.contains("<b>")) << label.toStdString();
  EXPECT_FALSE(label.contains("<img")) << label.toStdString();
  QTextDocument rendered;
  rendered.setHtml(label);
  // The tags come back as visible characters, so they were escaped in the label and not dropped.
  EXPECT_EQ(rendered.toPlainText(), QStringLiteral("新版本提示:<img src=x><b>新</b>"));
  // The address went out percent-encoded, as an http URL; nothing else was opened.
  ASSERT_TRUE(qtWaitFor([&] { return !catcher.opened.empty(); }));
  ASSERT_EQ(catcher.opened.size(), 1u);
  EXPECT_EQ(catcher.opened[0].scheme(), "http");
  EXPECT_FALSE(catcher.opened[0].toEncoded().contains('<'));
  EXPECT_EQ(catcher.opened[0], QUrl("http://127.0.0.1:1/a'><b>x</b>"));
}

}  // namespace
}  // namespace nimbrel::test

#include "main_window_events_test.moc"
