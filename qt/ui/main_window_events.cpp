// How the rest of the program reaches the main window: the posted MyEvent requests
// (views, the player, finished downloads and the cloud dialogs), clipboard links,
// and the update prompt.
#include <QApplication>
#include <QClipboard>
#include <QDebug>
#include <QDesktopServices>
#include <QJsonValue>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QUrl>
#include <mutex>
#include <shared_mutex>

#include "qt/download_service.h"
#include "qt/ui/add_download_dialog.h"
#include "qt/ui/clipboard_links.h"
#include "qt/ui/completion_sound.h"
#include "qt/ui/download_item_view.h"
#include "qt/ui/main_window.h"
#include "qt/ui/main_window_form.h"
#include "qt/ui/my_event.h"
#include "qt/ui/pop_up.h"
#include "qt/ui/qt_setting_view.h"
#include "qt/video_player_service.h"
#include "qt/web/qt_add_netdisk_down_dialog.h"
#include "qt/web/qt_app_manager.h"

namespace nimbrel {

// Only posts the pointer and does not read the record; onTaskFinished deals with it later, when
// event() receives the posted request.
void MainWindow::onDownloadFinished(void* owner, DownloadModel* record) {
  postMyEvent(static_cast<MainWindow*>(owner), DownloadFinished, record);
}

// The settings page gets the same player, so both work with one object.
void MainWindow::setVideoPlayerForTesting(VideoPlayerService* player) {
  player_ = player;
  settingView->setVideoPlayer(player);
}

// Compares addresses only and never dereferences task, so a pointer to a deleted record may be
// passed in. Callers must ask this before they read any field of a task that came with an event.
bool MainWindow::isKnownTask(const DownloadModel* task) const {
  if (task == nullptr) return false;
  std::vector<DownloadModel*> records;
  for (int view : {1, 2, 3}) service_->getDownloadList(records, view);
  for (DownloadModel* record : records) {
    if (record == task) return true;
    // A file of a multi-file torrent is a sub-item of a listed record.
    std::shared_lock<std::shared_mutex> lock(record->subItemsLock);
    // The shared lock admits other readers but keeps out a writer that takes it exclusively while
    // the sub-items are walked. It is released before the next record, so no two records are
    // locked at once here.
    for (const DownloadModel* sub : record->subItems) {
      if (sub == task) return true;
    }
  }
  return false;
}

// The event type is checked before the cast, which relies on kType belonging to MyEvent alone.
// Cloud subtypes are tried first, then the ones below.
bool MainWindow::event(QEvent* event) {
  if (event->type() != MyEvent::kType) return QMainWindow::event(event);
  auto* myEvent = static_cast<MyEvent*>(event);
  if (handleCloudEvent(myEvent)) return true;
  switch (myEvent->subType) {
    case ShowSubTaskDetail:
      showTorrentSubTaskView(myEvent->task);
      return true;
    case PlayVideo:
      playVideo(myEvent->task);
      return true;
    case DownloadFinished:
      onTaskFinished(myEvent->task);
      // Unlike the two cases above, this one leaves the switch, so the base class also sees the
      // event and supplies the return value.
      break;
    default:
      break;
  }
  return QMainWindow::event(event);
}

void MainWindow::playVideo(DownloadModel* task) {
  // Checked before the task is, so the user gets the hint even if the record has gone meanwhile.
  if (!player_->isPlayPluginLoaded()) {
    showPopUp(this, QStringLiteral("视频播放插件未加载,请前往设置页面下载插件"));
    return;
  }
  if (!isKnownTask(task)) return;
  // A completed task plays from its local path; any other state needs a stream address from the
  // service, and an empty one means nothing is played.
  if (task->downStatus == DOWN_STATUS_COMPLETED) {
    player_->play(task->url, task->url, task->getLocalPath(), task->name);
    return;
  }
  const std::string streamUrl = service_->getPlayUrl(task->url, task->index, task->getLocalPath());
  if (streamUrl.empty()) return;
  std::string historyKey = task->url;
  // Files of one torrent share its url, so the index keeps their keys apart: index 3 gives the url
  // followed by "@@3".
  if (task->isMulti) historyKey += "@@" + std::to_string(task->index);
  player_->play(historyKey, task->url, streamUrl, task->name);
}

void MainWindow::onTaskFinished(DownloadModel* task) {
  // Comes before the window checks, so the sound also plays while the window is hidden or
  // minimized.
  if (service_->isDownCompleteNotify()) completionSound_->play();
  // Only a window the user looks at opens a dialog by itself.
  if (!isShown_ || isMinimized() || !isKnownTask(task)) return;
  // rfind with position 0 can match only at the very start, which makes this a case-sensitive
  // prefix test.
  if (task->url.rfind("magnet", 0) != 0 || !service_->isAutoOpenTorrentWhenMagnetDownComplete()) return;
  // The magnet record's file is the .torrent its resolution fetched.
  if (DownloadRowBackend* backend = DownloadItemView::backend()) {
    backend->showTorrentFileList(this, QString::fromStdString(task->getLocalPath()));
  }
}

void MainWindow::processClipboardChange() {
  qDebug("dataChanged() signal emitted.");
  detectLinkInText(QApplication::clipboard()->text(QClipboard::Clipboard));
}

void MainWindow::addHandledClipboardText(const QString& text) { handledClipboardTexts_.append(text); }

// The option is tested before the text is recorded, so a text seen while detection is off can
// still be acted on later.
void MainWindow::detectLinkInText(const QString& text) {
  if (!service_->isCheckDownloadLink()) return;
  if (handledClipboardTexts_.contains(text)) return;
  // Recorded before any dialog opens, because exec() runs an event loop in which another clipboard
  // change can call this again; the same text is then ignored.
  handledClipboardTexts_.append(text);
  const ClipboardLink found = classifyClipboardText(text, QTAppManager::getInstance()->settings().shareDomain);
  // Guarded: whatever frees the window during the modal run (quitting) frees the
  // dialog with it.
  if (found.kind == ClipboardLink::kDownload) {
    QPointer<AddDownloadDialog> dialog = new AddDownloadDialog(this);
    // The dialog receives the whole text, not just the part that was recognized.
    dialog->setLinks(text);
    dialog->exec();
    delete dialog.data();
  } else if (found.kind == ClipboardLink::kShareLink) {
    QPointer<QtAddNetdiskDownDialog> dialog = new QtAddNetdiskDownDialog(this);
    dialog->setLinkAndCode(found.link, found.code);
    dialog->exec();
    delete dialog.data();
  }
}

void MainWindow::onUpdateInfo(void* window, const QJsonObject* update, const QJsonObject*) {
  if (update != nullptr) static_cast<MainWindow*>(window)->showUpdatePrompt(*update);
}

void MainWindow::showUpdatePrompt(const QJsonObject& update) {
  if (!update.contains("updateInfo") || !update.contains("downloadurl")) {
    qDebug("update offer without \"updateInfo\" or \"downloadurl\": no prompt");
    return;
  }
  // toString() gives an empty string for a value that is not a string, so an address of the wrong
  // type fails the URL check below.
  const QString info = update.value("updateInfo").toString();
  const QString address = update.value("downloadurl").toString();
  const QUrl url(address, QUrl::TolerantMode);
  if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https") || url.host().isEmpty()) {
    qDebug("update offer with a download address that is no http or https URL: no prompt");
    return;
  }
  // The address as checked, percent-encoded, and both texts escaped: nothing in the
  // offer is read as markup.
  const QString href = QString::fromLatin1(url.toEncoded()).toHtmlEscaped();
  ui->labelInfo->setOpenExternalLinks(true);
  ui->labelInfo->setTextFormat(Qt::RichText);
  // Both place markers are filled by one arg call. With chained calls, a percent sequence inside
  // the encoded address could be taken for a marker and replaced by the text.
  ui->labelInfo->setText(
      QStringLiteral("<a href='%1'>%2</a>").arg(href, (QStringLiteral("新版本提示:") + info).toHtmlEscaped()));

  QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Information, QStringLiteral("更新提示"),
                                              QStringLiteral("新版本提示:") + info, QMessageBox::Ok | QMessageBox::Cancel,
                                              this);
  // Without this the box guesses the format, and a text that looks like HTML would be rendered as
  // such.
  box->setTextFormat(Qt::PlainText);
  box->button(QMessageBox::Ok)->setText(QStringLiteral("前往下载"));
  box->button(QMessageBox::Cancel)->setText(QStringLiteral("取消"));
  // Pressing Enter straight away therefore declines and does not open the browser.
  box->setDefaultButton(QMessageBox::Cancel);
  const int answer = box->exec();
  delete box.data();
  // Uses only locals, since the window and the box may have been freed while exec() ran.
  if (answer == QMessageBox::Ok) QDesktopServices::openUrl(url);
}

}  // namespace nimbrel
