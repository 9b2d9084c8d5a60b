/*
 * Drives the main window: the category list on the left picks the page, and a one-second timer
 * binds the row widgets of the local pages to the records the service returns. Row widgets are
 * reused between refreshes, so the selection is remembered by record key and put back after each
 * binding. While rebindingRows_ is set, selection changes come from this code and leave the
 * remembered keys alone. Closing hides the window when a tray icon can bring it back; otherwise it
 * ends the application through forceQuit, which stops the timer before the service shuts down.
 */
#include "qt/ui/main_window.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFileDialog>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>

#include "qt/download_service.h"
#include "qt/user_info_helper.h"
#include "qt/video_player_service.h"
#include "qt/ui/add_download_dialog.h"
#include "qt/ui/completion_sound.h"
#include "qt/ui/desktop_resources.h"
#include "qt/ui/download_item_view.h"
#include "qt/ui/main_window_form.h"
#include "qt/ui/my_event.h"
#include "qt/ui/pop_up.h"
#include "qt/ui/qt_setting_view.h"
#include "qt/web/qt_app_manager.h"
#include "qt/web/qt_netdisk_download_item_view.h"

namespace nimbrel {

namespace {

struct Category {
  const char* text;
  const char* iconBase;
};

// The position in this table is the category number used throughout the class: 0 to 2 are the
// local task lists, 3 the cloud tasks and 4 the settings. Reordering the entries means changing
// each comparison with currentCategory_, and kCategoryCount must match the number of entries.
const Category kCategories[] = {
    {"正在下载", ":/image/newicon/icon_downloading"},
    {"下载完成", ":/image/newicon/icon_download_complete"},
    {"已删除", ":/image/newicon/icon_download_deleted"},
    {"云下载", ":/image/newicon/icon_downloading"},
    {"设置", ":/image/newicon/icon_setting"},
};
constexpr int kCategoryCount = 5;

const char* const kCategoryListStyle =
    "QListWidget{background:transparent; show-decoration-selected:1;}"
    "QListWidget::item{border:none;}"
    "QListWidget::item:selected:active{background:white; color:#5b7ef0;}"
    "QListWidget::item:selected:!active{background:white; color:#5b7ef0;}";

// The task list's look: a white list, items without borders on #F1F1F1, selected
// items, whether the list is active or not, on #D1EBFE with text in #5b7ef0. Given by
// palette and delegate, not by a style sheet: a style sheet on the list would style
// every widget of every row through the style sheet engine, which keeps rules and
// palettes per widget (about half the memory of a row).
const QColor kTaskListBackground(Qt::white);
const QColor kTaskItemBackground(0xF1, 0xF1, 0xF1);
const QColor kSelectedTaskBackground(0xD1, 0xEB, 0xFE);
const QColor kSelectedTaskText(0x5b, 0x7e, 0xf0);

// Paints an item of the task list: its background, by selection; nothing else (the
// row widget on the item shows the task, and no focus frame is drawn).
class TaskListDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex&) const override {
    painter->fillRect(option.rect,
                      option.state.testFlag(QStyle::State_Selected) ? kSelectedTaskBackground : kTaskItemBackground);
  }
};

void styleTaskList(QListWidget* list) {
  QPalette palette = list->palette();
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(group, QPalette::Base, kTaskListBackground);
    palette.setColor(group, QPalette::Highlight, kSelectedTaskBackground);
    palette.setColor(group, QPalette::HighlightedText, kSelectedTaskText);
  }
  list->setPalette(palette);
  // A view does not take ownership of its delegate, so the list is made the parent and frees it.
  list->setItemDelegate(new TaskListDelegate(list));
}

const char* const kVersion = "1.6.4";

// The list view of DownloadService::getDownloadList that a category shows.
int listViewOf(int category) {
  // The numbers are shifted by one: category 1 asks for list 2 and category 2 for list 3. Category
  // 0 falls through to list 1, and so does a negative category, before a page has been chosen.
  if (category == 1) return 2;
  if (category == 2) return 3;
  return 1;
}

}  // namespace

// Adds the ending to the table's icon base: row 1 gives
// ":/image/newicon/icon_download_complete.png", or "icon_download_complete_selected.png" in the
// same folder when selected. A row outside the table gives an empty path.
QString MainWindow::categoryIconPath(int row, bool selected) {
  if (row < 0 || row >= kCategoryCount) return QString();
  return QString(kCategories[row].iconBase) + (selected ? "_selected.png" : ".png");
}

MainWindow::MainWindow(DownloadService* service, QWidget* parent)
    : QMainWindow(parent), ui(new Ui_MainWindow), service_(service),
      completionSound_(new CompletionSound(this)), player_(VideoPlayerService::getInstance()) {
  initDesktopResources();
  ui->setupUi(this);
  setWindowFlags(Qt::Window | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  // Fixes whatever size the window has after setupUi, so it must stay below that call.
  setFixedSize(size());
  setWindowTitle(QStringLiteral("Nimbrel下载") + kVersion);

  trayIcon = new QSystemTrayIcon(this);
  trayIcon->setIcon(QIcon(":/image/logo_launcher.png"));
  trayIcon->setToolTip(QStringLiteral("Nimbrel下载"));
  trayMenu = new QMenu(this);
  QAction* openAction = trayMenu->addAction(QStringLiteral("打开"));
  QAction* quitAction = trayMenu->addAction(QStringLiteral("退出"));
  connect(openAction, &QAction::triggered, this, &MainWindow::showWindow);
  connect(quitAction, &QAction::triggered, this, &MainWindow::forceQuit);
  trayIcon->setContextMenu(trayMenu);
  connect(trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::on_activatedSysTrayIcon);
  trayIcon->setVisible(true);

  QListWidget* left = ui->listWidgetLeft;
  left->setSelectionMode(QAbstractItemView::SingleSelection);
  left->setIconSize(QSize(17, 17));
  QFont categoryFont("PingFang SC");
  categoryFont.setPointSize(13);
  for (int row = 0; row < kCategoryCount; ++row) {
    auto* item = new QListWidgetItem(QIcon(categoryIconPath(row, false)), QString::fromUtf8(kCategories[row].text));
    item->setForeground(Qt::white);
    item->setFont(categoryFont);
    item->setSizeHint(QSize(159, 42));
    left->addItem(item);
  }
  left->setStyleSheet(kCategoryListStyle);
  left->setFrameShape(QFrame::NoFrame);
  // This only marks the item as selected and does not make it the current one. The first page is
  // loaded when showEvent sets the current row.
  left->item(0)->setSelected(true);
  left->setFocusPolicy(Qt::StrongFocus);
  // A child widget does not fill its background by default; without this the Window colour set
  // below would not be painted.
  ui->viewLeft->setAutoFillBackground(true);
  QPalette panel = ui->viewLeft->palette();
  panel.setColor(QPalette::Window, QColor(91, 126, 240));
  ui->viewLeft->setPalette(panel);

  QListWidget* list = ui->listWidget;
  styleTaskList(list);
  list->setSelectionMode(QAbstractItemView::ContiguousSelection);
  list->setMouseTracking(true);
  // The three buttons start disabled because nothing is selected yet;
  // on_listWidget_itemSelectionChanged enables them.
  ui->btnStartAll->setEnabled(false);
  ui->btnStopAll->setEnabled(false);
  ui->btnDeleteAll->setEnabled(false);

  // The settings page takes the place of the tool bar and the task list.
  settingView = new QTSettingView(service_, player_, this);
  settingView->setGeometry(160, 0, 850, 600);
  settingView->hide();

  service_->setDownloadCompleteCallback(this, &MainWindow::onDownloadFinished);
  QTAppManager::getInstance()->setUpdateCallback(&MainWindow::onUpdateInfo, this);

  // Text already on the clipboard is looked at once the event loop runs: its dialog
  // must not open inside the constructor.
  connect(QApplication::clipboard(), &QClipboard::dataChanged, this, &MainWindow::processClipboardChange);
  // With the window as context object, the call is dropped if the window is destroyed before the
  // event loop gets to it.
  QTimer::singleShot(0, this, [this] {
    const QString text = QApplication::clipboard()->text(QClipboard::Clipboard);
    if (!text.isEmpty()) detectLinkInText(text);
  });

  ui->labelUserName->installEventFilter(this);
  ui->imgUser->installEventFilter(this);
  installEventFilter(this);
  initUserArea();

  listTimer_ = new QTimer(this);
  connect(listTimer_, &QTimer::timeout, this, &MainWindow::slot_updateListView);
  listTimer_->start(1000);
}

// Both callbacks were registered with this window's raw pointer, so they are cleared before
// anything is torn down. The rows must go before ui is deleted, because removeAllRows reaches the
// list through it.
MainWindow::~MainWindow() {
  QTAppManager* client = QTAppManager::getInstance();
  client->setUpdateCallback(nullptr, nullptr);
  service_->setDownloadCompleteCallback(nullptr, nullptr);
  releaseUserArea();
  removeAllRows();
  delete ui;
}

void MainWindow::handleMessage(const QString&) {
  showNormal();
  qInfo("Another start of the application showed this window (visible: %s)", isVisible() ? "yes" : "no");
}

// A negative trayAvailableOverride_ asks the system whether there is a tray; 1 stands for an
// available tray and any other non-negative value for none. In each case the icon itself must also
// be visible.
bool MainWindow::closesToTray() const {
  if (trayAvailableOverride_ >= 0) return trayAvailableOverride_ == 1 && trayIcon->isVisible();
  return trayIcon->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void MainWindow::on_listWidgetLeft_currentItemChanged(QListWidgetItem* current, QListWidgetItem* previous) {
  QListWidget* left = ui->listWidgetLeft;
  // The old item's icon is reset before the early return, so it also loses its selected look when
  // there is no new current item.
  if (previous != nullptr) previous->setIcon(QIcon(categoryIconPath(left->row(previous), false)));
  if (current == nullptr || left->row(current) == currentCategory_) return;
  currentCategory_ = left->row(current);
  // A selection belongs to its page.
  selectedKeys_.clear();
  currentKey_.clear();
  current->setIcon(QIcon(categoryIconPath(currentCategory_, true)));
  if (currentCategory_ <= 2) {
    settingView->hide();
    ui->listWidget->show();
    // The rows must be gone before the refresh: it casts each row widget to DownloadItemView
    // without a check, and the cloud page fills the same list with widgets of another type.
    removeAllRows();
    slot_updateListView();
  } else if (currentCategory_ == 3) {
    settingView->hide();
    ui->listWidget->show();
    removeAllRows();
    // The periodic refresh returns early on this page and would not hide a picture left over from
    // an empty local list.
    ui->imgEmpty->hide();
    requestCloudTasks();
  } else {
    ui->listWidget->hide();
    ui->imgEmpty->hide();
    settingView->show();
    settingView->raise();
  }
  updateToolButtons();
}

// Decides only which buttons are visible, by category: starting and stopping on page 0, deleting
// on pages 0 to 3. Whether they are enabled depends on the selection and is set in
// on_listWidget_itemSelectionChanged.
void MainWindow::updateToolButtons() {
  const bool local = currentCategory_ == 0;
  const bool deletable = currentCategory_ >= 0 && currentCategory_ <= 3;
  ui->btnStartAll->setVisible(local);
  ui->btnStopAll->setVisible(local);
  ui->btnDeleteAll->setVisible(deletable);
}

void MainWindow::removeAllRows() { removeRowsFrom(0); }

void MainWindow::removeRowsFrom(int first) {
  QListWidget* list = ui->listWidget;
  const int count = list->count();
  if (first >= count) return;
  // Removing selected rows changes the selection, which must not overwrite the remembered keys.
  // The earlier value is put back instead of false, so that a call made during a caller's own
  // rebinding does not end it too soon.
  const bool rebinding = rebindingRows_;
  rebindingRows_ = true;
  for (int i = first; i < count; ++i) delete list->itemWidget(list->item(i));
  // One removal of the whole block: the view updates its index of row widgets once,
  // not once per row (which made freeing n rows cost n * n).
  list->model()->removeRows(first, count - first);
  rebindingRows_ = rebinding;
}

// Gives the identity of what a row shows, which stays the same when the record moves to another
// row. Local rows use the record's url; cloud rows use the hash behind "cloud:", which keeps the
// two kinds apart. A row without a record gives an empty string, which the selection code skips.
QString MainWindow::rowKey(int row) const {
  QWidget* widget = ui->listWidget->itemWidget(ui->listWidget->item(row));
  if (auto* local = qobject_cast<DownloadItemView*>(widget)) {
    return local->task() != nullptr ? QString::fromStdString(local->task()->url) : QString();
  }
  if (auto* cloud = qobject_cast<QTNetdiskDownloadItemVIew*>(widget)) return "cloud:" + cloud->cloudTask()->hash;
  return QString();
}

void MainWindow::rememberSelection() {
  QListWidget* list = ui->listWidget;
  selectedKeys_.clear();
  for (int i = 0; i < list->count(); ++i) {
    if (list->item(i)->isSelected()) selectedKeys_.insert(rowKey(i));
  }
  // Selected rows without a record have put the empty key into the set; it stands for no record.
  selectedKeys_.remove(QString());
  currentKey_ = list->currentRow() >= 0 ? rowKey(list->currentRow()) : QString();
}

// Selects the rows that now show the remembered records. If the selected record was in row 1 and a
// new one has come in above it, its key is found in row 2 and that row is selected instead.
void MainWindow::restoreSelection() {
  QListWidget* list = ui->listWidget;
  QItemSelection selection;
  QSet<QString> shown;
  int currentRow = -1;
  for (int i = 0; i < list->count(); ++i) {
    const QString key = rowKey(i);
    if (key.isEmpty()) continue;
    if (selectedKeys_.contains(key)) {
      const QModelIndex index = list->model()->index(i, 0);
      selection.select(index, index);
      shown.insert(key);
    }
    if (key == currentKey_) currentRow = i;
  }
  // Keys that are no longer in the list are forgotten, so a record that comes back later does not
  // return selected.
  selectedKeys_ = shown;
  const bool rebinding = rebindingRows_;
  rebindingRows_ = true;
  QItemSelectionModel* model = list->selectionModel();
  if (currentRow >= 0 && currentRow != list->currentRow()) {
    // NoUpdate moves the current row without touching the selection, which is set as a whole
    // below.
    model->setCurrentIndex(list->model()->index(currentRow, 0), QItemSelectionModel::NoUpdate);
  }
  // An unchanged selection is left alone, so the refresh each second causes no needless selection
  // signals.
  if (model->selection() != selection) model->select(selection, QItemSelectionModel::ClearAndSelect);
  rebindingRows_ = rebinding;
  // Called directly because the selection may not have changed, and then no signal would update
  // the buttons. During slot_updateListView the flag is still set here, so the keys are not
  // gathered again.
  on_listWidget_itemSelectionChanged();
}

void MainWindow::matchRowCount(int n, const std::function<QWidget*()>& makeRow) {
  // Painting stays off when this returns, so that new rows are not drawn before they have a
  // record. slot_updateListView turns it on again once the rows are bound; another caller must do
  // the same.
  if (ui->listWidget->count() != n) ui->listWidget->setUpdatesEnabled(false);
  ui->listWidget->matchRowCount(n, QSize(840, 80), makeRow);
}

void MainWindow::slot_updateListView() {
  // These two calls come before the category check so that they also run while the cloud or
  // settings page is shown.
  runPendingCloudRefresh();
  tellOfUnsavedTaskList();
  if (currentCategory_ > 2) return;
  // The list is fetched anew each time because it holds plain pointers to the service's records,
  // and a record is freed when it is deleted for good.
  taskList.clear();
  service_->getDownloadList(taskList, listViewOf(currentCategory_));

  QListWidget* list = ui->listWidget;
  const int n = static_cast<int>(taskList.size());
  rebindingRows_ = true;
  matchRowCount(n, [this] { return new DownloadItemView(this); });
  for (int i = 0; i < n; ++i) {
    static_cast<DownloadItemView*>(list->itemWidget(list->item(i)))->updateView(taskList[static_cast<size_t>(i)]);
  }
  restoreSelection();
  // Cleared only after restoreSelection; earlier, the selection changes made by this refresh would
  // be remembered as the user's.
  rebindingRows_ = false;
  if (!list->updatesEnabled()) list->setUpdatesEnabled(true);
  ui->imgEmpty->setVisible(n == 0);
}

// Runs on selection changes and is also called by restoreSelection. The buttons are updated in
// both cases, the remembered keys only outside a rebinding.
void MainWindow::on_listWidget_itemSelectionChanged() {
  if (!rebindingRows_) rememberSelection();
  const bool any = !ui->listWidget->selectedItems().isEmpty();
  ui->btnStartAll->setEnabled(any);
  ui->btnStopAll->setEnabled(any);
  ui->btnDeleteAll->setEnabled(any);
}

// Collects the records behind the selected rows in list order. Cloud rows fail the cast and are
// skipped, so the result is empty on the cloud page. The pointers are good only while the records
// exist; code that opens a dialog first must copy the urls, as on_btnDeleteAll_clicked does.
std::vector<DownloadModel*> MainWindow::selectedTasks() {
  std::vector<DownloadModel*> tasks;
  QListWidget* list = ui->listWidget;
  for (int i = 0; i < list->count(); ++i) {
    QListWidgetItem* item = list->item(i);
    if (!item->isSelected()) continue;
    auto* row = qobject_cast<DownloadItemView*>(list->itemWidget(item));
    if (row != nullptr && row->task() != nullptr) tasks.push_back(row->task());
  }
  return tasks;
}

void MainWindow::on_btnStartAll_clicked() {
  for (DownloadModel* task : selectedTasks()) service_->resumeDownload(task->url);
}

void MainWindow::on_btnStopAll_clicked() {
  for (DownloadModel* task : selectedTasks()) service_->pauseDownload(task->url);
}

bool MainWindow::confirm(const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Ok | QMessageBox::Cancel, this);
  box.button(QMessageBox::Ok)->setText(QStringLiteral("删除"));
  box.button(QMessageBox::Cancel)->setText(QStringLiteral("取消"));
  // Pressing Enter at once chooses cancel, so deleting takes a deliberate choice. Closing the box
  // also counts as cancel.
  box.setDefaultButton(QMessageBox::Cancel);
  return box.exec() == QMessageBox::Ok;
}

void MainWindow::on_btnDeleteAll_clicked() {
  // The keys are taken before asking: the list refresh keeps running under the modal
  // box and may bind the selected rows to other records, or free them.
  std::vector<std::string> urls;
  for (DownloadModel* task : selectedTasks()) urls.push_back(task->url);
  if (currentCategory_ == 2) {
    if (!confirm(QStringLiteral("彻底删除任务提示"),
                 QStringLiteral("是否彻底删除该任务? 由于Windows系统版本兼容性，需手动去文件夹删除文件！"))) {
      return;
    }
    for (const std::string& url : urls) service_->deleteDownload(url);
    // Deleting freed the records the rows point at.
    slot_updateListView();
  } else if (currentCategory_ == 3) {
    // Taken before asking: a list reply under the modal box may redraw the rows.
    const QStringList hashes = selectedCloudHashes();
    if (confirm(QStringLiteral("删除云下载提示"), QStringLiteral("是否删除选中的云下载任务?"))) {
      deleteCloudTasks(hashes);
    }
  } else if (currentCategory_ <= 1) {
    if (!confirm(QStringLiteral("删除任务提示"),
                 QStringLiteral("是否删除该任务? 删除任务会放在回收站中，如需清理文件，请前往回收站删除。"))) {
      return;
    }
    // There is no refresh here; the rows catch up at the next timer tick, within about a second.
    for (const std::string& url : urls) service_->recycleDownload(url);
  }
}

void MainWindow::on_btnAddDownLink_clicked() {
  auto* dialog = new AddDownloadDialog(this);
  dialog->exec();
  delete dialog;
}

void MainWindow::on_btnOpenTorrent_clicked() {
  QFileDialog dialog(this, QStringLiteral("选择种子文件"), QString::fromStdString(service_->getBasePath()),
                     "Torrents(*.torrent)");
  dialog.setFileMode(QFileDialog::ExistingFiles);
  dialog.setViewMode(QFileDialog::Detail);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  const QString path = dialog.selectedFiles().first();
  dialog.close();
  // Without an installed backend the chosen file is ignored.
  if (DownloadRowBackend* backend = DownloadItemView::backend()) backend->showTorrentFileList(this, path);
}

void MainWindow::on_activatedSysTrayIcon(QSystemTrayIcon::ActivationReason reason) {
  if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger) showNormal();
}

void MainWindow::showWindow() { showNormal(); }

// The order matters. The timer stops first, so no refresh asks the service for its list after
// shutdown. quitting_ is set before closeAllWindows because that call sends this window a close
// event, which would otherwise be ignored and turned into hiding in the tray.
void MainWindow::forceQuit() {
  listTimer_->stop();
  service_->shutdown();
  VideoPlayerService::getInstance()->stop();
  quitting_ = true;
  QApplication::closeAllWindows();
  QCoreApplication::quit();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Set by forceQuit: the application is already ending, so the tray is not considered.
  if (quitting_) {
    event->accept();
    return;
  }
  if (closesToTray()) {
    event->ignore();
    hide();
    return;
  }
  // Without a tray a hidden window could not be brought back, and "退出" lives in the
  // tray's menu: closing is the way out.
  event->accept();
  forceQuit();
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  isShown_ = true;
  // Each show (start, back from the tray, restored) refreshes the signed-in user and
  // asks whether a newer version exists.
  QTUserInfoHelper::getInstance()->requestUserInfo();
  QTAppManager::getInstance()->checkUpdate();
  tellOfDamagedDatabases();
  // True only until a page has been chosen. Setting the current row leads to
  // on_listWidgetLeft_currentItemChanged, which loads page 0; later shows keep the page the user
  // left.
  if (currentCategory_ < 0) {
    ui->listWidgetLeft->setFocus();
    ui->listWidgetLeft->setCurrentRow(0);
  }
}

// Gathers one paragraph for each damaged database the service reports, with the number of rescued
// entries and the path of the kept file, and shows them together in one box. With nothing to
// report no box opens.
void MainWindow::tellOfDamagedDatabases() {
  QStringList told;
  for (const DamagedDatabase& kept : service_->takeKeptDamagedDatabases()) {
    const QString what = kept.taskList ? QStringLiteral("任务列表数据库已损坏，已从中恢复 %1 个任务。")
                                       : QStringLiteral("下载进度数据库已损坏，已从中恢复 %1 个下载的进度。");
    told << what.arg(kept.rescued) +
                QStringLiteral("\n损坏的文件保留为：%1").arg(QString::fromStdString(kept.keptPath));
  }
  if (told.isEmpty()) return;
  // The box is shown without exec, so showEvent can return and the window stays usable. Nobody
  // waits for the result, so the box frees itself when closed.
  auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("数据库已损坏"), told.join(QStringLiteral("\n\n")),
                              QMessageBox::Ok, this);
  box->setObjectName("damagedDatabaseMessage");
  box->button(QMessageBox::Ok)->setText(QStringLiteral("知道了"));
  box->setTextInteractionFlags(Qt::TextSelectableByMouse);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->show();
}

// Runs at each timer tick and keeps one message in step with the state of saving. It warns once
// failedTries reaches kFailedTriesBeforeTelling, and changes an existing message to say that the
// list is saved when the count is back at 0. In between, for instance after a first failure below
// the limit, it changes nothing.
void MainWindow::tellOfUnsavedTaskList() {
  const TaskListWriter::State state = service_->taskListSaveState();
  QString text;
  if (state.failedTries >= TaskListWriter::kFailedTriesBeforeTelling) {
    text = QStringLiteral("任务列表无法保存到 %1：%2\n%3 项改动暂存在内存中，文件可以写入后会自动保存；在此之前退出程序，这些改动将会丢失。")
               .arg(QString::fromStdString(service_->getDbPath()), QString::fromStdString(state.reason))
               .arg(state.unsaved);
  } else if (unsavedTaskListMessage_ && state.failedTries == 0) {
    text = QStringLiteral("任务列表已保存。");
  } else {
    return;
  }
  if (!unsavedTaskListMessage_) {
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("任务列表未保存"), text, QMessageBox::Ok, this);
    box->setObjectName("unsavedTaskListMessage");
    box->button(QMessageBox::Ok)->setText(QStringLiteral("知道了"));
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->show();
    unsavedTaskListMessage_ = box;
  }
  // A box created just above already has this text and icon, and an unchanged state needs no
  // redraw each second.
  if (unsavedTaskListMessage_->text() == text) return;
  unsavedTaskListMessage_->setIcon(state.failedTries == 0 ? QMessageBox::Information : QMessageBox::Warning);
  unsavedTaskListMessage_->setText(text);
}

// Hiding only records the state. The list timer keeps running, so the rows stay up to date while
// the window waits in the tray.
void MainWindow::hideEvent(QHideEvent* event) {
  QMainWindow::hideEvent(event);
  isShown_ = false;
}

}  // namespace nimbrel
