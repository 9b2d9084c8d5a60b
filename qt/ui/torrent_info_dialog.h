#pragma once

#include <QDialog>
#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "qt/torrent_file_list.h"

class QLabel;
class Ui_QTTorrentInfoDialog;

namespace nimbrel {

class DownloadService;
class QTTorrentInfoItemView;

// The file list of one .torrent file: a row with a check box per file, four category
// boxes and "全选", the selection's count and size, and "立即下载", which hands the
// ticked files to the download service as a torrent task. Serves a new .torrent file
// (every file unticked) and an existing torrent task, whose URL is the .torrent path
// (its current selection ticked; confirming changes its files, also while it runs).
// A file that cannot be read or is no downloadable torrent shows why, and nothing can
// be confirmed. Interface thread only.
//
// Every opener does: construct, fillFileList once, exec, delete.
class QTTorrentInfoDialog : public QDialog {
  Q_OBJECT

 public:
  // service: receives the choice (not owned; must outlive the dialog).
  QTTorrentInfoDialog(QWidget* parent, DownloadService* service);
  ~QTTorrentInfoDialog() override;

  // Reads the .torrent file at path (UTF-8; the task URL of a torrent task) and fills
  // the rows, ticking the files the task with that URL has selected.
  void fillFileList(const QString& path);
  // labelSelectStatus := "已选:<count> <size>" of the ticked files.
  void updateSelectedLabel();

  // The .torrent path given to fillFileList (UTF-8).
  const std::string& getTorrentPath() const { return torrentPath; }
  // The task name: the torrent's (sanitised) name for a multi-file torrent, else the
  // name of its file; "" until filled.
  const std::string& getTorrentName() const { return torrentName; }
  // Null until filled.
  const TorrentFileList* getFileList() const { return fileList.get(); }
  // Row i of the list (entry i of the file list), made now when it was not yet;
  // null outside the list.
  QTTorrentInfoItemView* row(int i);
  // Row widgets made so far. The list holds an item per file from the start; a row
  // widget is made when its item first comes into view (or row() asks for it), so
  // that a torrent of many thousand files opens at once.
  int rowWidgetCount() const { return rowWidgets; }
  // The message shown instead of the rows when the file could not be used; null
  // otherwise.
  QLabel* errorLabel() const { return labelError; }
  Ui_QTTorrentInfoDialog* form() const { return ui; }

  // The text of a file's category under the "类型" header.
  static QString categoryText(int category);

 private slots:
  void on_btnDownload_clicked();
  void on_checkBoxSelectAll_clicked(bool checked);
  void on_checkBoxSelectVideo_clicked(bool checked);
  void on_checkBoxSelectMusic_clicked(bool checked);
  void on_checkBoxSelectPicture_clicked(bool checked);
  void on_checkBoxSelectOthers_clicked(bool checked);
  // Makes the row widgets of the items in view and a page either side.
  void makeRowsInView();

 private:
  QTTorrentInfoItemView* existingRow(int i) const;
  // Sets the selected flag of every file of a category group (getFileCategory on a
  // copy of its name; categories outside the named ones when others), rebinds their
  // rows and writes the summary.
  void selectCategory(const std::vector<int>& categories, bool others, bool checked);
  void showError(const TorrentFileList& list, const QString& path);

  Ui_QTTorrentInfoDialog* ui;
  DownloadService* service_;
  std::string torrentPath;
  std::string torrentName;
  std::unique_ptr<TorrentFileList> fileList;
  QLabel* labelError = nullptr;
  int rowWidgets = 0;
};

}  // namespace nimbrel
