/*
 * Composes the lines shown in cloud rows from parsed records. Both line builders compare the
 * fetched bytes with the total: while they differ the text shows the two sizes, and once they are
 * equal the expiry takes the place of the second size.
 */
#include "qt/web/cloud_texts.h"

#include <algorithm>

#include "qt/display_texts.h"

namespace nimbrel {
namespace {

QString sizeText(uint64_t bytes) { return QString::fromStdString(formatSize(bytes)); }

}  // namespace

QString cloudStateText(int32_t status) {
  switch (status) {
    case 0:
      return QStringLiteral("云下载排队中");
    case 1:
      return QStringLiteral("云下载中");
    case 200:
      return QStringLiteral("云下载完成");
    default:
      return QStringLiteral("云下载失败");
  }
}

QString cloudExpiryText(int32_t dltime) {
  if (dltime < 0) return QStringLiteral("  该资源已失效，请重新添加");
  // The integer division drops the milliseconds: 61999 counts as 61 seconds, and 0 to 999 as 0
  // seconds, not as expired.
  return QStringLiteral("  ") + QString::fromStdString(formatRemainTime(dltime / 1000)) + QStringLiteral("后失效");
}

QString cloudFileLine(const CloudSubtask& file) {
  QString text = cloudStateText(file.status) + QStringLiteral("  ") + sizeText(file.downloadLength);
  if (file.downloadLength != file.fsize) {
    text += '/' + sizeText(file.fsize);
    // The speed goes through the size formatter: a plain size, no per-second unit.
    if (file.status == 1) text += QStringLiteral("  ") + sizeText(static_cast<uint64_t>(std::max(file.downloadSpeed, 0)));
  } else {
    text += cloudExpiryText(file.dltime);
  }
  return text;
}

QString cloudFolderText(const CloudTask& task) {
  QString text = QStringLiteral("共%1文件  ").arg(task.count);
  // A task has no status field of its own, so the folder's state is derived from the two sizes
  // alone.
  if (task.totalSize == task.downSize) text += QStringLiteral("云下载完成 ");
  text += sizeText(task.downSize);
  if (task.totalSize != task.downSize) {
    text += '/' + sizeText(task.totalSize);
  } else {
    text += cloudExpiryText(task.dltime);
  }
  return text;
}

}  // namespace nimbrel
