#pragma once

#include <QWidget>
#include <string>
#include <vector>

class QTimer;
class Ui_QTTorrentSubDetailView;

namespace nimbrel {

class DownloadModel;
class MainWindow;

// The selected files of one multi-file torrent task as task rows, over the main
// window: the task's name as title, "更新下载文件" to change the files in the
// file-selection dialog, and a grey backdrop that closes the view when pressed. The
// rows follow the task's selected sub-items every 1000 ms. Interface thread only.
class QTTorrentSubDetailView : public QWidget {
  Q_OBJECT

 public:
  // mainWindow: owner of the rows' events and parent of the dialog (not owned).
  // task: a record of mainWindow's download service; the view closes itself at the
  // refresh that finds the record gone from the service.
  QTTorrentSubDetailView(QWidget* parent, MainWindow* mainWindow, DownloadModel* task);
  ~QTTorrentSubDetailView() override;

  bool eventFilter(QObject* watched, QEvent* event) override;

  Ui_QTTorrentSubDetailView* form() const { return ui; }
  // The 1000 ms refresh; null once the view is closed.
  QTimer* timer() const { return refreshTimer; }

 public slots:
  // Binds row i to the i-th selected sub-item, adding or freeing rows to match; a
  // row's widget is made when the row first comes into view, and only the rows in
  // view are bound here (the others as they come into view).
  void slot_updateListView();

 private:
  // Hides the view, stops its refresh and deletes it from the event loop.
  void closeView();
  void openFileSelection();
  // Shows the row-th selected sub-item of the last refresh on widget.
  void bindRow(int row, QWidget* widget);

  Ui_QTTorrentSubDetailView* ui;
  DownloadModel* task;
  MainWindow* mainWindow;
  QTimer* refreshTimer = nullptr;
  std::string taskUrl;
  // The selected sub-items at the last refresh, in row order; empty once the task is
  // gone.
  std::vector<DownloadModel*> shown;
  // What the diagnostic line last said: rows, and rows of finished files.
  int shownFiles = -1;
  int shownComplete = -1;
};

}  // namespace nimbrel
