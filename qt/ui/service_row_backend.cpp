/*
 * Carries the actions of a task row to the download service, which knows tasks by URL, and to the
 * main window, which is reached through a plain QWidget pointer. Reading goes the other way: a
 * task's fields are gathered into a record the row can show. The service is used without a null
 * check, so it must be set and outlive this object.
 */
#include "qt/ui/service_row_backend.h"

#include <algorithm>
#include <cctype>

#include <QPointer>

#include "qt/download_service.h"
#include "qt/torrent_file_list.h"
#include "qt/ui/main_window.h"
#include "qt/ui/torrent_info_dialog.h"

namespace nimbrel {

// task must not be null. The two atomic fields are loaded one by one and the others read plainly,
// so the record is not a snapshot of a single instant.
DownloadRowRecord readRowRecord(const DownloadModel* task) {
  DownloadRowRecord r;
  r.name = task->name;
  r.url = task->url;
  r.localPath = task->getLocalPath();
  r.fileSize = task->fileSize;
  r.downSize = task->downSize;
  r.speed = task->speed;
  r.downStatus = task->downStatus.load();
  r.isSingle = task->isSingle;
  r.isMulti = task->isMulti;
  r.isSubItem = task->isSubItem;
  r.isDeleted = task->isDeleted.load();
  return r;
}

void ServiceRowBackend::pauseDownload(const std::string& url) { service_->pauseDownload(url); }
void ServiceRowBackend::resumeDownload(const std::string& url) { service_->resumeDownload(url); }
void ServiceRowBackend::recycleDownload(const std::string& url) { service_->recycleDownload(url); }
void ServiceRowBackend::deleteDownload(const std::string& url) { service_->deleteDownload(url); }
void ServiceRowBackend::recoverDownload(const std::string& url) { service_->recoverDownload(url); }

// Parses the torrent again on each call; nothing is cached here.
std::string ServiceRowBackend::torrentInfoHash(const std::string& torrentPath) {
  return parseTorrentFiles(torrentPath)->infoHash;
}

// The cast gives null both for a null pointer and for a widget of another class, and then the text
// is dropped.
void ServiceRowBackend::addHandledClipboardText(QWidget* mainWindow, const QString& text) {
  if (auto* window = qobject_cast<MainWindow*>(mainWindow)) window->addHandledClipboardText(text);
}

void ServiceRowBackend::showTorrentFileList(QWidget* parent, const QString& torrentPath) {
  // On the heap and guarded: whatever frees the parent during the modal run (the
  // application quitting) frees the dialog once.
  QPointer<QTTorrentInfoDialog> dialog = new QTTorrentInfoDialog(parent, service_);
  // Filled before the modal loop starts, so the dialog opens with its rows or its error already in
  // place.
  dialog->fillFileList(torrentPath);
  dialog->exec();
  delete dialog.data();
}

void ServiceRowBackend::refreshTaskList(QWidget* mainWindow) {
  if (auto* window = qobject_cast<MainWindow*>(mainWindow)) window->slot_updateListView();
}

}  // namespace nimbrel
