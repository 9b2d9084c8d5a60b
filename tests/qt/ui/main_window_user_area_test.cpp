#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QStandardPaths>
#include <QtTest/QTest>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/net_policy.h"
#include "qt/qt_config.h"
#include "qt/ui/main_window.h"
#include "qt/ui/main_window_form.h"
#include "qt/user_info_helper.h"
#include "qt/web/qt_login_dialog.h"
#include "qt/web/qt_login_dialog_form.h"
#include "tests/qt/service_fixture.h"
#include "tests/qt/ui/ui_test_helpers.h"
#include "tests/support/qt/memory_credential_store.h"
#include "tests/support/qt/message_log.h"
#include "tests/support/qt/recording_proxy.h"
#include "tests/support/stand_in_web_service.h"

namespace nimbrel::test {
namespace {

const QColor kAvatarColour(200, 30, 40);

std::string avatarPng() {
  QImage image(64, 64, QImage::Format_RGB32);
  image.fill(kAvatarColour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

class MainWindowUserAreaTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    makeService();
    QTConfig().setValue("Hosts", "appHost", QString::fromStdString(web.baseUrl()));
    user = std::make_unique<QTUserInfoHelper>(QString(), std::make_unique<MemoryCredentialStore>());
    QTUserInfoHelper::setInstanceForTesting(user.get());
    web.serveFile("/avatar/ann.png", avatarPng(), "image/png");
    window = std::make_unique<MainWindow>(ServiceFixture::service.get());
    window->setTrayAvailableForTesting(0);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  void TearDown() override {
    window.reset();
    QTUserInfoHelper::setInstanceForTesting(nullptr);
    user.reset();
    ServiceFixture::TearDown();
  }
  Ui_MainWindow& ui() { return *window->form(); }
  std::string avatarUrl() const { return web.baseUrl() + "/avatar/ann.png"; }
  StandInWebService::ForumUser ann() const { return {"tok-ann-1", "ann", avatarUrl(), 77}; }
  bool showsDefaultPicture() {
    return ui().imgUser->pixmap(Qt::ReturnByValue).toImage() ==
           QPixmap(":/image/user.png").toImage();
  }

  // Runs action on each modal dialog that opens while the returned flag's owner lives.
  QTimer* watchDialogs(const std::function<void(QTLoginDialog*)>& action) {
    auto* poll = new QTimer(window.get());
    QObject::connect(poll, &QTimer::timeout, [action] {
      if (auto* dialog = qobject_cast<QTLoginDialog*>(QApplication::activeModalWidget())) action(dialog);
    });
    poll->start(10);
    return poll;
  }

  StandInWebService web{"forum-req-key-16", "forum-rep-key-16"};
  std::unique_ptr<QTUserInfoHelper> user;
  std::unique_ptr<MainWindow> window;
};

TEST_F(MainWindowUserAreaTest, SignedOutClickLogsInByQrCodeAndShowsNameAndAvatar) {
  EXPECT_EQ(ui().labelUserName->text(), QStringLiteral("点击登录"));
  EXPECT_TRUE(showsDefaultPicture());
  web.confirmQrLoginAfter(2, ann());
  QString title;
  QTimer* watcher = watchDialogs([&title](QTLoginDialog* dialog) {
    if (!dialog->isQrMode()) {
      title = dialog->windowTitle();
      QTest::mouseClick(dialog->form()->labelGoQrCodeLogin, Qt::LeftButton);
    }
  });
  // The modal run ends when the phone has confirmed the QR code.
  QTest::mouseClick(ui().labelUserName, Qt::LeftButton);
  delete watcher;
  EXPECT_EQ(title, QStringLiteral("用户登录"));
  EXPECT_EQ(user->uid(), 77);
  EXPECT_EQ(ui().labelUserName->text(), "ann");
  EXPECT_EQ(web.requestsTo("/pc/qrCodeLoginPCCheck").size(), 2u);
  EXPECT_EQ(web.requestsTo("/pc/qrCodeLoginPC")[0].params.at("uuid"), ServiceFixture::service->getDeviceName());

  // The avatar is fetched once, kept in the one data folder and shown round.
  ASSERT_TRUE(qtWaitFor([&] { return !user->filePath().isEmpty(); }));
  EXPECT_EQ(QFileInfo(user->filePath()).dir().absolutePath().toStdString(), dataDir());
  EXPECT_TRUE(user->filePath().endsWith(".jpg"));
  EXPECT_FALSE(QImage(user->filePath()).isNull());
  const QImage shown = ui().imgUser->pixmap(Qt::ReturnByValue).toImage();
  ASSERT_EQ(shown.size(), QSize(100, 100));
  const QColor centre = shown.pixelColor(50, 50);
  EXPECT_NEAR(centre.red(), kAvatarColour.red(), 12);
  EXPECT_NEAR(centre.green(), kAvatarColour.green(), 12);
  EXPECT_EQ(shown.pixelColor(1, 1).alpha(), 0);  // outside the circle
  window->refreshUserArea();
  EXPECT_EQ(web.requestsTo("/avatar/ann.png").size(), 1u);
}

TEST_F(MainWindowUserAreaTest, SignedInClicksOpenNothingAndSignOutShowsTheInvitation) {
  user->setFromLoginReply(R"({"uid":5,"token":"t","userName":"bo","avatar":""})");
  EXPECT_EQ(ui().labelUserName->text(), "bo");
  bool opened = false;
  QTimer* watcher = watchDialogs([&opened](QTLoginDialog* dialog) {
    opened = true;
    dialog->reject();
  });
  QTest::mouseClick(ui().labelUserName, Qt::LeftButton);
  QTest::mouseClick(ui().imgUser, Qt::LeftButton);
  EXPECT_FALSE(opened);  // a modal run would not have returned without the watcher

  user->logout();
  EXPECT_EQ(ui().labelUserName->text(), QStringLiteral("点击登录"));
  EXPECT_TRUE(showsDefaultPicture());
  QTest::mouseClick(ui().imgUser, Qt::LeftButton);
  EXPECT_TRUE(opened);
  delete watcher;
}

// An avatar that cannot be kept (a file stands where the data folder goes) is still
// shown, but no path is stored: the next refresh downloads it again.
TEST_F(MainWindowUserAreaTest, AnAvatarThatCannotBeKeptIsShownButNotStored) {
  const QByteArray dataFolder = qgetenv("NIMBREL_DATA_DIR");
  const QString blocker = QString::fromStdString(home.file("blocker"));
  QFile file(blocker);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  qputenv("NIMBREL_DATA_DIR", (blocker + "/data").toUtf8());

  user->setFromLoginReply(
      QString(R"({"uid":77,"token":"t","userName":"ann","avatar":"%1"})").arg(QString::fromStdString(avatarUrl())));
  // The picture is shown after the attempt to keep it.
  ASSERT_TRUE(qtWaitFor([&] { return !showsDefaultPicture(); }));
  EXPECT_TRUE(user->filePath().isEmpty()) << user->filePath().toStdString();
  EXPECT_TRUE(QFileInfo(blocker).isFile());
  EXPECT_EQ(web.requestsTo("/avatar/ann.png").size(), 1u);
  window->refreshUserArea();
  EXPECT_TRUE(qtWaitFor([&] { return web.requestsTo("/avatar/ann.png").size() == 2u; }));
  qputenv("NIMBREL_DATA_DIR", dataFolder);
}

// An avatar address that redirects off loopback is not followed: the proxy that
// would carry the request sees nothing, and the default picture stays.
TEST_F(MainWindowUserAreaTest, AnAvatarRedirectedOffLoopbackIsNotFollowed) {
  set_loopback_only(true);
  RecordingProxy proxy;
  ASSERT_TRUE(proxy.listening());
  const char* const target = "http://192.0.2.7:8080/avatar/ann.png";
  ASSERT_TRUE(proxy.catches(QUrl(target)));
  StandInWebService::Reply moved;
  moved.status = 302;
  moved.headers["Location"] = target;
  web.script("/avatar/moved.png", moved);
  MessageLog log;
  user->setFromLoginReply(QString(R"({"uid":77,"token":"t","userName":"ann","avatar":"%1"})")
                              .arg(QString::fromStdString(web.baseUrl() + "/avatar/moved.png")));
  // The window writes why the avatar request failed (another request of the window,
  // such as an update check, may fail meanwhile).
  ASSERT_TRUE(qtWaitFor([&] { return !MessageLog::lines().filter("refused redirect").isEmpty(); }))
      << MessageLog::lines().join(" | ").toStdString();
  log.finish();
  EXPECT_EQ(web.requestsTo("/avatar/moved.png").size(), 1u);
  EXPECT_TRUE(proxy.targets().isEmpty()) << proxy.targets().join(", ").toStdString();
  EXPECT_TRUE(showsDefaultPicture());
  EXPECT_TRUE(user->filePath().isEmpty());
}

// Serves one endless-looking picture on 127.0.0.1: sizeBytes of body, with or
// without a Content-Length, and counts the bytes the client took before it hung up.
class LargePictureServer {
 public:
  LargePictureServer(size_t sizeBytes, bool announceLength) {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener, 4) == 0;
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    thread = std::thread([this, sizeBytes, announceLength] { serve(sizeBytes, announceLength); });
  }
  ~LargePictureServer() {
    shutdown(listener, SHUT_RDWR);
    close(listener);
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/big.png"; }

  bool bound = false;
  std::atomic<size_t> sent{0};
  std::atomic<bool> ended{false};  // the answer was written whole or the client hung up

 private:
  void serve(size_t sizeBytes, bool announceLength) {
    const int connection = accept(listener, nullptr, nullptr);
    if (connection < 0) return;
    std::string head;
    char byte = 0;
    while (head.find("\r\n\r\n") == std::string::npos && recv(connection, &byte, 1, 0) == 1) head += byte;
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\n";
    if (announceLength) answer += "Content-Length: " + std::to_string(sizeBytes) + "\r\n";
    answer += "\r\n";
    send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
    const std::string chunk(65536, 'p');
    while (sent < sizeBytes) {
      const ssize_t written = send(connection, chunk.data(), std::min(chunk.size(), sizeBytes - sent), MSG_NOSIGNAL);
      if (written <= 0) break;
      sent += static_cast<size_t>(written);
    }
    ended = true;
    close(connection);
  }

  int listener = -1;
  int port = 0;
  std::thread thread;
};

// An avatar larger than 8 MiB is cut off at the limit, announced or not: the client
// hangs up instead of taking the rest, and nothing is kept or shown. What the
// server counts as sent includes what the system buffers on both sides, which a
// machine may let grow to tens of MiB on loopback: the body is far larger.
TEST_F(MainWindowUserAreaTest, AnOversizedAvatarIsCutOffAtTheLimit) {
  constexpr size_t kBody = 256 * 1024 * 1024;
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "with Content-Length" : "without Content-Length");
    LargePictureServer server(kBody, announced);
    ASSERT_TRUE(server.bound);
    user->logout();
    user->setFromLoginReply(
        QString(R"({"uid":77,"token":"t","userName":"ann","avatar":"%1"})").arg(QString::fromStdString(server.url())));
    ASSERT_TRUE(qtWaitFor([&] { return server.ended.load(); }, 30000));
    EXPECT_LT(server.sent.load(), kBody / 2) << "the whole body was taken";
    for (int i = 0; i < 20; ++i) QTest::qWait(5);
    EXPECT_TRUE(user->filePath().isEmpty());
    EXPECT_TRUE(showsDefaultPicture());
  }
}

TEST(RoundedPixmapTest, ADiscInsideItsSquare) {
  EXPECT_TRUE(MainWindow::makeRoundedPixmap(QPixmap(), 50).isNull());
  QPixmap source(30, 60);
  source.fill(Qt::blue);
  const QImage round = MainWindow::makeRoundedPixmap(source, 50).toImage();
  ASSERT_EQ(round.size(), QSize(100, 100));
  EXPECT_EQ(round.pixelColor(50, 50), QColor(Qt::blue));
  EXPECT_EQ(round.pixelColor(50, 2), QColor(Qt::blue));
  for (const QPoint corner : {QPoint(2, 2), QPoint(97, 2), QPoint(2, 97), QPoint(97, 97)}) {
    EXPECT_EQ(round.pixelColor(corner).alpha(), 0) << corner.x() << "," << corner.y();
  }
}

// Every show of the window (back from the tray, restored) asks the forum for the
// signed-in user's record; the answer reaches the user area through the callback
// the window registered when it was built.
TEST_F(MainWindowUserAreaTest, EachShowRefreshesTheSignedInUser) {
  const std::string newAvatar = web.baseUrl() + "/avatar/new.png";
  web.serveFile("/avatar/new.png", avatarPng(), "image/png");
  web.addForumUser({"tok-ann-1", "ann", newAvatar, 77});
  ForumSettings forum;
  forum.baseUrl = QString::fromStdString(web.baseUrl());
  forum.requestKey = "forum-req-key-16";
  forum.replyKey = "forum-rep-key-16";
  forum.appPackage = "com.example.phone";
  user->setForumSettings(forum);
  user->setFromLoginReply(R"({"uid":77,"token":"tok-ann-1","userName":"ann","avatar":"http://127.0.0.1:1/old.png"})");
  EXPECT_TRUE(web.requestsTo("/plugin.php?action=getuserbyname").empty());

  window->hide();
  window->show();
  ASSERT_TRUE(qtWaitFor([&] { return user->avatar() == QString::fromStdString(newAvatar); }));
  EXPECT_EQ(web.requestsTo("/plugin.php?action=getuserbyname").size(), 1u);
  ASSERT_TRUE(qtWaitFor([&] { return !showsDefaultPicture(); }));  // the window heard of it

  window->showMinimized();
  window->showNormal();
  EXPECT_TRUE(qtWaitFor([&] { return web.requestsTo("/plugin.php?action=getuserbyname").size() >= 2; }));
}

}  // namespace
}  // namespace nimbrel::test
