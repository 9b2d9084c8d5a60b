// Config.ini through QTConfig, and the diagnostic log's line format.
#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qt/qt_config.h"
#include "qt/service_log.h"
#include "tests/support/qt/message_log.h"
#include "tests/support/test_support.h"

namespace nimbrel::test {
namespace {

// The key is itself a URL with slashes, a space and a percent code, characters a settings file may
// treat specially, and it must still find its value.
TEST(QTConfigTest, ValuesRoundTripAndMissingKeysAreEmpty) {
  TempDir folder;
  const QString path = QString::fromStdString(folder.file("Config.ini"));
  {
    QTConfig config(path);
    EXPECT_FALSE(config.getValue("DeviceInfo", "machineUniqueId").isValid());
    EXPECT_TRUE(config.getValue("DeviceInfo", "machineUniqueId").toString().isEmpty());
    config.setValue("video_history", "http://h/a b/c:d%20e", "{\"t\":1}");
    config.setValue("DeviceInfo", "machineUniqueId", "id-1");
  }
  // Opened after the first instance is gone, so the values come from the file.
  QTConfig again(path);
  EXPECT_EQ(again.getValue("video_history", "http://h/a b/c:d%20e").toString(), "{\"t\":1}");
  EXPECT_EQ(again.getValue("DeviceInfo", "machineUniqueId").toString(), "id-1");
  struct stat info {};
  ASSERT_EQ(stat(path.toLocal8Bit().constData(), &info), 0);
  // The file holds the device id and the history, so its owner alone may read or write it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(QTConfigTest, EmptyPathMeansConfigIniInTheDataFolder) {
  TempDir folder;
  qputenv("NIMBREL_DATA_DIR", QByteArray::fromStdString(folder.path()));
  { QTConfig(QString()).setValue("userInfo", "userInfoStr", ""); }
  EXPECT_TRUE(QFile::exists(QString::fromStdString(folder.file("Config.ini"))));
  // Unset so that later tests in the process do not look for this temporary folder.
  qunsetenv("NIMBREL_DATA_DIR");
}

// Every user of the service opens its own instance: the file's path is told once per
// process, not once per instance.
TEST(QTConfigTest, ThePathIsToldOnceHoweverManyInstancesOpenIt) {
  TempDir folder;
  const QString path = QString::fromStdString(folder.file("Config.ini"));
  MessageLog log;
  // Each pass creates and destroys an instance, so the once-only rule cannot depend on one staying
  // alive.
  for (int i = 0; i < 12; ++i) QTConfig config(path);
  log.finish();
  EXPECT_EQ(MessageLog::lines().filter(QStringLiteral("config path")).size(), 1) << MessageLog::lines().join("\n").toStdString();
}

// Captures what log_write writes to standard error.
std::string captureLog(int minimum, int level, const char* text) {
  TempDir folder;
  std::string path = folder.file("stderr");
  // Text still buffered would otherwise end up in the captured file.
  fflush(stderr);
  // Keeps the real standard error on a spare descriptor, so that dup2 can put it back afterwards.
  int saved = dup(2);
  FILE* target = fopen(path.c_str(), "w");
  dup2(fileno(target), 2);
  log_set_min_level(minimum);
  log_write(level, "..\\qt\\DownloadService", 42, "wait! down_ing_count=%d %s", 6, text);
  // Flushed before the descriptor is restored, or the line could go to the real standard error.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  fclose(target);
  // At 100 even a fatal message is dropped, so later tests log nothing.
  log_set_min_level(100);
  return readFile(path);
}

// Levels are padded to five characters: INFO is followed by two spaces, ERROR by one. The pattern
// is anchored and includes the newline, so extra output fails too.
TEST(ServiceLogTest, LineFormat) {
  std::string line = captureLog(0, LOG_LEVEL_INFO, "x");
  QRegularExpression format(
      QRegularExpression::anchoredPattern("\\d\\d:\\d\\d:\\d\\d INFO  \\.\\.\\\\qt\\\\DownloadService:42: wait! "
                                          "down_ing_count=6 x\n"));
  EXPECT_TRUE(format.match(QString::fromStdString(line)).hasMatch()) << line;
  EXPECT_NE(captureLog(0, LOG_LEVEL_ERROR, "y").find(" ERROR ..\\qt"), std::string::npos);
}

// A message below the minimum level is dropped whole, without even its time stamp.
TEST(ServiceLogTest, StartUpLevelPrintsNothing) {
  EXPECT_EQ(captureLog(100, LOG_LEVEL_FATAL, "z"), "");
  EXPECT_EQ(captureLog(3, LOG_LEVEL_INFO, "z"), "");
}

}  // namespace
}  // namespace nimbrel::test
