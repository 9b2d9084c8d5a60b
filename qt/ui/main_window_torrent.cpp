// The main window's torrent views: the sub-task view of a torrent task.
#include <vector>

#include "qt/download_service.h"
#include "qt/ui/main_window.h"
#include "qt/ui/torrent_sub_detail_view.h"

namespace nimbrel {

void MainWindow::showTorrentSubTaskView(DownloadModel* task) {
  if (task == nullptr) return;
  // The event that carries the pointer was posted: the record may have been deleted
  // for good since.
  std::vector<DownloadModel*> records;
  for (int view : {1, 2, 3}) service_->getDownloadList(records, view);
  bool known = false;
  for (DownloadModel* record : records) known = known || record == task;
  if (!known) return;
  auto* view = new QTTorrentSubDetailView(this, this, task);
  view->setGeometry(0, 0, 1000, 600);
  view->show();
  view->raise();
}

}  // namespace nimbrel
