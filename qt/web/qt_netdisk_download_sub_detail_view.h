#pragma once

#include <QLabel>
#include <QList>
#include <QListWidget>
#include <QWidget>

#include "qt/web/cloud_task.h"

namespace nimbrel {

class MainWindow;
class QTNetdiskDownDetailItemView;

// The widgets of the cloud task detail panel, 1000 x 600.
class Ui_QTNetdiskDownloadSubDetailView {
 public:
  QLabel* labelTitle;
  QLabel* label_2;
  QListWidget* listWidget;
  QLabel* labelDownAll;

  void setupUi(QWidget* panel);
};

// The files of one cloud task over the main window: a grey translucent overlay with a
// white list of file rows ("/pcs/subtasks"), the task's name as title and
// "下载全部文件", which hands every ready file to the download service. A press on
// the grey margin closes the panel for good. Interface thread only.
class QTNetdiskDownloadSubDetailView : public QWidget {
  Q_OBJECT

 public:
  // task: copied. parent: the widget the panel covers. Asks for the files at once.
  QTNetdiskDownloadSubDetailView(const CloudTask& task, QWidget* parent, MainWindow* mainWindow);
  ~QTNetdiskDownloadSubDetailView() override;

  // Asks the cloud host for the task's files; the reply refills the list.
  void requestSubtasks();
  // Brings the rows in line with files, reusing rows by position.
  void fillSubtaskList(const QList<CloudSubtask>& files);
  // Hands every listed file to the download service; pop-ups tell what was not taken.
  void downloadAll();
  // Hides the panel and frees it later.
  void closePanel();

  const CloudTask& cloudTask() const { return task; }
  MainWindow* owner() const { return mainWindow; }
  Ui_QTNetdiskDownloadSubDetailView* form() const { return ui; }
  QTNetdiskDownDetailItemView* row(int i) const;

  bool eventFilter(QObject* watched, QEvent* event) override;

 public slots:
  void slot_networkRequestFinish(const QString& url, const int code, const QByteArray& data);
  // The reply of a file's delete ("/pcs/delete"): tells the outcome and reloads the
  // list, which shows whether the file is really gone.
  void slot_fileDeleteFinished(const QString& url, const int code, const QByteArray& data);

 private:
  Ui_QTNetdiskDownloadSubDetailView* ui;
  MainWindow* mainWindow;
  CloudTask task;
};

}  // namespace nimbrel
