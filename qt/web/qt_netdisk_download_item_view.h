#pragma once

#include <QWidget>

#include "qt/web/cloud_row_form.h"
#include "qt/web/cloud_task.h"

namespace nimbrel {

class MainWindow;

// One row of the main window's cloud task list: the task's name, the folder summary
// or the state line of its single file, and "本地已下载" when that file has a local
// download. While the mouse is over it, icon labels download the single file to the
// local disk, delete the cloud task, or open a folder task's file list.
// Interface thread only.
class QTNetdiskDownloadItemVIew : public QWidget {
  Q_OBJECT

 public:
  // mainWindow: the parent, the owner of the cloud list and of the download service.
  explicit QTNetdiskDownloadItemVIew(MainWindow* mainWindow);
  ~QTNetdiskDownloadItemVIew() override;

  // Copies task and redraws the row.
  void updateView(const CloudTask& task);
  // The task last shown.
  const CloudTask* cloudTask() const { return &task; }
  Ui_QTNetdiskDownloadItemVIew* form() const { return ui; }

  bool eventFilter(QObject* watched, QEvent* event) override;

 public slots:
  // The reply of this row's "/pcs/delete".
  void slot_networkRequestFinish(const QString& url, const int code, const QByteArray& data);

 private:
  void downloadToLocal();
  void deleteCloudTask();

  Ui_QTNetdiskDownloadItemVIew* ui;
  CloudTask task;
  MainWindow* mainWindow;
};

}  // namespace nimbrel
