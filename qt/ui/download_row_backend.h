#pragma once

#include <QString>
#include <cstdint>
#include <string>

class QWidget;

namespace nimbrel {

class DownloadModel;  // the download service's record of one download (not owned by rows)

// What a task row shows of one download record, read on the interface thread.
struct DownloadRowRecord {
  std::string name;       // UTF-8 file or task name
  std::string url;        // the record's key: link, or local .torrent path of a torrent task
  std::string localPath;  // DownloadModel::getLocalPath
  int64_t fileSize = 0;   // bytes, 0 while unknown
  int64_t downSize = 0;   // bytes
  int32_t speed = 0;      // bytes per second
  int32_t downStatus = 0;  // DownStatus: 0 stopped, 1 running, 2 completed, 3 failed, 4 waiting
  bool isSingle = false;
  bool isMulti = false;
  bool isSubItem = false;
  bool isDeleted = false;
};

// The download service and main window as a task row uses them. The application installs
// one implementation (over DownloadService and MainWindow) with
// DownloadItemView::setBackend; every call passes the record's url as its key.
class DownloadRowBackend {
 public:
  virtual ~DownloadRowBackend() = default;

  virtual DownloadRowRecord read(const DownloadModel* task) = 0;
  virtual bool isVideoFile(const std::string& name) = 0;

  virtual void pauseDownload(const std::string& url) = 0;
  virtual void resumeDownload(const std::string& url) = 0;
  virtual void recycleDownload(const std::string& url) = 0;
  // Deletes the record for good; the record is freed by the call.
  virtual void deleteDownload(const std::string& url) = 0;
  virtual void recoverDownload(const std::string& url) = 0;

  // Info-hash (40 hex digits) of a .torrent file; "" when the file cannot be read.
  virtual std::string torrentInfoHash(const std::string& torrentPath) = 0;
  // MainWindow::addHandledClipboardText: the clipboard watcher ignores this text.
  virtual void addHandledClipboardText(QWidget* mainWindow, const QString& text) = 0;
  // Runs the torrent file-list dialog (QTTorrentInfoDialog::fillFileList) modally.
  virtual void showTorrentFileList(QWidget* parent, const QString& torrentPath) = 0;
  // Redraws the owner's list at once (after a record was deleted for good).
  virtual void refreshTaskList(QWidget* mainWindow) = 0;
};

}  // namespace nimbrel
