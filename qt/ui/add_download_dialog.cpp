/*
 * Lets the user enter links and start them as downloads. setupUi builds the widgets and connects
 * the button by name; a click splits the text into lines and gives each link to the main window's
 * service, then closes the dialog. The cloud label takes another way out, through the event
 * filter.
 */
#include "qt/ui/add_download_dialog.h"

#include <QEvent>

#include "qt/download_service.h"
#include "qt/link_naming.h"
#include "qt/ui/main_window.h"
#include "qt/ui/my_event.h"

namespace nimbrel {

void Ui_AddDownloadDialog::setupUi(QDialog* dialog) {
  dialog->setObjectName("AddDownloadDialog");
  dialog->resize(536, 300);
  dialog->setWindowTitle("Dialog");
  inputDDownLink = new QPlainTextEdit(dialog);
  inputDDownLink->setObjectName("inputDDownLink");
  inputDDownLink->setGeometry(10, 10, 521, 231);
  inputDDownLink->setPlaceholderText(
      QStringLiteral("输入下载链接支持 http(s)/ftp/ed2k/magnet/thunder. 每行一个链接可批量下载哦"));
  btnAddDownload = new QPushButton(dialog);
  btnAddDownload->setObjectName("btnAddDownload");
  btnAddDownload->setGeometry(210, 260, 112, 32);
  btnAddDownload->setText(QStringLiteral("开始下载"));
  labelNetdiskDown = new QLabel(dialog);
  labelNetdiskDown->setObjectName("labelNetdiskDown");
  labelNetdiskDown->setGeometry(450, 270, 101, 21);
  labelNetdiskDown->setText(QStringLiteral("添加云下载"));
  // Connects btnAddDownload's clicked signal to on_btnAddDownload_clicked by object name, so the
  // names must match and be set before this call.
  QMetaObject::connectSlotsByName(dialog);
}

AddDownloadDialog::AddDownloadDialog(MainWindow* mainWindow)
    : QDialog(mainWindow), ui(new Ui_AddDownloadDialog), mainWindow_(mainWindow) {
  ui->setupUi(this);
  setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint);
  setWindowTitle(QStringLiteral("添加链接下载"));
  setFixedSize(size());
  // A QLabel has no clicked signal, so its mouse presses are caught in eventFilter.
  ui->labelNetdiskDown->installEventFilter(this);
  installEventFilter(this);
}

// Frees only the struct of pointers; the widgets are children of the dialog and go with it.
AddDownloadDialog::~AddDownloadDialog() { delete ui; }

void AddDownloadDialog::setLinks(const QString& links) {
  ui->inputDDownLink->clear();
  ui->inputDDownLink->appendPlainText(links);
}

void AddDownloadDialog::on_btnAddDownload_clicked() {
  const QString text = ui->inputDDownLink->toPlainText();
  if (text.isEmpty()) return;
  // Blank lines (and the line ends of pasted text) carry no link.
  QStringList parts;
  // Trimming also removes a carriage return: "a\r\n\r\n b " yields the two links "a" and "b".
  for (const QString& line : text.split('\n')) {
    if (!line.trimmed().isEmpty()) parts.append(line.trimmed());
  }
  if (parts.isEmpty()) return;
  DownloadService* service = mainWindow_->service();
  for (const QString& part : parts) {
    // Decoded first, so that the default name comes from the real link and not from its thunder
    // form.
    const std::string link = decodeThunderLink(part.toUtf8().toStdString());
    service->addDownload(link, getFileNameFromLink(link));
  }
  accept();
}

bool AddDownloadDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ui->labelNetdiskDown && event->type() == QEvent::MouseButtonPress) {
    postMyEvent(mainWindow_, AddCloudDownload);
    close();
    // Returning true ends the handling of the press here, as the dialog is already closing.
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace nimbrel
