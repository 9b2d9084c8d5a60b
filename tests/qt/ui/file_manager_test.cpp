#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDesktopServices>
#include <QProcess>
#include <QStringList>
#include <QUrl>

#include "qt/ui/desktop_utilities.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

// A file manager on the test's own session bus.
class FakeFileManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

 public slots:
  void ShowItems(const QStringList& uris, const QString& startupId) { shown.append(uris); }

 public:
  QStringList shown;
};

class UrlCatcher : public QObject {
  Q_OBJECT
 public slots:
  void open(const QUrl& url) { urls.append(url); }

 public:
  QList<QUrl> urls;
};

// The fake's slots run from this thread's event loop, so events are processed before each look at
// the condition.
bool pumpUntil(const std::function<bool()>& condition) {
  return test::waitFor([&] {
    QCoreApplication::processEvents();
    return condition();
  });
}

// One private bus daemon for the whole program, started before the first use of the
// session bus.
class FileManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon = new QProcess;
    daemon->start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    // Leaving early keeps address empty, which SetUp takes as the sign to skip.
    if (!daemon->waitForStarted(5000) || !daemon->waitForReadyRead(5000)) return;
    address = QString::fromUtf8(daemon->readLine()).trimmed();
    // Qt reads this variable when it first connects to the session bus and then keeps that
    // connection, so a later change would have no effect.
    qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
  }
  static void TearDownTestSuite() {
    daemon->kill();
    daemon->waitForFinished(5000);
    delete daemon;
  }
  void SetUp() override {
    if (address.isEmpty()) GTEST_SKIP() << "no dbus-daemon";
    test::writeRandomFile(dir.file("film.mkv"), 16, 3);
    QDesktopServices::setUrlHandler("file", &catcher, "open");
  }
  void TearDown() override { QDesktopServices::unsetUrlHandler("file"); }

  static QProcess* daemon;
  static QString address;
  test::TempDir dir;
  UrlCatcher catcher;
};
QProcess* FileManagerTest::daemon = nullptr;
QString FileManagerTest::address;

TEST_F(FileManagerTest, AsksTheFileManagerToSelectTheFile) {
  // A second, named connection plays the service, so the request crosses the bus as it would
  // between two programs.
  QDBusConnection service = QDBusConnection::connectToBus(address, "file-manager");
  ASSERT_TRUE(service.isConnected());
  FakeFileManager manager;
  ASSERT_TRUE(service.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(service.registerService("org.freedesktop.FileManager1"));

  selectFileInExplorer(dir.file("film.mkv").c_str());
  EXPECT_TRUE(pumpUntil([&] { return !manager.shown.isEmpty(); }));
  EXPECT_EQ(manager.shown, QStringList{QUrl::fromLocalFile(QString::fromStdString(dir.file("film.mkv"))).toString()});
  // One more pass lets a folder opened by mistake reach the catcher before the check.
  QCoreApplication::processEvents();
  EXPECT_TRUE(catcher.urls.isEmpty());

  // The daemon is shared by the suite, so the name must be free again for the test that expects no
  // file manager.
  service.unregisterService("org.freedesktop.FileManager1");
  service.unregisterObject("/org/freedesktop/FileManager1");
  QDBusConnection::disconnectFromBus("file-manager");
}

TEST_F(FileManagerTest, WithoutAFileManagerOpensTheFolder) {
  selectFileInExplorer(dir.file("film.mkv").c_str());
  EXPECT_TRUE(pumpUntil([&] { return !catcher.urls.isEmpty(); }));
  EXPECT_EQ(catcher.urls.value(0), QUrl::fromLocalFile(QString::fromStdString(dir.path())));
}

TEST_F(FileManagerTest, MissingFileDoesNothing) {
  selectFileInExplorer(dir.file("gone.mkv").c_str());
  selectFileInExplorer(nullptr);
  // Doing nothing gives no signal to wait for, so a fixed number of event passes stands in.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_TRUE(catcher.urls.isEmpty());
}

}  // namespace
}  // namespace nimbrel

#include "file_manager_test.moc"
