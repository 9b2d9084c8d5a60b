#pragma once

#include <QWidget>

#include "qt/ui/download_row_backend.h"

class Ui_DownloadItemView;
class QLabel;

namespace nimbrel {

// One row of a local task list: name, progress, sizes, speed and remaining time of one
// download, and while the mouse is over the row an icon strip that starts or pauses,
// deletes, restores, copies the link, shows the file in the file manager, plays, or opens
// the sub-task view or the fetched torrent's file list. Interface thread only.
class DownloadItemView : public QWidget {
  Q_OBJECT

 public:
  // mainWindow: the parent; receives the MyEvents the row posts.
  explicit DownloadItemView(QWidget* mainWindow);
  ~DownloadItemView() override;

  // Installs the service side of every row (not owned; null switches rows to display only).
  static void setBackend(DownloadRowBackend* backend);
  static DownloadRowBackend* backend();

  // Stores task and redraws every widget from it; null clears the row.
  void updateView(DownloadModel* task);
  DownloadModel* task() const { return task_; }

  bool eventFilter(QObject* watched, QEvent* event) override;

  // The form's widgets, for the owner's layout and for tests.
  Ui_DownloadItemView* form() const { return form_; }

 private:
  bool actOnPress(QObject* watched);
  // Asks with a modal box on parent (the row's window, which outlives the row's
  // place in the list); true for "删除".
  static bool confirmDelete(QWidget* parent, const QString& title, const QString& text);
  void copyLink(const DownloadRowRecord& record);
  void setStartOrStopIcon(const char* path);
  // Draws the progress bar: the done part of its width in the accent colour over
  // what lies beneath, no frame and no text.
  void paintProgress();
  // Shows name in labelName, ended by "…" when it is wider than the label.
  void setName(const QString& name);

  Ui_DownloadItemView* form_;
  DownloadModel* task_ = nullptr;
  const char* shownStartOrStopIcon_ = nullptr;
  QString fullName_;  // the name last given to setName
  QWidget* mainWindow_;
};

// Percent shown for downSize of fileSize: one decimal, never 100 while unfinished, 0 while
// the size is unknown; always within [0, 100].
float downloadPercent(int64_t downSize, int64_t fileSize);

}  // namespace nimbrel
