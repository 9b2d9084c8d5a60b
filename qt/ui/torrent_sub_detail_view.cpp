#include "qt/ui/torrent_sub_detail_view.h"

#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "qt/download_service.h"
#include "qt/ui/download_item_view.h"
#include "qt/ui/main_window.h"
#include "qt/ui/row_list_widget.h"
#include "qt/ui/torrent_info_dialog.h"
#include "ui_torrent_sub_detail_view.h"

namespace nimbrel {

QTTorrentSubDetailView::QTTorrentSubDetailView(QWidget* parent, MainWindow* mainWindow, DownloadModel* task)
    : QWidget(parent), ui(new Ui_QTTorrentSubDetailView), task(task), mainWindow(mainWindow), taskUrl(task->url) {
  ui->setupUi(this);
  // The translucent grey of the form's style sheet is painted by the view itself.
  setAttribute(Qt::WA_StyledBackground, true);
  // That style sheet greys every widget inside the view; the rows, which carry no
  // style sheet of their own, lie on the list's item colours as they do in the main
  // window.
  ui->listWidget->setStyleSheet(ui->listWidget->styleSheet() +
                                "nimbrel--DownloadItemView QWidget{background-color: transparent;}");
  ui->labelTitle->setText(QString::fromStdString(task->name));
  ui->labelSelectFiles->installEventFilter(this);
  ui->label_2->installEventFilter(this);
  installEventFilter(this);
  setFixedSize(1000, 600);
  // A torrent may have tens of thousands of files: only the rows that come into view
  // get a row widget, bound to their file as they come.
  ui->listWidget->setRowSource([this] { return new DownloadItemView(this->mainWindow); },
                               [this](int row, QWidget* widget) { bindRow(row, widget); });
  slot_updateListView();
  refreshTimer = new QTimer(this);
  connect(refreshTimer, &QTimer::timeout, this, &QTTorrentSubDetailView::slot_updateListView);
  refreshTimer->start(1000);
}

QTTorrentSubDetailView::~QTTorrentSubDetailView() {
  delete ui;
  if (refreshTimer != nullptr) {
    refreshTimer->stop();
    delete refreshTimer;
  }
}

void QTTorrentSubDetailView::slot_updateListView() {
  DownloadService* service = mainWindow->service();
  RowListWidget* list = ui->listWidget;
  // A record deleted for good is freed soon after: the view lets go of it at once.
  if (task != nullptr && service->findDownload(taskUrl) != task) task = nullptr;
  shown.clear();
  if (task != nullptr) {
    std::shared_lock<std::shared_mutex> lock(task->subItemsLock);
    for (DownloadModel* sub : task->subItems) {
      if (sub->isSelected) shown.push_back(sub);
    }
  }
  service->subItemsShown(taskUrl);

  const int n = static_cast<int>(shown.size());
  list->matchRowCount(n, QSize(840, 80), nullptr);
  // Rows new to the view are bound as they are placed, the others here.
  list->placeRows();
  list->bindShownRows();
  int complete = 0;
  for (DownloadModel* sub : shown) complete += sub->downStatus == DOWN_STATUS_COMPLETED;
  if (n != shownFiles || complete != shownComplete) {
    shownFiles = n;
    shownComplete = complete;
    qInfo("Sub-task view of \"%s\": %d files, %d complete", taskUrl.c_str(), n, complete);
  }
  if (task == nullptr && refreshTimer != nullptr) closeView();
}

void QTTorrentSubDetailView::bindRow(int row, QWidget* widget) {
  // Rows scroll into view between refreshes, when the task may be gone.
  if (task == nullptr || mainWindow->service()->findDownload(taskUrl) != task) return;
  if (static_cast<size_t>(row) < shown.size()) {
    static_cast<DownloadItemView*>(widget)->updateView(shown[static_cast<size_t>(row)]);
  }
}

bool QTTorrentSubDetailView::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress) {
    if (watched == ui->labelSelectFiles) {
      openFileSelection();
      return true;
    }
    if (watched == ui->label_2) closeView();
  }
  return QWidget::eventFilter(watched, event);
}

void QTTorrentSubDetailView::openFileSelection() {
  if (task == nullptr) return;
  // On the heap and guarded: whatever frees the main window (and this view) during
  // the modal run frees the dialog once.
  const QPointer<QTTorrentSubDetailView> self(this);
  QPointer<QTTorrentInfoDialog> dialog = new QTTorrentInfoDialog(mainWindow, mainWindow->service());
  dialog->fillFileList(QString::fromStdString(taskUrl));
  dialog->exec();
  delete dialog.data();
  // The new selection shows at once rather than at the next tick.
  if (self && refreshTimer != nullptr) slot_updateListView();
}

void QTTorrentSubDetailView::closeView() {
  hide();
  if (refreshTimer != nullptr) {
    refreshTimer->stop();
    delete refreshTimer;
    refreshTimer = nullptr;
  }
  deleteLater();
}

}  // namespace nimbrel
