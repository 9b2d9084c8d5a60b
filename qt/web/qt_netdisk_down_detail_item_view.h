#pragma once

#include <QWidget>

#include "qt/web/cloud_download.h"
#include "qt/web/cloud_row_form.h"
#include "qt/web/cloud_task.h"

namespace nimbrel {

class QTNetdiskDownloadSubDetailView;

// One file of a cloud task in the detail panel: its name, state line and
// "本地已下载" mark; while the mouse is over it, icon labels download the file to the
// local disk or delete it from the cloud task. Interface thread only.
class QTNetdiskDownDetailItemView : public QWidget {
  Q_OBJECT

 public:
  explicit QTNetdiskDownDetailItemView(QTNetdiskDownloadSubDetailView* detailView);
  ~QTNetdiskDownDetailItemView() override;

  // Copies the file and its task's hash and redraws the row.
  void updateView(const CloudSubtask& file, const QString& parentHash);
  // Hands the file to the download service; "本地已下载" only when it was added.
  CloudHandOver downloadToLocal();
  const CloudSubtask& cloudFile() const { return subtask; }
  Ui_QTNetdiskDownDetailItemView* form() const { return ui; }

  bool eventFilter(QObject* watched, QEvent* event) override;

 public slots:
  // The reply of this row's "/pcs/delete".
  void slot_networkRequestFinish(const QString& url, const int code, const QByteArray& data);

 private:
  void deleteCloudFile();

  Ui_QTNetdiskDownDetailItemView* ui;
  CloudSubtask subtask;
  QString parentHash;
  QTNetdiskDownloadSubDetailView* detailView;
};

}  // namespace nimbrel
