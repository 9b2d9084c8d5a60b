// The application as a process: one instance per user, crash reports across starts.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QSettings>

#include "tests/qt/ui/ui_test_helpers.h"
#include "tests/qt/ui/upload_stand_in.h"
#include "tests/support/test_support.h"

namespace nimbrel::test {
namespace {

// Runs the real executable in a home folder of its own, so its lock, socket, settings and
// databases never meet those of the user's own instance. start() may be called several times in
// one test; the fixture owns each process and returns a plain pointer to it.
class ApplicationProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QDir().mkpath(runtime());
    // A runtime folder is meant to be open to its owner only, so the mode is set explicitly
    // instead of being left to the umask.
    QFile::setPermissions(runtime(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  // Stops what a test left running, also after a failed assertion. This happens before the
  // temporary home is removed, so no process still writes there.
  void TearDown() override {
    for (auto& process : processes) {
      if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(5000);
      }
    }
  }
  QString runtime() const { return QString::fromStdString(home.file("runtime")); }
  QString data() const { return QString::fromStdString(home.file("data")); }
  QString crashFolder() const { return data() + "/crashes_1.6.4"; }

  // crash: the process crashes once its window is shown. capture: its standard error
  // is kept for the test (errors()) instead of being passed on.
  QProcess* start(bool crash = false, bool capture = false) {
    auto process = std::make_unique<QProcess>();
    // Starts from the test's own environment, then redirects each place where the application
    // keeps files.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home.path()));
    env.insert("XDG_RUNTIME_DIR", runtime());
    env.insert("XDG_CONFIG_HOME", QString::fromStdString(home.file(".config")));
    env.insert("XDG_DATA_HOME", QString::fromStdString(home.file(".local/share")));
    env.insert("NIMBREL_DATA_DIR", data());
    // Together with removing DISPLAY, this keeps the windows off the desktop of whoever runs the
    // tests.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("DISPLAY");
    if (crash) env.insert("NIMBREL_TEST_CRASH", "1");
    process->setProcessEnvironment(env);
    // Only separate channels let the test read the error output; forwarding shows it in the test's
    // own output instead.
    process->setProcessChannelMode(capture ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
    process->start(QString(NIMBREL_APP_PATH), QStringList());
    EXPECT_TRUE(process->waitForStarted(5000));
    // The vector holds pointers, so the returned address stays valid when a later start makes it
    // grow.
    processes.push_back(std::move(process));
    return processes.back().get();
  }
  // The socket file is the sign that an instance is ready to take messages from another start.
  bool listening() { return QFile::exists(runtime() + "/nimbrel_download_2343939.socket"); }

  TempDir home;
  std::vector<std::unique_ptr<QProcess>> processes;
};

// The second process passes its request to the first and ends with code 0, while the first keeps
// running and shows its window.
TEST_F(ApplicationProcessTest, ASecondStartHandsOverAndEnds) {
  QProcess* first = start(false, true);
  QByteArray errors;
  // Each read empties the channel, and a message may arrive in pieces, so the text is collected
  // across calls and searched as a whole.
  auto firstSaid = [&](const char* text) {
    errors += first->readAllStandardError();
    return errors.contains(text);
  };
  ASSERT_TRUE(qtWaitFor([&] { return listening(); }, 20000));
  // Makes sure the message is not there beforehand, so finding it later can only be due to the
  // second start.
  EXPECT_FALSE(firstSaid("Another start"));
  QProcess* second = start();
  ASSERT_TRUE(second->waitForFinished(15000));
  EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second->exitCode(), 0);
  EXPECT_EQ(first->state(), QProcess::Running);
  // The running instance took the message and showed its window.
  EXPECT_TRUE(qtWaitFor([&] { return firstSaid("Another start of the application showed this window (visible: yes)"); },
                        10000))
      << errors.toStdString();
}

TEST_F(ApplicationProcessTest, ASilentRunningInstanceStillKeepsASecondOneOut) {
  // The test holds the lock itself but opens no socket, and so plays an instance that runs without
  // answering. The second start has to give up with code 1, unlike the 0 after a successful
  // hand-over.
  QLockFile held(runtime() + "/nimbrel_download_2343939.lock");
  ASSERT_TRUE(held.tryLock(0));
  QProcess* second = start();
  ASSERT_TRUE(second->waitForFinished(20000));
  EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second->exitCode(), 1);
  EXPECT_FALSE(QFile::exists(data() + "/nimbrel_download_pc.db"));  // it touched no database
}

// Three runs share one data folder: the first crashes and leaves a report, the second has no host
// to send it to, and the third finds one in Config.ini and uploads it.
TEST_F(ApplicationProcessTest, ACrashReportIsUploadedAtTheNextStart) {
  QProcess* crashing = start(true);
  ASSERT_TRUE(crashing->waitForFinished(20000));
  EXPECT_EQ(crashing->exitStatus(), QProcess::CrashExit);
  QStringList reports = QDir(crashFolder()).entryList({"*.dmp"}, QDir::Files);
  // Must be an assertion that ends the test, since the next line takes the first entry.
  ASSERT_EQ(reports.size(), 1);
  const QString report = crashFolder() + "/" + reports[0];

  // Without a crash host nothing leaves the machine and the report stays.
  QProcess* quiet = start();
  ASSERT_TRUE(qtWaitFor([&] { return listening(); }, 20000));
  // That nothing happens cannot be waited for, so the run gets a little extra time in which a
  // wrong removal would show.
  QTest::qWait(300);
  EXPECT_TRUE(QFile::exists(report));
  // While this instance lives, the next start would only hand over to it and end, without
  // uploading.
  quiet->kill();
  quiet->waitForFinished(5000);

  UploadStandIn standIn(200);
  {
    // The inner block makes QSettings write the host to disk before the next process reads the
    // file.
    QSettings config(data() + "/Config.ini", QSettings::IniFormat);
    config.setValue("/Hosts/crashHost", standIn.url());
  }
  QProcess* next = start();
  // Waits for both, because the report disappears only some time after the request has arrived.
  ASSERT_TRUE(qtWaitFor([&] { return !standIn.requests().empty() && !QFile::exists(report); }, 20000));
  const auto& request = standIn.requests()[0];
  EXPECT_TRUE(request.head.startsWith("POST /crashreports "));
  EXPECT_TRUE(request.body.contains("name=\"prod\"\r\n\r\nNimbrelDownloadWindows\r\n"));
  EXPECT_TRUE(request.body.contains("name=\"ver\"\r\n\r\n1.6.4\r\n"));
  // Signal 11 is SIGSEGV on Linux.
  EXPECT_TRUE(request.body.contains("signal: 11"));
  EXPECT_EQ(next->state(), QProcess::Running);
}

// Where a run keeps its files when no data folder is forced: Config.ini under the
// per-user configuration folder and the databases and crash reports under the data
// folder, both named after the application, nothing beside the executable, wherever
// it lies; files an earlier version kept beside it are taken over.
TEST(ApplicationDataFolderTest, OneFolderUnderTheUsersLocationsNothingBesideTheExecutable) {
  const struct {
    const char* place;
    QFile::Permissions folderMode;
    bool earlierFiles;
  } cases[] = {
      {"read-only folder", QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther, false},
      {"writable folder (a build tree)", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner, false},
      {"writable folder with an earlier version's files", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    // A new home for each case, so no case finds the files of the one before.
    TempDir home;
    const QString runtime = QString::fromStdString(home.file("runtime"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString folder = QString::fromStdString(home.file("opt/nimbrel"));
    QDir().mkpath(folder);
    const QString app = folder + "/nimbrel";
    // Runs a copy, so that the folder beside the executable is one whose mode and contents the
    // test controls.
    ASSERT_TRUE(QFile::copy(QString(NIMBREL_APP_PATH), app));
    if (c.earlierFiles) {
      // Written before the folder's mode is set, and saved when this block ends.
      QSettings earlier(folder + "/Config.ini", QSettings::IniFormat);
      earlier.setValue("/DeviceInfo/machineUniqueId", "device-of-an-earlier-run");
    }
    QFile::setPermissions(folder, c.folderMode);
    // Taken after the preparations and with hidden entries, so comparing it after the run reveals
    // any file added or removed there.
    const QStringList before = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);

    // Settings and data get different roots; otherwise a file put in the wrong one would go
    // unnoticed.
    const QString config = QString::fromStdString(home.file("xdg-config"));
    const QString data = QString::fromStdString(home.file("xdg-data"));
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home.path()));
    env.insert("XDG_RUNTIME_DIR", runtime);
    env.insert("XDG_CONFIG_HOME", config);
    env.insert("XDG_DATA_HOME", data);
    // An inherited value would force the data folder and bypass the rule under test.
    env.remove("NIMBREL_DATA_DIR");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("DISPLAY");
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(app, QStringList());
    ASSERT_TRUE(process.waitForStarted(5000));
    // The leading slash serves for joining paths; mid(1) drops it where the bare folder name is
    // compared.
    const QString named = QStringLiteral("/Nimbrel下载");
    // The first save of the device id and the service's first look at its database.
    EXPECT_TRUE(qtWaitFor(
        [&] {
          return QFile::exists(config + named + "/Config.ini") &&
                 QFile::exists(data + named + "/nimbrel_download_pc.db");
        },
        20000));
    // The process is stopped before the folders are examined, so they no longer change during the
    // checks.
    process.kill();
    process.waitForFinished(5000);

    EXPECT_TRUE(QFileInfo(data + named + "/crashes_1.6.4").isDir());
    EXPECT_FALSE(QFile::exists(data + named + "/Config.ini"));
    EXPECT_FALSE(QFile::exists(config + named + "/nimbrel_download_pc.db"));
    // Each root may hold the application's folder and nothing else, which also rules out a second
    // folder under another name.
    for (const QString& root : {config, data}) {
      EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{named.mid(1)}) << root.toStdString();
    }
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), before);
    const QString device = QSettings(config + named + "/Config.ini", QSettings::IniFormat)
                               .value("/DeviceInfo/machineUniqueId")
                               .toString();
    // An id from the earlier file must be carried over unchanged; without one, the run has to have
    // made and saved its own.
    if (c.earlierFiles) {
      EXPECT_EQ(device, "device-of-an-earlier-run");
    } else {
      EXPECT_FALSE(device.isEmpty());
    }
    // Deleting a file needs write access to its folder, so the mode is restored before the
    // temporary home is cleared away.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
}

}  // namespace
}  // namespace nimbrel::test
