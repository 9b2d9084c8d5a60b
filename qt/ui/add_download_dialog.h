#pragma once

#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

namespace nimbrel {

class MainWindow;

// The widgets of the add-link dialog, placed by geometry on 536 x 300.
class Ui_AddDownloadDialog {
 public:
  QPlainTextEdit* inputDDownLink;
  QPushButton* btnAddDownload;
  QLabel* labelNetdiskDown;

  void setupUi(QDialog* dialog);
};

// The modal dialog in which links are typed or pasted, one a line, and started at
// once. "thunder://" links are decoded; each link gets its default name and becomes a
// download of the main window's service. The "添加云下载" label asks the main window for
// the cloud-download dialog instead. Interface thread only.
class AddDownloadDialog : public QDialog {
  Q_OBJECT

 public:
  // mainWindow: the parent; its download service receives the links.
  explicit AddDownloadDialog(MainWindow* mainWindow);
  ~AddDownloadDialog() override;

  // Replaces the text box's content with links.
  void setLinks(const QString& links);
  bool eventFilter(QObject* watched, QEvent* event) override;

  Ui_AddDownloadDialog* form() const { return ui; }

 private slots:
  void on_btnAddDownload_clicked();

 private:
  Ui_AddDownloadDialog* ui;
  MainWindow* mainWindow_;
};

}  // namespace nimbrel
