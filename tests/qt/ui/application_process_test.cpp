// The application as a process: one instance per user, crash reports across starts.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QSettings>

#include "tests/qt/ui/ui_test_helpers.h"
#include "tests/qt/ui/upload_stand_in.h"
#include "tests/support/test_support.h"

namespace nimbrel::test {
namespace {

class ApplicationProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QDir().mkpath(runtime());
    QFile::setPermissions(runtime(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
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

  QProcess* start(bool crash = false) {
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home.path()));
    env.insert("XDG_RUNTIME_DIR", runtime());
    env.insert("XDG_CONFIG_HOME", QString::fromStdString(home.file(".config")));
    env.insert("XDG_DATA_HOME", QString::fromStdString(home.file(".local/share")));
    env.insert("NIMBREL_DATA_DIR", data());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("DISPLAY");
    if (crash) env.insert("NIMBREL_TEST_CRASH", "1");
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(QString(NIMBREL_APP_PATH), QStringList());
    EXPECT_TRUE(process->waitForStarted(5000));
    processes.push_back(std::move(process));
    return processes.back().get();
  }
  bool listening() { return QFile::exists(runtime() + "/nimbrel_download_2343939.socket"); }

  TempDir home;
  std::vector<std::unique_ptr<QProcess>> processes;
};

TEST_F(ApplicationProcessTest, ASecondStartHandsOverAndEnds) {
  QProcess* first = start();
  ASSERT_TRUE(qtWaitFor([&] { return listening(); }, 20000));
  QProcess* second = start();
  ASSERT_TRUE(second->waitForFinished(15000));
  EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second->exitCode(), 0);
  EXPECT_EQ(first->state(), QProcess::Running);
}

TEST_F(ApplicationProcessTest, ASilentRunningInstanceStillKeepsASecondOneOut) {
  QLockFile held(runtime() + "/nimbrel_download_2343939.lock");
  ASSERT_TRUE(held.tryLock(0));
  QProcess* second = start();
  ASSERT_TRUE(second->waitForFinished(20000));
  EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second->exitCode(), 1);
  EXPECT_FALSE(QFile::exists(data() + "/nimbrel_download_pc.db"));  // it touched no database
}

TEST_F(ApplicationProcessTest, ACrashReportIsUploadedAtTheNextStart) {
  QProcess* crashing = start(true);
  ASSERT_TRUE(crashing->waitForFinished(20000));
  EXPECT_EQ(crashing->exitStatus(), QProcess::CrashExit);
  QStringList reports = QDir(crashFolder()).entryList({"*.dmp"}, QDir::Files);
  ASSERT_EQ(reports.size(), 1);
  const QString report = crashFolder() + "/" + reports[0];

  // Without a crash host nothing leaves the machine and the report stays.
  QProcess* quiet = start();
  ASSERT_TRUE(qtWaitFor([&] { return listening(); }, 20000));
  QTest::qWait(300);
  EXPECT_TRUE(QFile::exists(report));
  quiet->kill();
  quiet->waitForFinished(5000);

  UploadStandIn standIn(200);
  {
    QSettings config(data() + "/Config.ini", QSettings::IniFormat);
    config.setValue("/Hosts/crashHost", standIn.url());
  }
  QProcess* next = start();
  ASSERT_TRUE(qtWaitFor([&] { return !standIn.requests().empty() && !QFile::exists(report); }, 20000));
  const auto& request = standIn.requests()[0];
  EXPECT_TRUE(request.head.startsWith("POST /crashreports "));
  EXPECT_TRUE(request.body.contains("name=\"prod\"\r\n\r\nNimbrelDownloadWindows\r\n"));
  EXPECT_TRUE(request.body.contains("name=\"ver\"\r\n\r\n1.6.4\r\n"));
  EXPECT_TRUE(request.body.contains("signal: 11"));
  EXPECT_EQ(next->state(), QProcess::Running);
}

}  // namespace
}  // namespace nimbrel::test
