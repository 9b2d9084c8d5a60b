/*
 * Checks the status lines shown for a single cloud file and for a cloud folder, by filling the
 * records by hand and comparing the whole text. The wording follows from the status, from whether
 * the loaded size has reached the full size, and from the remaining time.
 */
#include "qt/web/cloud_texts.h"

#include <gtest/gtest.h>

#include "qt/display_texts.h"

namespace nimbrel::test {
namespace {

// Expected texts take the time part from the shared formatter, so a change of its wording does not
// break these tests.
QString remain(int seconds) { return QString::fromStdString(formatRemainTime(seconds)); }

TEST(CloudTextsTest, FileLines) {
  auto file = [](int status, uint64_t length, uint64_t size, int speed, int dltime) {
    CloudSubtask subtask;
    subtask.status = status;
    subtask.downloadLength = length;
    subtask.fsize = size;
    subtask.downloadSpeed = speed;
    subtask.dltime = dltime;
    return subtask;
  };
  struct Case {
    CloudSubtask file;
    QString text;
  };
  // Status 0 is queued, 1 loading, 200 done, and the other values used here read as failed,
  // without a speed. The remaining time is in milliseconds: 3600000 becomes 3600 seconds and 999
  // becomes 0, while a negative one means expired. Equal sizes print once, as in row three, and a
  // negative speed prints as 0 B.
  const Case cases[] = {
      {file(0, 0, 0, 0, 0), QStringLiteral("云下载排队中  0 B  ") + remain(0) + QStringLiteral("后失效")},
      {file(1, 512, 2048, 1536, 5000), QStringLiteral("云下载中  512 B/2.0 K  1.5 K")},
      {file(1, 2048, 2048, 1536, 3600000), QStringLiteral("云下载中  2.0 K  ") + remain(3600) + QStringLiteral("后失效")},
      {file(200, 1048576, 1048576, 0, 999), QStringLiteral("云下载完成  1.0 M  ") + remain(0) + QStringLiteral("后失效")},
      {file(200, 10, 10, 0, -1), QStringLiteral("云下载完成  10 B  该资源已失效，请重新添加")},
      {file(2, 1, 5, 99, 0), QStringLiteral("云下载失败  1 B/5 B")},
      {file(3, 1, 5, 99, 0), QStringLiteral("云下载失败  1 B/5 B")},
      {file(-1, 1, 5, 99, 0), QStringLiteral("云下载失败  1 B/5 B")},
      {file(1, 0, 5, -7, 0), QStringLiteral("云下载中  0 B/5 B  0 B")},
  };
  for (const Case& c : cases) EXPECT_EQ(cloudFileLine(c.file), c.text) << c.text.toStdString();
}

TEST(CloudTextsTest, FolderTexts) {
  CloudTask task;
  task.count = 3;
  // With both sizes at 0 the folder already counts as complete, since loaded equals total.
  EXPECT_EQ(cloudFolderText(task), QStringLiteral("共3文件  云下载完成 0 B  ") + remain(0) + QStringLiteral("后失效"));
  task.totalSize = 5000000000;
  task.downSize = 1024;
  // 5000000000 divided by 2^30 is about 4.66, shown as 4.7 GB.
  EXPECT_EQ(cloudFolderText(task), QStringLiteral("共3文件  1.0 K/4.7 GB"));
  task.downSize = task.totalSize;
  task.dltime = -5;
  EXPECT_EQ(cloudFolderText(task), QStringLiteral("共3文件  云下载完成 4.7 GB  该资源已失效，请重新添加"));
}

}  // namespace
}  // namespace nimbrel::test
