#pragma once

#include "qt/link_naming.h"
#include "qt/ui/download_row_backend.h"

namespace nimbrel {

class DownloadService;

// What a row shows of a record of the download service (interface thread; reads the
// record without a lock, as the service allows there).
DownloadRowRecord readRowRecord(const DownloadModel* task);


// The task rows' link to the download service and the main window.
class ServiceRowBackend : public DownloadRowBackend {
 public:
  explicit ServiceRowBackend(DownloadService* service) : service_(service) {}

  DownloadRowRecord read(const DownloadModel* task) override { return readRowRecord(task); }
  bool isVideoFile(const std::string& name) override { return nimbrel::isVideoFile(name); }
  void pauseDownload(const std::string& url) override;
  void resumeDownload(const std::string& url) override;
  void recycleDownload(const std::string& url) override;
  void deleteDownload(const std::string& url) override;
  void recoverDownload(const std::string& url) override;
  std::string torrentInfoHash(const std::string& torrentPath) override;
  void addHandledClipboardText(QWidget* mainWindow, const QString& text) override;
  void showTorrentFileList(QWidget* parent, const QString& torrentPath) override;
  void refreshTaskList(QWidget* mainWindow) override;

 private:
  DownloadService* service_;
};

}  // namespace nimbrel
