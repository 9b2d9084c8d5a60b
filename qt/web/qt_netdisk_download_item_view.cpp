/*
 * Shows one cloud task as a row of the main window's list and carries out what its hover menu
 * offers. updateView stores the task and picks the menu entry that fits it: a folder offers its
 * file list, a single file a local download. Presses on the labels come through eventFilter and
 * act on the stored task. After a delete reply the whole list is requested again, whether the
 * delete succeeded or not.
 */
#include "qt/web/qt_netdisk_download_item_view.h"

#include <QEvent>
#include <QPointer>

#include "qt/download_service.h"
#include "qt/ui/main_window.h"
#include "qt/ui/my_event.h"
#include "qt/ui/pop_up.h"
#include "qt/web/cloud_download.h"
#include "qt/web/cloud_requests.h"
#include "qt/web/cloud_texts.h"
#include "qt/web/qt_app_manager.h"

namespace nimbrel {
namespace {

const char* const kDeletePath = "/pcs/delete";

}  // namespace

QTNetdiskDownloadItemVIew::QTNetdiskDownloadItemVIew(MainWindow* mainWindow)
    : QWidget(mainWindow), ui(new Ui_QTNetdiskDownloadItemVIew), mainWindow(mainWindow) {
  ui->setupUi(this);
  ui->horizontalWidgetMenu->hide();
  // Labels have no clicked signal, so their presses are caught by this filter; a further menu
  // label needs an entry here and a branch in eventFilter.
  for (QLabel* label : {ui->labelMenuStartOrStop, ui->labelMenuDetail, ui->labelMenuDelete}) {
    label->installEventFilter(this);
  }
  setAttribute(Qt::WA_Hover, true);
  installEventFilter(this);
}

QTNetdiskDownloadItemVIew::~QTNetdiskDownloadItemVIew() { delete ui; }

void QTNetdiskDownloadItemVIew::updateView(const CloudTask& cloudTask) {
  task = cloudTask;
  ui->labelMenuStartOrStop->setVisible(!task.isdir);
  ui->labelMenuDetail->setVisible(task.isdir);
  ui->labelName->setText(task.name);
  ui->labelDownFileSize->setText(task.isdir ? cloudFolderText(task) : cloudFileLine(task.file));
  // A folder, or a file without a download address, is settled before the service is asked. The
  // label is reset to empty text in that case, so an earlier mark does not stay on the row.
  const bool local = !task.isdir && !task.file.down_url.isEmpty() &&
                     mainWindow->service()->hasDownload(task.file.down_url.toUtf8().toStdString());
  ui->labelLocalDown->setText(local ? QStringLiteral("本地已下载") : QString());
}

bool QTNetdiskDownloadItemVIew::eventFilter(QObject* watched, QEvent* event) {
  if (watched == this) {
    return showMenuOnHover(ui->horizontalWidgetMenu, event) || QWidget::eventFilter(watched, event);
  }
  if (event->type() == QEvent::MouseButtonPress) {
    if (watched == ui->labelMenuStartOrStop) {
      downloadToLocal();
      return true;
    }
    if (watched == ui->labelMenuDelete) {
      deleteCloudTask();
      return true;
    }
    if (watched == ui->labelMenuDetail) {
      // The event must come from the heap, as Qt's queue takes ownership and deletes it after
      // delivery. Posting lets this press finish before the main window handles it, and the event
      // brings the task along instead of pointing to the row.
      auto* detail = new MyEvent(ShowCloudTaskDetail);
      detail->cloudTask = task;
      QCoreApplication::postEvent(mainWindow, detail, Qt::NormalEventPriority);
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// The mark is set right here, without waiting for the next updateView, and just for the outcome
// added; any other outcome leaves the label alone and is told in a pop-up.
void QTNetdiskDownloadItemVIew::downloadToLocal() {
  const CloudHandOver outcome = downloadCloudFile(mainWindow->service(), task.file);
  if (outcome == CloudHandOver::added) {
    ui->labelLocalDown->setText(QStringLiteral("本地已下载"));
  } else {
    showPopUp(mainWindow, cloudHandOverFailureText(outcome));
  }
}

void QTNetdiskDownloadItemVIew::deleteCloudTask() {
  // The list may be rebuilt while the box is open and free this row: the delete is
  // sent for the task asked about all the same, and the window hears the reply then.
  QPointer<QTNetdiskDownloadItemVIew> self(this);
  QPointer<MainWindow> window(mainWindow);
  // Taken before the question, since task is a member and is gone if the row is freed meanwhile.
  const QString hash = task.hash;
  // The window is tested again after the box closes: without it there is neither a receiver for
  // the reply nor a list to reload.
  if (!askCloudDelete(window) || window.isNull()) return;
  const QString url = cloudUrl(kDeletePath, {"from", "pc", "uid", cloudUid(), "taskid", hash, "id", QString()});
  QTAppManager* client = QTAppManager::getInstance();
  if (self) {
    client->request(url, self, SLOT(slot_networkRequestFinish(const QString&, const int, const QByteArray&)));
  } else {
    client->request(url, window, SLOT(slot_cloudDeleteFinished(const QString&, const int, const QByteArray&)));
  }
}

void QTNetdiskDownloadItemVIew::slot_networkRequestFinish(const QString& url, const int code, const QByteArray& data) {
  if (!isCloudReplyTo(url, kDeletePath)) return;
  const bool deleted = readCloudReply(code, data, true).accepted;
  showPopUp(mainWindow, deleted ? QStringLiteral("删除成功") : cloudFailureText(QStringLiteral("删除失败")));
  // The reloaded list shows what the cloud really holds.
  mainWindow->requestCloudTasks();
}

}  // namespace nimbrel
