// Restart behaviour in real processes, through the headless service driver.
#include <QCoreApplication>
#include <QProcess>
#include <QThread>
#include <gtest/gtest.h>
#include <random>

#include "tests/support/test_support.h"

namespace nimbrel::test {
namespace {

class Driver {
 public:
  Driver(const TempDir& home, const QStringList& arguments) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", QString::fromStdString(home.path()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString(home.file(".config")));
    environment.insert("XDG_DATA_HOME", QString::fromStdString(home.file(".local/share")));
    environment.insert("NIMBREL_DATA_DIR", QString::fromStdString(home.file("data")));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(QCoreApplication::applicationDirPath() + "/nimbrel_service_driver", arguments);
    started = process.waitForStarted(10000);
  }
  ~Driver() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(10000);
    }
  }

  // Sends one command and returns the answer lines (up to "end" for list).
  std::vector<std::string> send(const std::string& command, int timeoutMs = 20000) {
    process.write((command + "\n").c_str());
    process.waitForBytesWritten(5000);
    std::vector<std::string> lines;
    bool many = command == "list";
    while (true) {
      while (!process.canReadLine())
        if (!process.waitForReadyRead(timeoutMs)) return lines;
      std::string line = process.readLine().trimmed().toStdString();
      lines.push_back(line);
      if (!many || line == "end") return lines;
    }
  }
  std::string one(const std::string& command) {
    auto lines = send(command);
    return lines.empty() ? "" : lines[0];
  }
  int finish() {
    process.waitForFinished(20000);
    return process.exitCode();
  }
  void kill() {
    process.kill();
    process.waitForFinished(10000);
  }

  bool started = false;
  QProcess process;
};

const std::string kLink = "http://127.0.0.1:1/file.bin";

TEST(ServiceProcessTest, RecordRunningAtAKillIsQueuedAgainAndFinishesAfterRestart) {
  TempDir home;
  {
    Driver first(home, {"--complete-after", "0"});
    ASSERT_TRUE(first.started);
    ASSERT_EQ(first.one("init " + home.file("down")), "ok");
    ASSERT_EQ(first.one("add " + kLink + " file.bin"), "ok");
    ASSERT_EQ(first.one("wait " + kLink + " 1 10000"), "ok");
    ASSERT_EQ(first.one("sync"), "ok");
    first.send("crash", 2000);
    EXPECT_EQ(first.finish(), 3);
  }
  Driver second(home, {"--complete-after", "2"});
  ASSERT_EQ(second.one("init " + home.file("down")), "ok");
  ASSERT_EQ(second.one("wait " + kLink + " 2 20000"), "ok");
  auto list = second.send("list");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], "item " + kLink + " 2 1000 1000 0");
  EXPECT_EQ(second.one("quit"), "ok");
  EXPECT_EQ(second.finish(), 0);
}

TEST(ServiceProcessTest, CleanQuitQueuesNothingAgain) {
  TempDir home;
  {
    Driver first(home, {"--complete-after", "0"});
    ASSERT_EQ(first.one("init " + home.file("down")), "ok");
    ASSERT_EQ(first.one("add " + kLink + " file.bin"), "ok");
    ASSERT_EQ(first.one("wait " + kLink + " 1 10000"), "ok");
    ASSERT_EQ(first.one("quit"), "ok");
    EXPECT_EQ(first.finish(), 0);
  }
  Driver second(home, {"--complete-after", "1"});
  ASSERT_EQ(second.one("init " + home.file("down")), "ok");
  EXPECT_EQ(second.one("wait " + kLink + " 1 300"), "timeout");
  auto list = second.send("list");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], "item " + kLink + " 0 0 0 0");
}

// The settings row is replaced in one transaction: killing the process while it
// saves settings leaves one of the saved folders, never the default.
TEST(ServiceProcessTest, SettingsSurviveAKillAtAnyMoment) {
  TempDir home;
  const std::string a = home.file("folder-a");
  const std::string b = home.file("folder-b");
  std::mt19937 random(7);
  {
    Driver setup(home, {});
    ASSERT_EQ(setup.one("init " + home.file("down")), "ok");
    ASSERT_EQ(setup.one("setting " + a), "ok");
    ASSERT_EQ(setup.one("quit"), "ok");
    setup.finish();
  }
  for (int round = 0; round < 6; ++round) {
    {
      Driver busy(home, {});
      ASSERT_EQ(busy.one("init " + home.file("down")), "ok");
      ASSERT_EQ(busy.one("settings-loop " + a + " " + b + " 3000"), "ok");
      QThread::msleep(random() % 40);
      busy.kill();
    }
    Driver check(home, {});
    ASSERT_EQ(check.one("init " + home.file("down")), "ok");
    std::string folder = check.one("basepath");
    EXPECT_TRUE(folder == "basepath " + a || folder == "basepath " + b) << round << ": " << folder;
    check.kill();
  }
}

}  // namespace
}  // namespace nimbrel::test
