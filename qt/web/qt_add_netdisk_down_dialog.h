#pragma once

#include <QDialog>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextEdit>

namespace nimbrel {

class WaitingSpinnerWidget;

// The widgets of the add-cloud dialog, placed by geometry on 469 x 234.
class Ui_QtAddNetdiskDownDialog {
 public:
  QPlainTextEdit* inputDDownLink;
  QPlainTextEdit* plainTextEdit;
  QTextEdit* labelTip;
  QPushButton* btnAddDownload;

  void setupUi(QDialog* dialog);
};

// The modal dialog in which the user enters a netdisk share link and its extraction
// code and asks the cloud host to fetch the shared content ("/pcs/parseShareLink").
// A spinner covers the dialog until the answer (or the request's time-out) arrives.
// Accepted: the cloud task list is reloaded (RefreshCloudTasks), or the service's
// file list goes to the main window for a choice (SelectCloudFiles); the dialog
// closes. Refused or failed: "添加云下载失败", the dialog stays as it was. Without a
// cloud host it says so and sends nothing.
// Interface thread only.
class QtAddNetdiskDownDialog : public QDialog {
  Q_OBJECT

 public:
  // mainWindow: the parent and the receiver of the posted events.
  explicit QtAddNetdiskDownDialog(QWidget* mainWindow);
  ~QtAddNetdiskDownDialog() override;

  // Replaces the link and code boxes' texts.
  void setLinkAndCode(const QString& link, const QString& code);

  Ui_QtAddNetdiskDownDialog* form() const { return ui; }
  // Null until the first request.
  WaitingSpinnerWidget* spinner() const { return spinner_; }

 public slots:
  void slot_networkRequestFinish(const QString& url, const int code, const QByteArray& data);

 private slots:
  void on_btnAddDownload_clicked();

 private:
  Ui_QtAddNetdiskDownDialog* ui;
  QWidget* mainWindow_;
  WaitingSpinnerWidget* spinner_ = nullptr;
};

}  // namespace nimbrel
