/*
 * Shows one file of a cloud task as a list row, hands that file to the local download service and
 * deletes it from the cloud after a question. The panel fills the row through updateView, and
 * later actions work from the copies of the file and task hash it leaves. Mouse input arrives
 * through an event filter on the row and its two menu labels. Delete replies end in the detail
 * panel, which reloads its list and so may refill or free this very row.
 */
#include "qt/web/qt_netdisk_down_detail_item_view.h"

#include <QEvent>
#include <QPointer>

#include "qt/download_service.h"
#include "qt/ui/main_window.h"
#include "qt/ui/pop_up.h"
#include "qt/web/cloud_requests.h"
#include "qt/web/cloud_texts.h"
#include "qt/web/qt_app_manager.h"
#include "qt/web/qt_netdisk_download_sub_detail_view.h"

namespace nimbrel {
namespace {

const char* const kDeletePath = "/pcs/delete";

}  // namespace

QTNetdiskDownDetailItemView::QTNetdiskDownDetailItemView(QTNetdiskDownloadSubDetailView* detailView)
    : QWidget(detailView), ui(new Ui_QTNetdiskDownDetailItemView), detailView(detailView) {
  ui->setupUi(this);
  ui->horizontalWidgetMenu->hide();
  ui->labelMenuStartOrStop->installEventFilter(this);
  ui->labelMenuDelete->installEventFilter(this);
  // The row filters its own events too: WA_Hover makes Qt send it hover events, and eventFilter
  // passes them on to the menu.
  installEventFilter(this);
  setAttribute(Qt::WA_Hover, true);
}

QTNetdiskDownDetailItemView::~QTNetdiskDownDetailItemView() { delete ui; }

void QTNetdiskDownDetailItemView::updateView(const CloudSubtask& file, const QString& hash) {
  subtask = file;
  parentHash = hash;
  ui->labelName->setText(subtask.fname);
  ui->labelDownFileSize->setText(cloudFileLine(subtask));
  // The URL is tested first, so the service is not asked about a file without a download address.
  // The mark is cleared otherwise because a reused row may still carry it from another file.
  const bool local = !subtask.down_url.isEmpty() &&
                     detailView->owner()->service()->hasDownload(subtask.down_url.toUtf8().toStdString());
  ui->labelLocalDown->setText(local ? QStringLiteral("本地已下载") : QString());
}

// Returns the outcome without a pop-up so that the panel's downloadAll can sum up many rows; a
// single press reports its failure in eventFilter.
CloudHandOver QTNetdiskDownDetailItemView::downloadToLocal() {
  const CloudHandOver outcome = downloadCloudFile(detailView->owner()->service(), subtask);
  if (outcome == CloudHandOver::added) ui->labelLocalDown->setText(QStringLiteral("本地已下载"));
  return outcome;
}

bool QTNetdiskDownDetailItemView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == this) {
    return showMenuOnHover(ui->horizontalWidgetMenu, event) || QWidget::eventFilter(watched, event);
  }
  if (event->type() == QEvent::MouseButtonPress && watched == ui->labelMenuStartOrStop) {
    const CloudHandOver outcome = downloadToLocal();
    if (outcome != CloudHandOver::added) showPopUp(detailView->owner(), cloudHandOverFailureText(outcome));
    return true;
  }
  if (event->type() == QEvent::MouseButtonPress && watched == ui->labelMenuDelete) {
    deleteCloudFile();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void QTNetdiskDownDetailItemView::deleteCloudFile() {
  // A refill while the box is open may free this row, closing the panel frees it
  // too: the delete is sent for the file asked about all the same, and the panel (or
  // the window) hears the reply then.
  QPointer<QTNetdiskDownDetailItemView> self(this);
  QPointer<QTNetdiskDownloadSubDetailView> panel(detailView);
  QPointer<MainWindow> window(detailView->owner());
  // Copied before the box opens: afterwards this object may be gone, so the code below must use
  // locals and not members.
  const QString hash = parentHash;
  const QString id = QString::number(subtask.id);
  if (!askCloudDelete(window) || window.isNull()) return;
  const QString url = cloudUrl(kDeletePath, {"from", "pc", "uid", cloudUid(), "taskid", hash, "id", id});
  QTAppManager* client = QTAppManager::getInstance();
  // A QPointer turns null when its object is destroyed, so the reply goes to the nearest survivor:
  // row, then panel, then main window.
  if (self) {
    client->request(url, self, SLOT(slot_networkRequestFinish(const QString&, const int, const QByteArray&)));
  } else if (panel) {
    client->request(url, panel, SLOT(slot_fileDeleteFinished(const QString&, const int, const QByteArray&)));
  } else {
    client->request(url, window, SLOT(slot_cloudDeleteFinished(const QString&, const int, const QByteArray&)));
  }
}

void QTNetdiskDownDetailItemView::slot_networkRequestFinish(const QString& url, const int code,
                                                            const QByteArray& data) {
  if (!isCloudReplyTo(url, kDeletePath)) return;
  detailView->slot_fileDeleteFinished(url, code, data);
}

}  // namespace nimbrel
