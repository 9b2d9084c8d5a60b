// What the settings page stores outlives the process: a crash right after the
// changes were saved, and a clean quit.
#include <QCoreApplication>
#include <QProcess>
#include <filesystem>
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace nimbrel::test {
namespace {

// Runs the settings page in a child process and talks to it line by line through stdin and stdout.
// Each instance starts a new process on the same home folder, so a second driver sees just what
// the first one left on disk. The home folder has to outlive the driver.
class PageDriver {
 public:
  explicit PageDriver(const TempDir& home) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", QString::fromStdString(home.path()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString(home.file(".config")));
    environment.insert("XDG_DATA_HOME", QString::fromStdString(home.file(".local/share")));
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(home.file("runtime")));
    environment.insert("NIMBREL_DATA_DIR", QString::fromStdString(home.file("data")));
    // With no display the page still runs, and the user's own session is left alone.
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.remove("DISPLAY");
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    // Diagnostics are dropped, so stdout carries the answer lines without stderr text mixed in.
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(QCoreApplication::applicationDirPath() + "/nimbrel_settings_page_driver", QStringList());
    started = process.waitForStarted(10000);
  }
  // Reached with a live process when an assertion returned early or no ending command was sent.
  ~PageDriver() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(10000);
    }
  }
  // Sends one command; its answer line, "" when none came.
  std::string send(const std::string& command) {
    process.write((command + "\n").c_str());
    process.waitForBytesWritten(5000);
    // An answer may arrive in pieces, so this waits for a full line; the 20 seconds apply to each
    // wait, not to the sum.
    while (!process.canReadLine()) {
      if (!process.waitForReadyRead(20000)) return "";
    }
    return process.readLine().trimmed().toStdString();
  }
  // Sends a command after which the process ends; its exit code.
  int end(const std::string& command) {
    process.write((command + "\n").c_str());
    process.waitForBytesWritten(5000);
    process.waitForFinished(20000);
    return process.exitCode();
  }

  QProcess process;
  bool started = false;
};

TEST(SettingsPageProcessTest, OptionsAndFolderSurviveACrashAndARestart) {
  TempDir home;
  // The runtime folder must exist before the driver starts, as XDG_RUNTIME_DIR points there.
  std::filesystem::create_directories(home.file("runtime"));
  const std::string elsewhere = home.file("elsewhere");
  std::filesystem::create_directories(elsewhere);
  {
    PageDriver first(home);
    ASSERT_TRUE(first.started);
    EXPECT_EQ(first.send("state"),
              "notify=1 autoOpen=1 checkLink=1 folder=" + home.file("Downloads/NimbrelDownload"));
    EXPECT_EQ(first.send("tick checkBoxDownloadCompleteNotify"), "ok");
    EXPECT_EQ(first.send("tick checkBoxCheckLink"), "ok");
    EXPECT_EQ(first.send("folder " + elsewhere), "ok " + elsewhere);
    EXPECT_EQ(first.send("sync"), "ok");
    // The code 3 tells the requested crash apart from a normal exit, which gives 0.
    EXPECT_EQ(first.end("crash"), 3);
  }
  {
    PageDriver second(home);
    ASSERT_TRUE(second.started);
    // Each tick flips its box: notify and checkLink went from 1 to 0, while autoOpen was not
    // touched.
    EXPECT_EQ(second.send("state"), "notify=0 autoOpen=1 checkLink=0 folder=" + elsewhere);
    EXPECT_EQ(second.send("tick checkBoxMagnetDownCompleteAutoOpen"), "ok");
    EXPECT_EQ(second.send("tick checkBoxCheckLink"), "ok");
    EXPECT_EQ(second.end("quit"), 0);
  }
  PageDriver third(home);
  ASSERT_TRUE(third.started);
  // checkLink was flipped in both runs, 1 to 0 to 1, so it ends where it began.
  EXPECT_EQ(third.send("state"), "notify=0 autoOpen=0 checkLink=1 folder=" + elsewhere);
}

}  // namespace
}  // namespace nimbrel::test
