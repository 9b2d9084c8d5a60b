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
  installEventFilter(this);
  setAttribute(Qt::WA_Hover, true);
}

QTNetdiskDownDetailItemView::~QTNetdiskDownDetailItemView() { delete ui; }

void QTNetdiskDownDetailItemView::updateView(const CloudSubtask& file, const QString& hash) {
  subtask = file;
  parentHash = hash;
  ui->labelName->setText(subtask.fname);
  ui->labelDownFileSize->setText(cloudFileLine(subtask));
  const bool local = !subtask.down_url.isEmpty() &&
                     detailView->owner()->service()->hasDownload(subtask.down_url.toUtf8().toStdString());
  ui->labelLocalDown->setText(local ? QStringLiteral("本地已下载") : QString());
}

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
  // A refill while the box is open may free this row.
  QPointer<QTNetdiskDownDetailItemView> self(this);
  const QString hash = parentHash;
  const QString id = QString::number(subtask.id);
  if (!askCloudDelete(detailView->owner()) || self.isNull()) return;
  const QString url = cloudUrl(kDeletePath, {"from", "pc", "uid", cloudUid(), "taskid", hash, "id", id});
  QTAppManager::getInstance()->request(url, this,
                                       SLOT(slot_networkRequestFinish(const QString&, const int, const QByteArray&)));
}

void QTNetdiskDownDetailItemView::slot_networkRequestFinish(const QString& url, const int code,
                                                            const QByteArray& data) {
  if (!isCloudReplyTo(url, kDeletePath)) return;
  const bool deleted = readCloudReply(code, data, true).accepted;
  showPopUp(detailView->owner(), deleted ? QStringLiteral("删除成功") : QStringLiteral("删除失败"));
  // The reloaded list shows whether the file is really gone.
  detailView->requestSubtasks();
}

}  // namespace nimbrel
