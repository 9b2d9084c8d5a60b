#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>

namespace nimbrel {

// The widgets of one file row, 395 x 40.
class Ui_QTNetdiskDownFilesSelectItemView {
 public:
  QLabel* labelImg;
  QLabel* labelName;
  QLabel* labelInfo;
  QCheckBox* checkBox;

  void setupUi(QWidget* row);
};

// One file of a shared folder: icon, name, size and a tick box.
class QTNetdiskDownFilesSelectItemView : public QWidget {
  Q_OBJECT

 public:
  explicit QTNetdiskDownFilesSelectItemView(QWidget* parent);
  ~QTNetdiskDownFilesSelectItemView() override;

  // entry: a share-link file entry ("server_filename", "size").
  void setData(const QJsonObject& entry);
  bool isChecked() const;
  void setChecked(bool checked);
  Ui_QTNetdiskDownFilesSelectItemView* form() const { return ui; }

 private:
  Ui_QTNetdiskDownFilesSelectItemView* ui;
};

// The widgets of the file selection dialog, placed by geometry on 404 x 300.
class Ui_QTNetdiskDownFilesSelectDialog {
 public:
  QLabel* labelName;
  QScrollArea* scrollArea;
  QWidget* scrollAreaWidgetContents;
  QListWidget* listWidget;
  QPushButton* btnAddDown;

  void setupUi(QDialog* dialog);
};

// The modal dialog in which the user ticks the files of a shared folder that the
// cloud should fetch; the ticked files' ids go to "/pcs/selectFiles". The dialog
// stays open and tells the outcome in a pop-up. Interface thread only.
class QTNetdiskDownFilesSelectDialog : public QDialog {
  Q_OBJECT

 public:
  // body: the "body" of a "/pcs/parseShareLink" reply ("files", "link").
  QTNetdiskDownFilesSelectDialog(const QJsonObject& body, QWidget* mainWindow);
  ~QTNetdiskDownFilesSelectDialog() override;

  Ui_QTNetdiskDownFilesSelectDialog* form() const { return ui; }
  QTNetdiskDownFilesSelectItemView* row(int i) const;

 public slots:
  void slot_networkRequestFinish(const QString& url, const int code, const QByteArray& data);

 private slots:
  void on_btnAddDown_clicked();

 private:
  Ui_QTNetdiskDownFilesSelectDialog* ui;
  QJsonObject body_;
};

}  // namespace nimbrel
