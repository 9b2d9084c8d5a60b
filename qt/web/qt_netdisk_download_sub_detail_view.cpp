/*
 * Covers a widget with a panel that lists the files of one cloud task and offers to download them
 * all. The constructor requests the file list at once; the reply is parsed and brought into the
 * rows by fillSubtaskList. Rows send their delete replies back here, which triggers the same
 * request again, so the list follows the cloud's answer and not a local guess. Rows reach the main
 * window and its download service through this panel.
 */
#include "qt/web/qt_netdisk_download_sub_detail_view.h"

#include <QEvent>
#include <QJsonArray>

#include "qt/ui/main_window.h"
#include "qt/ui/pop_up.h"
#include "qt/web/cloud_requests.h"
#include "qt/web/qt_app_manager.h"
#include "qt/web/qt_netdisk_down_detail_item_view.h"

namespace nimbrel {
namespace {

const char* const kSubtasksPath = "/pcs/subtasks";
const char* const kDeletePath = "/pcs/delete";

const char* const kListStyle =
    "QListWidget{background:white;}"
    "QListWidget::item{background:#F1F1F1;}"
    "QListWidget::item:selected{background:#D1EBFE; color:#5b7ef0; border:none;}"
    "QListWidget::item:selected:!active{background:#D1EBFE;}";

}  // namespace

void Ui_QTNetdiskDownloadSubDetailView::setupUi(QWidget* panel) {
  panel->setObjectName("QTNetdiskDownloadSubDetailView");
  panel->resize(1000, 600);
  panel->setStyleSheet("background-color: rgba(166, 166, 166, 100);");
  // Stacked bottom to top in the order of creation.
  label_2 = new QLabel(panel);
  label_2->setObjectName("label_2");
  // Fills the whole panel beneath the other widgets, so a press reaches it just where none of them
  // lies: left of x 160, above y 110 and below y 580. eventFilter takes such a press as the wish
  // to close.
  label_2->setGeometry(0, 0, 1000, 600);
  label_2->setAutoFillBackground(false);
  label_2->setStyleSheet("");
  label_2->setLineWidth(0);
  listWidget = new QListWidget(panel);
  listWidget->setObjectName("listWidget");
  listWidget->setGeometry(160, 130, 840, 450);
  listWidget->setAutoFillBackground(false);
  listWidget->setLineWidth(0);
  listWidget->setFrameShape(QFrame::NoFrame);
  listWidget->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  listWidget->setSpacing(1);
  labelTitle = new QLabel(panel);
  labelTitle->setObjectName("labelTitle");
  // Ends at y 140 while the list starts at y 130, so it covers the list's top 10 pixels; it has to
  // be created after the list.
  labelTitle->setGeometry(160, 110, 840, 30);
  labelTitle->setStyleSheet("background-color: rgb(255, 255, 255);");
  labelTitle->setLineWidth(0);
  labelTitle->setAlignment(Qt::AlignCenter);
  labelTitle->setText("TextLabel");
  labelDownAll = new QLabel(panel);
  labelDownAll->setObjectName("labelDownAll");
  // Lies over the right end of the title bar, x 890 to 1000, and must therefore be created after
  // the title to be visible and receive presses.
  labelDownAll->setGeometry(890, 110, 110, 30);
  labelDownAll->setStyleSheet("background-color: rgb(255, 255, 255);");
  labelDownAll->setAlignment(Qt::AlignCenter);
  labelDownAll->setText(QStringLiteral("下载全部文件"));
}

QTNetdiskDownloadSubDetailView::QTNetdiskDownloadSubDetailView(const CloudTask& task, QWidget* parent,
                                                               MainWindow* mainWindow)
    : QWidget(parent), ui(new Ui_QTNetdiskDownloadSubDetailView), mainWindow(mainWindow), task(task) {
  ui->setupUi(this);
  ui->labelTitle->setText(task.name);
  ui->label_2->installEventFilter(this);
  ui->labelDownAll->installEventFilter(this);
  setFixedSize(1000, 600);
  ui->listWidget->setStyleSheet(kListStyle);
  ui->listWidget->setSelectionMode(QAbstractItemView::ContiguousSelection);
  ui->listWidget->setMouseTracking(true);
  // Comes last, when the form the reply will fill is set up and task holds the hash the query
  // needs.
  requestSubtasks();
}

QTNetdiskDownloadSubDetailView::~QTNetdiskDownloadSubDetailView() { delete ui; }

// Null for an index outside the list. Callers here stay below the row count and use the result
// without a test.
QTNetdiskDownDetailItemView* QTNetdiskDownloadSubDetailView::row(int i) const {
  QListWidgetItem* item = ui->listWidget->item(i);
  return item != nullptr ? static_cast<QTNetdiskDownDetailItemView*>(ui->listWidget->itemWidget(item)) : nullptr;
}

void QTNetdiskDownloadSubDetailView::requestSubtasks() {
  const QString url = cloudUrl(kSubtasksPath, {"from", "pc", "uid", cloudUid(), "hash", task.hash});
  QTAppManager::getInstance()->request(url, this,
                                       SLOT(slot_networkRequestFinish(const QString&, const int, const QByteArray&)));
}

void QTNetdiskDownloadSubDetailView::slot_networkRequestFinish(const QString& url, const int code,
                                                               const QByteArray& data) {
  // Replies to other paths are dropped, so that their body is not read as a file list.
  if (!isCloudReplyTo(url, kSubtasksPath)) return;
  QJsonArray body;
  if (!readCloudList(code, data, &body)) {
    // A failed reload keeps the rows shown, and says so.
    if (isVisible()) showPopUp(mainWindow, cloudFailureText(QStringLiteral("获取文件列表失败")));
    return;
  }
  QList<CloudSubtask> files;
  parseCloudSubtaskList(body, files);
  fillSubtaskList(files);
}

void QTNetdiskDownloadSubDetailView::slot_fileDeleteFinished(const QString& url, const int code,
                                                             const QByteArray& data) {
  if (!isCloudReplyTo(url, kDeletePath)) return;
  const bool deleted = readCloudReply(code, data, true).accepted;
  showPopUp(mainWindow, deleted ? QStringLiteral("删除成功") : cloudFailureText(QStringLiteral("删除失败")));
  // Also after a failed delete: the reload refills the rows from the cloud's present list.
  requestSubtasks();
}

// Matches the number of rows first, then redraws each one. With 2 rows and 5 files three rows are
// appended; with 5 rows and 3 files the last two are removed. Row i may thus show another file
// than before, which is why updateView must set every part of a row.
void QTNetdiskDownloadSubDetailView::fillSubtaskList(const QList<CloudSubtask>& files) {
  QListWidget* list = ui->listWidget;
  const int n = files.size();
  while (list->count() < n) {
    auto* item = new QListWidgetItem(list);
    item->setSizeHint(QSize(840, 80));
    // setItemWidget moves the row under the list's viewport, so the row can't find the panel
    // through its parent and keeps the pointer given here.
    list->setItemWidget(item, new QTNetdiskDownDetailItemView(this));
  }
  if (n == 0) {
    list->clear();
  } else {
    while (list->count() > n) delete list->takeItem(list->count() - 1);
  }
  for (int i = 0; i < n; ++i) row(i)->updateView(files[i], task.hash);
}

void QTNetdiskDownloadSubDetailView::downloadAll() {
  int notReady = 0;
  int refused = 0;
  for (int i = 0; i < ui->listWidget->count(); ++i) {
    const CloudHandOver outcome = row(i)->downloadToLocal();
    // The comparison adds 1 or 0. Failures are summed up after the loop, so five rows with one not
    // ready and two refused give two pop-ups, with the numbers 1 and 2, instead of three.
    notReady += outcome == CloudHandOver::notReady;
    refused += outcome == CloudHandOver::refused;
  }
  if (notReady > 0) showPopUp(mainWindow, QStringLiteral("%1个文件云端尚未下载完成，暂不能下载到本地").arg(notReady));
  if (refused > 0) showPopUp(mainWindow, QStringLiteral("%1个文件添加本地下载失败").arg(refused));
}

// Called from the filter while a press on label_2, a child of this panel, is being delivered.
// Deleting at once would destroy both during the call, so the panel is hidden now and freed from
// the event loop.
void QTNetdiskDownloadSubDetailView::closePanel() {
  hide();
  deleteLater();
}

bool QTNetdiskDownloadSubDetailView::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress) {
    if (watched == ui->label_2) {
      closePanel();
    } else if (watched == ui->labelDownAll) {
      downloadAll();
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace nimbrel
