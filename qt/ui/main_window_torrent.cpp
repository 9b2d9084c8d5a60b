// The main window's torrent views: the sub-task view of a torrent task.
#include "qt/download_service.h"
#include "qt/ui/main_window.h"
#include "qt/ui/torrent_sub_detail_view.h"

namespace nimbrel {

void MainWindow::showTorrentSubTaskView(DownloadModel* task) {
  if (!isKnownTask(task)) return;
  auto* view = new QTTorrentSubDetailView(this, this, task);
  view->setGeometry(0, 0, 1000, 600);
  view->show();
  view->raise();
}

}  // namespace nimbrel
