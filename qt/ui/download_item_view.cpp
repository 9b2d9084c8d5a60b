#include "qt/ui/download_item_view.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "qt/display_texts.h"
#include "qt/ui/desktop_resources.h"
#include "qt/ui/desktop_utilities.h"
#include "qt/ui/my_event.h"
#include "ui_download_item_view.h"

namespace nimbrel {

namespace {

DownloadRowBackend* g_backend = nullptr;

constexpr int kStopped = 0;
constexpr int kRunning = 1;
constexpr int kCompleted = 2;
constexpr int kFailed = 3;
constexpr int kWaiting = 4;

const char* const kStartIcon = ":/image/menu/icon_menu_start.png";
const char* const kStopIcon = ":/image/menu/icon_menu_stop.png";
const QColor kProgressColour(0x5b, 0x7e, 0xf0);
const char* const kToolTipStyle =
    "QToolTip{border:1px solid rgb(118, 118, 118); background-color: #ffffff; color:#484848; font-size:12px;}";

QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

QString sizeText(int64_t bytes) { return fromUtf8(formatSize(bytes > 0 ? static_cast<uint64_t>(bytes) : 0)); }

}  // namespace

float downloadPercent(int64_t downSize, int64_t fileSize) {
  if (fileSize <= 0) return 0.0f;
  float percent = static_cast<float>(downSize) * 100.0f / static_cast<float>(fileSize);
  if (!std::isfinite(percent) || percent < 0.0f) percent = 0.0f;
  if (downSize != fileSize && percent >= 99.9f) percent = 99.9f;
  if (percent > 100.0f) percent = 100.0f;
  return percent;
}

DownloadItemView::DownloadItemView(QWidget* mainWindow)
    : QWidget(mainWindow), form_(new Ui_DownloadItemView), mainWindow_(mainWindow) {
  initDesktopResources();
  form_->setupUi(this);
  fullName_ = form_->labelName->text();
  form_->horizontalWidgetMenu->hide();
  const std::pair<QLabel*, const char*> pictures[] = {
      {form_->labelMenuStartOrStop, kStartIcon},
      {form_->labelMenuDelete, ":/image/menu/icon_menu_delete.png"},
      {form_->labelMenuPlay, ":/image/menu/icon_menu_play.png"},
      {form_->labelMenuDetail, ":/image/menu/icon_menu_detail.png"},
      {form_->labelMenuFolder, ":/image/menu/icon_menu_folder.png"},
      {form_->labelOpenMagnet, ":/image/menu/icon_menu_detail.png"},
      {form_->labelMenuCopyLink, ":/image/menu/iccon_menu_link.png"},
      {form_->labelMenuRecover, ":/image/menu/icon_menu_recover.png"},
  };
  for (const auto& picture : pictures) picture.first->setPixmap(sharedPixmap(picture.second));
  shownStartOrStopIcon_ = kStartIcon;
  QLabel* const icons[] = {form_->labelMenuStartOrStop, form_->labelMenuPlay,   form_->labelMenuDetail,
                           form_->labelMenuDelete,      form_->labelMenuFolder, form_->labelMenuCopyLink,
                           form_->labelMenuRecover,     form_->labelOpenMagnet};
  for (QLabel* icon : icons) icon->installEventFilter(this);
  form_->progressBar->installEventFilter(this);
  setAttribute(Qt::WA_Hover, true);
  installEventFilter(this);
}

DownloadItemView::~DownloadItemView() { delete form_; }

void DownloadItemView::setBackend(DownloadRowBackend* backend) { g_backend = backend; }
DownloadRowBackend* DownloadItemView::backend() { return g_backend; }

void DownloadItemView::setName(const QString& name) {
  if (name == fullName_) return;  // the list redraws every row each second
  fullName_ = name;
  QLabel* label = form_->labelName;
  // Whole characters (surrogate pairs and clusters kept) and "…" when it is too long.
  const QString shown = label->fontMetrics().elidedText(name, Qt::ElideRight, label->contentsRect().width());
  label->setText(shown);
  label->setToolTip(shown == name ? QString() : name);
}

void DownloadItemView::setStartOrStopIcon(const char* path) {
  // A new pixmap relayouts the row; the list redraws every row each second.
  if (shownStartOrStopIcon_ == path) return;
  shownStartOrStopIcon_ = path;
  form_->labelMenuStartOrStop->setPixmap(sharedPixmap(path));
}

// Labels are emptied with setText(QString()), which does nothing when they already are
// (clear() would relayout them on every tick).
void DownloadItemView::updateView(DownloadModel* task) {
  task_ = task;
  Ui_DownloadItemView& f = *form_;
  if (task == nullptr || g_backend == nullptr) {
    setName(QString());
    f.labelDownFileSize->setText(QString());
    f.labelDownPercent->setText(QString());
    f.labelRemainTime->setText(QString());
    f.labelSpeed->setText(QString());
    f.progressBar->setVisible(false);
    f.horizontalWidgetMenu->hide();
    return;
  }
  const DownloadRowRecord r = g_backend->read(task);

  f.labelMenuDetail->setVisible(r.isMulti);
  const bool video = g_backend->isVideoFile(r.name);
  switch (r.downStatus) {
    case kStopped:
    case kFailed:
      f.labelMenuStartOrStop->setVisible(true);
      setStartOrStopIcon(kStartIcon);
      f.labelMenuPlay->setVisible(false);
      break;
    case kRunning:
      f.labelMenuStartOrStop->setVisible(true);
      setStartOrStopIcon(kStopIcon);
      f.labelMenuPlay->setVisible(video);
      break;
    case kWaiting:
      f.labelMenuStartOrStop->setVisible(true);
      setStartOrStopIcon(kStopIcon);
      f.labelMenuPlay->setVisible(false);
      break;
    case kCompleted:
      f.labelMenuStartOrStop->setVisible(false);
      f.labelMenuPlay->setVisible(video);
      break;
    default:
      break;
  }
  f.labelOpenMagnet->setVisible(r.url.rfind("magnet", 0) == 0);
  if (r.isDeleted) {
    f.labelMenuRecover->setVisible(true);
    f.labelMenuDelete->setVisible(true);
    for (QLabel* label : {f.labelMenuStartOrStop, f.labelMenuPlay, f.labelMenuDetail, f.labelMenuFolder,
                          f.labelMenuCopyLink, f.labelOpenMagnet}) {
      label->setVisible(false);
    }
  } else {
    f.labelMenuRecover->setVisible(false);
  }
  if (r.isSubItem) {
    for (QLabel* label : {f.labelMenuDetail, f.labelMenuDelete, f.labelMenuStartOrStop, f.labelMenuCopyLink}) {
      label->setVisible(false);
    }
  }

  setName(fromUtf8(r.name));

  if (r.downStatus == kCompleted) {
    f.labelSpeed->setText("已完成");
    f.labelDownPercent->setText(QString());
    f.labelRemainTime->setText(QString());
    f.labelDownFileSize->setText(sizeText(r.fileSize));
    f.progressBar->setVisible(false);
    return;
  }

  const float percent = downloadPercent(r.downSize, r.fileSize);
  f.labelDownPercent->setText("下载进度:" + QString::number(static_cast<double>(percent), 'f', 1) + "%");
  f.labelDownFileSize->setText(sizeText(r.downSize) + "/" + sizeText(r.fileSize));
  f.progressBar->setVisible(true);
  f.progressBar->setValue(static_cast<int>(percent));

  switch (r.downStatus) {
    case kRunning: {
      const uint32_t speed = r.speed > 0 ? static_cast<uint32_t>(r.speed) : 0;
      f.labelSpeed->setText(fromUtf8(formatSpeed(speed)));
      if (speed != 0) {
        const uint64_t left = r.fileSize > r.downSize ? static_cast<uint64_t>(r.fileSize - r.downSize) : 0;
        const uint64_t seconds = left / speed;
        const int32_t shown = seconds > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                                  ? std::numeric_limits<int32_t>::max()
                                  : static_cast<int32_t>(seconds);
        f.labelRemainTime->setText("剩余时间:" + fromUtf8(formatRemainTime(shown)));
      } else {
        f.labelRemainTime->setText("剩余时间:>1小时");
      }
      break;
    }
    case kStopped:
      f.labelSpeed->setText("已暂停");
      f.labelRemainTime->setText(QString());
      break;
    case kWaiting:
      f.labelSpeed->setText("队列等待中");
      f.labelRemainTime->setText(QString());
      break;
    case kFailed:
      f.labelSpeed->setText("下载失败");
      f.labelRemainTime->setText(QString());
      break;
    default:
      break;
  }
}

bool DownloadItemView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == form_->progressBar) {
    if (event->type() != QEvent::Paint) return QObject::eventFilter(watched, event);
    paintProgress();
    return true;
  }
  if (event->type() == QEvent::ToolTip && watched != this) {
    // An icon label's tool tip is styled by the label's style sheet, given when the
    // first tip is about to show: a style sheet makes its widget carry a style of its
    // own, which every row would pay for eight times.
    auto* icon = static_cast<QLabel*>(watched);
    if (icon->styleSheet().isEmpty()) icon->setStyleSheet(kToolTipStyle);
    return QObject::eventFilter(watched, event);
  }
  if (watched == this) {
    if (event->type() == QEvent::HoverEnter) {
      form_->horizontalWidgetMenu->show();
      return true;
    }
    if (event->type() == QEvent::HoverLeave) {
      form_->horizontalWidgetMenu->hide();
      return true;
    }
    return QObject::eventFilter(watched, event);
  }
  if (event->type() == QEvent::MouseButtonPress) {
    const Ui_DownloadItemView& f = *form_;
    const QObject* const icons[] = {f.labelMenuStartOrStop, f.labelMenuDelete,   f.labelMenuPlay,
                                    f.labelMenuDetail,      f.labelMenuFolder,   f.labelMenuCopyLink,
                                    f.labelMenuRecover};
    for (const QObject* icon : icons) {
      if (watched == icon) {
        actOnPress(watched);
        return true;
      }
    }
    if (watched == f.labelOpenMagnet) {
      // The press goes on to the label, as QObject::eventFilter would let it, unless
      // the row (and the label with it) was freed while the dialog ran.
      const QPointer<DownloadItemView> self(this);
      actOnPress(watched);
      return self.isNull();
    }
  }
  return QObject::eventFilter(watched, event);
}

void DownloadItemView::paintProgress() {
  QProgressBar* bar = form_->progressBar;
  const int64_t span = int64_t{bar->maximum()} - bar->minimum();
  const int64_t done = int64_t{bar->value()} - bar->minimum();
  if (span <= 0 || done <= 0) return;
  QPainter painter(bar);
  painter.fillRect(QRect(0, 0, static_cast<int>(bar->width() * std::min(done, span) / span), bar->height()),
                   kProgressColour);
}

bool DownloadItemView::actOnPress(QObject* watched) {
  if (task_ == nullptr || g_backend == nullptr) return false;
  const Ui_DownloadItemView& f = *form_;
  // A copy: a modal dialog runs the event loop, during which the owner's list refresh
  // may give this row another record or free the row. Actions after a dialog go by
  // the URL copied here, and touch the row only while it still exists.
  const DownloadRowRecord r = g_backend->read(task_);
  const QPointer<DownloadItemView> self(this);
  const QPointer<QWidget> owner(mainWindow_);

  if (watched == f.labelMenuStartOrStop) {
    if (r.downStatus == kRunning || r.downStatus == kWaiting) {
      g_backend->pauseDownload(r.url);
    } else {
      g_backend->resumeDownload(r.url);
    }
  } else if (watched == f.labelMenuDelete) {
    if (r.isDeleted) {
      if (confirmDelete(window(), "彻底删除任务提示",
                        "是否彻底删除该任务? 由于Windows系统版本兼容性，需手动去文件夹删除文件！")) {
        // The record is freed by the deletion: the row lets go of it at once and the
        // owner's list is redrawn as soon as this handler has returned (the redraw may
        // free this row).
        g_backend->deleteDownload(r.url);
        if (self) updateView(nullptr);
        if (owner) {
          QTimer::singleShot(0, owner, [owner] {
            if (g_backend != nullptr && owner) g_backend->refreshTaskList(owner);
          });
        }
      }
    } else if (confirmDelete(window(), "删除任务提示",
                             "是否删除该任务? 删除任务会放在回收站中，如需清理文件，请前往回收站删除。")) {
      g_backend->recycleDownload(r.url);
    }
  } else if (watched == f.labelMenuRecover) {
    if (r.isDeleted) g_backend->recoverDownload(r.url);
  } else if (watched == f.labelMenuCopyLink) {
    copyLink(r);
  } else if (watched == f.labelMenuFolder) {
    selectFileInExplorer(r.localPath.c_str());
  } else if (watched == f.labelMenuDetail) {
    postMyEvent(mainWindow_, ShowSubTaskDetail, task_);
  } else if (watched == f.labelMenuPlay) {
    postMyEvent(mainWindow_, PlayVideo, task_);
  } else if (watched == f.labelOpenMagnet) {
    // Parented to the window, not the row: the list refresh may free the row while
    // the dialog runs.
    g_backend->showTorrentFileList(window(), fromUtf8(r.localPath));
  } else {
    return false;
  }
  return true;
}

bool DownloadItemView::confirmDelete(QWidget* parent, const QString& title, const QString& text) {
  // On the heap and guarded: whatever frees the parent during the modal run (the
  // application quitting) frees the box once, and the answer is then "no".
  QPointer<QMessageBox> box = new QMessageBox(QMessageBox::NoIcon, title, text,
                                              QMessageBox::Ok | QMessageBox::Cancel, parent);
  box->button(QMessageBox::Ok)->setText("删除");
  box->button(QMessageBox::Cancel)->setText("取消");
  box->setDefaultButton(QMessageBox::Cancel);
  box->setEscapeButton(QMessageBox::Cancel);
  const int answer = box->exec();
  const bool confirmed = box && answer == QMessageBox::Ok;
  delete box.data();
  return confirmed;
}

void DownloadItemView::copyLink(const DownloadRowRecord& record) {
  QString text;
  if (record.isSingle) {
    text = fromUtf8(record.url);
  } else {
    text = "magnet:?xt=urn:btih:" + fromUtf8(g_backend->torrentInfoHash(record.url));
  }
  g_backend->addHandledClipboardText(mainWindow_, text);
  QApplication::clipboard()->setText(text);
}

}  // namespace nimbrel
