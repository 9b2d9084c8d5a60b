// The cloud page of the main window (category 3): the signed-in user's cloud tasks
// as rows, the bulk delete, and the cloud dialogs and panel that rows and dialogs
// ask for through posted events.
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QListWidget>

#include "qt/ui/main_window.h"
#include "qt/ui/main_window_form.h"
#include "qt/ui/my_event.h"
#include "qt/ui/pop_up.h"
#include "qt/user_info_helper.h"
#include "qt/web/cloud_requests.h"
#include "qt/web/qt_add_netdisk_down_dialog.h"
#include "qt/web/qt_app_manager.h"
#include "qt/web/qt_netdisk_down_files_select_dialog.h"
#include "qt/web/qt_netdisk_download_item_view.h"
#include "qt/web/qt_netdisk_download_sub_detail_view.h"

namespace nimbrel {
namespace {

// The path both builds a request's URL and, through isCloudReplyTo, picks the branch that reads
// its reply, so one slot can serve the list and the bulk delete.
const char* const kTasksPath = "/pcs/tasks";
const char* const kDeletesPath = "/pcs/deletes";
const char* const kDeletePath = "/pcs/delete";
constexpr int kCloudCategory = 3;
// SLOT turns the signature into a string, so the compiler does not check it: renaming the slot or
// changing its parameters shows up only at run time.
const char* const kCloudSlot = SLOT(slot_networkRequestFinish2(const QString&, const int, const QByteArray&));

}  // namespace

QTNetdiskDownloadSubDetailView* MainWindow::cloudDetailView() const { return cloudDetailView_.data(); }

void MainWindow::requestCloudTasks() {
  QTUserInfoHelper* user = QTUserInfoHelper::getInstance();
  const QString url = cloudUrl(kTasksPath, {"from", "pc", "uid", cloudUid(), "token", user->token()});
  QTAppManager::getInstance()->request(url, this, kCloudSlot);
}

void MainWindow::slot_networkRequestFinish2(const QString& url, const int code, const QByteArray& data) {
  if (isCloudReplyTo(url, kTasksPath)) {
    QJsonArray body;
    if (!readCloudList(code, data, &body)) {
      // A failed reload keeps the rows shown; the page stops waiting and says so.
      if (currentCategory_ == kCloudCategory) {
        // Rows from an earlier load may still be listed, so the empty picture appears only when
        // there are none.
        ui->imgEmpty->setVisible(ui->listWidget->count() == 0);
        showPopUp(this, cloudFailureText(QStringLiteral("获取云下载列表失败")));
      }
      return;
    }
    QList<CloudTask> tasks;
    parseCloudTaskList(body, tasks);
    rebuildCloudTaskList(tasks);
  } else if (isCloudReplyTo(url, kDeletesPath)) {
    // Set before the reply is judged, so a refused delete reloads the list too. Several replies
    // between two ticks end in a single reload.
    cloudRefreshPending = true;
    if (!readCloudReply(code, data, true).accepted) showPopUp(this, cloudFailureText(QStringLiteral("删除失败")));
  }
}

// Reloads after a failure as well as a success, so the rows again show what the host holds.
void MainWindow::slot_cloudDeleteFinished(const QString& url, const int code, const QByteArray& data) {
  if (!isCloudReplyTo(url, kDeletePath)) return;
  const bool deleted = readCloudReply(code, data, true).accepted;
  showPopUp(this, deleted ? QStringLiteral("删除成功") : cloudFailureText(QStringLiteral("删除失败")));
  requestCloudTasks();
}

void MainWindow::runPendingCloudRefresh() {
  if (!cloudRefreshPending) return;
  // Cleared before the request goes out, so a delete reply that comes later can ask for another
  // reload.
  cloudRefreshPending = false;
  requestCloudTasks();
}

void MainWindow::rebuildCloudTaskList(const QList<CloudTask>& tasks) {
  // A reply that arrives after the user left the page is dropped.
  if (currentCategory_ != kCloudCategory) return;
  QListWidget* list = ui->listWidget;
  const int n = tasks.size();
  // Must be set before matchRowCount and stay set through restoreSelection: both change the
  // selection, and those changes must not be taken for the user's.
  rebindingRows_ = true;
  matchRowCount(n, [this] { return new QTNetdiskDownloadItemVIew(this); });
  for (int i = 0; i < n; ++i) {
    // The unchecked cast holds only while every row on this page was made by the lambda above;
    // matchRowCount keeps the first rows, so another page's rows must be gone by now.
    static_cast<QTNetdiskDownloadItemVIew*>(list->itemWidget(list->item(i)))->updateView(tasks[i]);
  }
  // Runs after all rows are bound because the keys are read from the rows: a selected task that
  // moved from row 2 to row 0 is selected again at row 0.
  restoreSelection();
  rebindingRows_ = false;
  // Updates were left off if the row count changed; turning them on only here keeps half-bound
  // rows from being painted.
  if (!list->updatesEnabled()) list->setUpdatesEnabled(true);
  ui->imgEmpty->setVisible(n == 0);
}

QStringList MainWindow::selectedCloudHashes() const {
  QStringList hashes;
  QListWidget* list = ui->listWidget;
  for (int i = 0; i < list->count(); ++i) {
    QListWidgetItem* item = list->item(i);
    // The cast gives null for a row of another kind, so on a local page the result is empty.
    auto* row = qobject_cast<QTNetdiskDownloadItemVIew*>(list->itemWidget(item));
    if (item->isSelected() && row != nullptr) hashes.append(row->cloudTask()->hash);
  }
  return hashes;
}

void MainWindow::deleteCloudTasks(const QStringList& hashes) {
  if (hashes.isEmpty()) return;
  // Two hashes a1 and b2 become the compact JSON array ["a1","b2"], sent as the single parameter
  // taskids.
  const QString ids = QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(hashes)).toJson(QJsonDocument::Compact));
  const QString url = cloudUrl(kDeletesPath, {"from", "pc", "uid", cloudUid(), "taskids", ids});
  qDebug("deleteUrl=%s", url.toUtf8().constData());
  QTAppManager::getInstance()->request(url, this, kCloudSlot);
}

// True ends the handling in event(); false lets event() go on to its own subtypes.
bool MainWindow::handleCloudEvent(MyEvent* event) {
  switch (event->subType) {
    case ShowCloudTaskDetail: {
      // At most one detail panel is tracked, so the old one is closed before the pointer is
      // replaced. The pointer is a QPointer and turns null once the panel is deleted.
      if (cloudDetailView_) cloudDetailView_->closePanel();
      auto* panel = new QTNetdiskDownloadSubDetailView(event->cloudTask, this, this);
      panel->setGeometry(0, 0, 1000, 600);
      panel->show();
      panel->raise();
      cloudDetailView_ = panel;
      return true;
    }
    case AddCloudDownload: {
      auto* dialog = new QtAddNetdiskDownDialog(this);
      dialog->exec();
      delete dialog;
      return true;
    }
    // On another page nothing is requested here; the category selection is moved to the cloud row
    // instead.
    case RefreshCloudTasks:
      if (currentCategory_ == kCloudCategory) {
        requestCloudTasks();
      } else {
        ui->listWidgetLeft->setCurrentRow(kCloudCategory);
      }
      return true;
    // The value after SelectCloudFiles opens the same dialog, so a new subtype must not take that
    // number.
    case SelectCloudFiles:
    case SelectCloudFiles + 1: {
      auto* dialog = new QTNetdiskDownFilesSelectDialog(event->json, this);
      dialog->exec();
      delete dialog;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace nimbrel
