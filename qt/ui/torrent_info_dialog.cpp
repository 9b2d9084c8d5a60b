/*
 * Shows the files of a torrent, lets the user tick them singly or by category, and hands the
 * ticked indexes to the download service. The selected flag of each file entry is the one source
 * of truth: labels, row widgets and the final request are all derived from it. Row widgets are
 * made lazily around the visible part of the list, so code that changes a flag must also refresh
 * the row if it exists. Rows point into the parsed file list, which therefore has to stay in place
 * while they are in use.
 */
#include "qt/ui/torrent_info_dialog.h"

#include <QFileInfo>
#include <QLabel>
#include <QScrollBar>
#include <algorithm>

#include "qt/display_texts.h"
#include "qt/download_service.h"
#include "qt/link_naming.h"
#include "qt/ui/desktop_resources.h"
#include "qt/ui/torrent_info_item_view.h"
#include "ui_torrent_info_dialog.h"

namespace nimbrel {

namespace {

QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

// Negative sizes become 0; cast directly, -1 would turn into an enormous unsigned number.
QString sizeText(int64_t bytes) { return fromUtf8(formatSize(bytes > 0 ? static_cast<uint64_t>(bytes) : 0)); }

// The header's name label leaves room for the picture and the total size.
constexpr int kNameWidth = 340;

}  // namespace

QString QTTorrentInfoDialog::categoryText(int category) {
  switch (category) {
    case kCategoryVideo:
      return QStringLiteral("视频");
    case kCategoryPicture:
      return QStringLiteral("图片");
    case kCategoryMusic:
      return QStringLiteral("音乐");
    case kCategoryDocument:
      return QStringLiteral("文档");
    case kCategoryArchive:
      return QStringLiteral("压缩");
    case kCategoryTorrent:
      return QStringLiteral("种子");
    default:
      return QStringLiteral("其他");
  }
}

QTTorrentInfoDialog::QTTorrentInfoDialog(QWidget* parent, DownloadService* service)
    : QDialog(parent), ui(new Ui_QTTorrentInfoDialog), service_(service) {
  initDesktopResources();
  ui->setupUi(this);
  setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint);
  setWindowTitle(QStringLiteral("种子详情"));
  // Comes after setupUi, which gives the dialog the size being frozen here.
  setFixedSize(size());
  // The list scrolls itself; its frame only just holds it, and the rows follow the
  // list's width.
  ui->scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  ui->scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  ui->listWidget->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

// The rows, freed after the file list with the dialog's children, never read their
// entry on the way out.
QTTorrentInfoDialog::~QTTorrentInfoDialog() { delete ui; }

// Looks up without creating: null when i is out of range or the row has no widget yet. The cast
// holds because row() is the place that sets item widgets, and it sets this type.
QTTorrentInfoItemView* QTTorrentInfoDialog::existingRow(int i) const {
  QListWidgetItem* item = ui->listWidget->item(i);
  return item ? static_cast<QTTorrentInfoItemView*>(ui->listWidget->itemWidget(item)) : nullptr;
}

// Returns the row's widget, making it on first use. List row i and file i are the same position,
// which holds because fillFileList adds one item per file in order.
QTTorrentInfoItemView* QTTorrentInfoDialog::row(int i) {
  QListWidgetItem* item = ui->listWidget->item(i);
  if (item == nullptr || !fileList || static_cast<size_t>(i) >= fileList->files.size()) return nullptr;
  if (QTTorrentInfoItemView* made = existingRow(i)) return made;
  auto* made = new QTTorrentInfoItemView(this);
  made->setFileEntry(fileList->files[static_cast<size_t>(i)].get());
  ui->listWidget->setItemWidget(item, made);
  rowWidgets += 1;
  return made;
}

// Makes the rows in view plus one page above and two pages' reach below. With a height of 400,
// page is 400 / 40 + 1 = 11; if row 30 is on top, rows 19 to 52 are made, cut to the list's ends.
// Rows already made are left as they are, and none is freed on scrolling away.
void QTTorrentInfoDialog::makeRowsInView() {
  QListWidget* list = ui->listWidget;
  if (list->count() == 0) return;
  // Must equal the height in the size hint given in fillFileList, or the page count is off.
  const int rowHeight = 40;
  // The list's own height: its viewport is sized only once the dialog is shown.
  const int page = std::max(list->height(), list->viewport()->height()) / rowHeight + 1;
  const QModelIndex top = list->indexAt(QPoint(1, 1));
  // When no item lies at the top corner, the scroll bar's value stands in, which is a row number
  // under per-item scrolling.
  const int first = top.isValid() ? top.row() : list->verticalScrollBar()->value();
  const int from = std::max(0, first - page);
  const int to = std::min(list->count() - 1, first + 2 * page);
  for (int i = from; i <= to; ++i) row(i);
}

// Call once per dialog: items are appended, the scroll bar is connected again, and a new file list
// would replace the entries existing rows point to.
void QTTorrentInfoDialog::fillFileList(const QString& path) {
  torrentPath = path.toUtf8().toStdString();
  fileList = parseTorrentFiles(torrentPath);
  if (fileList->error != TorrentFileListError::none) {
    showError(*fileList, path);
    return;
  }
  if (fileList->files.empty()) return;
  // Also the name later given to the download task; a single-file torrent goes by its file's name.
  torrentName = fileList->isMulti ? fileList->name : fileList->files.front()->name;
  const QString name = fromUtf8(torrentName);
  // Cutting in the middle keeps the start of the name and its extension visible. The tooltip has
  // the full name, and is empty when nothing was cut.
  const QString shownName = ui->labelName->fontMetrics().elidedText(name, Qt::ElideMiddle, kNameWidth);
  ui->labelName->setText(shownName);
  ui->labelName->setToolTip(shownName == name ? QString() : name);
  ui->labelTotalFileSize->setText(sizeText(fileList->totalLength));

  QListWidget* list = ui->listWidget;
  list->setSelectionMode(QAbstractItemView::NoSelection);
  list->setUniformItemSizes(true);
  std::vector<int> selected = service_->getSelectedIndexes(torrentPath);
  // binary_search below needs sorted input. Matching is by the entry's own index, not by its row.
  std::sort(selected.begin(), selected.end());
  bool anyTicked = false;
  for (const auto& entry : fileList->files) {
    auto* item = new QListWidgetItem(list);
    item->setSizeHint(QSize(495, 40));
    entry->selected = std::binary_search(selected.begin(), selected.end(), entry->index);
    anyTicked = anyTicked || entry->selected;
  }
  // Runs after all flags are set, since a new row is given its entry as it is made.
  makeRowsInView();
  connect(list->verticalScrollBar(), &QScrollBar::valueChanged, this, &QTTorrentInfoDialog::makeRowsInView);
  // The range changes when the view gets its real size, which can bring rows into view without any
  // scrolling.
  connect(list->verticalScrollBar(), &QScrollBar::rangeChanged, this, &QTTorrentInfoDialog::makeRowsInView);
  if (anyTicked) updateSelectedLabel();
}

void QTTorrentInfoDialog::showError(const TorrentFileList& list, const QString& path) {
  QString reason;
  switch (list.error) {
    case TorrentFileListError::unreadable:
      reason = QStringLiteral("无法打开种子文件");
      break;
    case TorrentFileListError::malformed:
      reason = QStringLiteral("不是有效的种子文件");
      break;
    default:
      reason = QStringLiteral("种子文件内容有误，无法下载");
      break;
  }
  ui->labelName->setText(reason);
  // Takes the exact place of the list, which is hidden further down.
  labelError = new QLabel(ui->scrollAreaWidgetContents);
  labelError->setObjectName("labelError");
  labelError->setGeometry(ui->listWidget->geometry());
  labelError->setAlignment(Qt::AlignCenter);
  labelError->setWordWrap(true);
  labelError->setTextInteractionFlags(Qt::TextSelectableByMouse);
  labelError->setStyleSheet("background:white; color:#484848; padding:20px;");
  // The path of an existing task: its .torrent went away or changed since it was added.
  const QString outcome = service_->findDownload(torrentPath) != nullptr ? QStringLiteral("任务的下载文件未改变。")
                                                                         : QStringLiteral("未创建下载任务。");
  labelError->setText(reason + QStringLiteral("：") + QFileInfo(path).fileName() + "\n\n" +
                      fromUtf8(list.errorDetail) + "\n\n" + outcome);
  ui->listWidget->hide();
  // The casts give the braced list one element type, without which the loop would not compile.
  // With these disabled, nothing can be ticked or downloaded from a file that failed to parse.
  for (QWidget* widget : {static_cast<QWidget*>(ui->btnDownload), static_cast<QWidget*>(ui->checkBoxSelectAll),
                          static_cast<QWidget*>(ui->checkBoxSelectVideo), static_cast<QWidget*>(ui->checkBoxSelectMusic),
                          static_cast<QWidget*>(ui->checkBoxSelectPicture),
                          static_cast<QWidget*>(ui->checkBoxSelectOthers)}) {
    widget->setEnabled(false);
  }
}

// Recounts from the flags each time instead of keeping a running total, so it cannot drift from
// them. Two ticked files of 1000 and 500 bytes give a count of 2 and the text for 1500.
void QTTorrentInfoDialog::updateSelectedLabel() {
  if (!fileList) return;
  int count = 0;
  int64_t bytes = 0;
  for (const auto& entry : fileList->files) {
    if (!entry->selected) continue;
    count += 1;
    bytes += entry->length;
  }
  ui->labelSelectStatus->setText(QStringLiteral("已选:%1 %2").arg(count).arg(sizeText(bytes)));
}

// Sets the flag of files in categories, or with others true, of files outside them; the rest keep
// their ticks. An empty list with others true therefore reaches every file.
void QTTorrentInfoDialog::selectCategory(const std::vector<int>& categories, bool others, bool checked) {
  if (!fileList) return;
  for (size_t i = 0; i < fileList->files.size(); ++i) {
    TorrentFileEntry* entry = fileList->files[i].get();
    // Classifies a copy, so the entry's name stays untouched whatever the call does with its
    // argument.
    std::string copy = entry->name;
    const int category = getFileCategory(copy);
    const bool listed = std::find(categories.begin(), categories.end(), category) != categories.end();
    // Skips when the two agree: a video with {video} and others false has listed true and is
    // changed, while with others true it is passed over.
    if (listed == others) continue;
    entry->selected = checked;
    // A row made later reads the flag then.
    if (QTTorrentInfoItemView* shown = existingRow(static_cast<int>(i))) shown->setFileEntry(entry);
  }
  updateSelectedLabel();
}

void QTTorrentInfoDialog::on_checkBoxSelectVideo_clicked(bool checked) {
  selectCategory({kCategoryVideo}, false, checked);
}

void QTTorrentInfoDialog::on_checkBoxSelectMusic_clicked(bool checked) {
  selectCategory({kCategoryMusic}, false, checked);
}

void QTTorrentInfoDialog::on_checkBoxSelectPicture_clicked(bool checked) {
  selectCategory({kCategoryPicture}, false, checked);
}

// Everything that is not video, picture or music, so documents, archives and torrents are
// included.
void QTTorrentInfoDialog::on_checkBoxSelectOthers_clicked(bool checked) {
  selectCategory({kCategoryVideo, kCategoryPicture, kCategoryMusic}, true, checked);
}

void QTTorrentInfoDialog::on_checkBoxSelectAll_clicked(bool checked) {
  if (!checked) {
    for (QCheckBox* box : {ui->checkBoxSelectVideo, ui->checkBoxSelectMusic, ui->checkBoxSelectPicture,
                           ui->checkBoxSelectOthers}) {
      // setChecked does not emit clicked, so the category slots do not run; the call below clears
      // the flags in one pass. Ticking "all" leaves the category boxes as they were.
      box->setChecked(false);
    }
  }
  selectCategory({}, true, checked);
}

void QTTorrentInfoDialog::on_btnDownload_clicked() {
  if (!fileList || fileList->error != TorrentFileListError::none) return;
  std::vector<int> indexes;
  for (const auto& entry : fileList->files) {
    if (entry->selected) indexes.push_back(entry->index);
  }
  // With nothing ticked the dialog stays open and no task is requested.
  if (indexes.empty()) return;
  service_->addTorrentDownload(torrentPath, torrentName, indexes, fileList->isMulti);
  accept();
}

}  // namespace nimbrel
