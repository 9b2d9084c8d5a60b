/*
 * Takes a share link and its code from the user, sends them to the cloud host and passes the
 * outcome to the main window. A click builds the address, sends the request and starts the
 * spinner; the answer arrives later in slot_networkRequestFinish, which stops the spinner. A
 * failure leaves the dialog open for another try, while an accepted reply is sorted by a second
 * code inside its "body" and closes the dialog.
 */
#include "qt/web/qt_add_netdisk_down_dialog.h"

#include <QJsonObject>

#include "qt/ui/my_event.h"
#include "qt/ui/pop_up.h"
#include "qt/ui/waiting_spinner_widget.h"
#include "qt/web/cloud_requests.h"
#include "qt/web/cloud_task.h"
#include "qt/web/qt_app_manager.h"

namespace nimbrel {
namespace {

// Both builds the request and recognises its reply, so the two cannot drift apart.
const char* const kParsePath = "/pcs/parseShareLink";
constexpr int kChooseFilesCode = -98;  // body.code: a shared folder whose files the user picks
constexpr int kCompleteAtOnceCode = 200;  // body.code: the cloud already holds the content

}  // namespace

void Ui_QtAddNetdiskDownDialog::setupUi(QDialog* dialog) {
  dialog->setObjectName("QtAddNetdiskDownDialog");
  dialog->resize(469, 234);
  inputDDownLink = new QPlainTextEdit(dialog);
  inputDDownLink->setObjectName("inputDDownLink");
  inputDDownLink->setGeometry(10, 20, 451, 61);
  inputDDownLink->setPlaceholderText(QStringLiteral("输入云盘分享链接"));
  plainTextEdit = new QPlainTextEdit(dialog);
  plainTextEdit->setObjectName("plainTextEdit");
  plainTextEdit->setGeometry(10, 90, 451, 31);
  plainTextEdit->setLineWrapMode(QPlainTextEdit::NoWrap);
  plainTextEdit->setPlaceholderText(QStringLiteral("输入分享链接密码，可为空"));
  labelTip = new QTextEdit(dialog);
  labelTip->setObjectName("labelTip");
  labelTip->setGeometry(10, 130, 451, 61);
  labelTip->setReadOnly(true);
  labelTip->setFrameShape(QFrame::NoFrame);
  labelTip->setFrameShadow(QFrame::Plain);
  labelTip->setLineWidth(0);
  labelTip->setUndoRedoEnabled(false);
  labelTip->setAcceptRichText(false);
  labelTip->setCursorWidth(0);
  QPalette palette = labelTip->palette();
  // Each colour group needs the transparent base; otherwise the tip would get an opaque background
  // when the window loses focus or is disabled.
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    palette.setColor(group, QPalette::Base, Qt::transparent);
  }
  labelTip->setPalette(palette);
  // setAcceptRichText(false) limits only what a user can insert, so setting HTML from code still
  // works.
  labelTip->setHtml(QStringLiteral(
      "<p style=\"font-size:9pt;\">添加网盘云下载后，云端将会匹配相同的磁力链接并在云端下载，"
      "云下载成功后，再从云端下载文件到本地，下载进度可在云下载页面查看。</p>"));
  btnAddDownload = new QPushButton(dialog);
  btnAddDownload->setObjectName("btnAddDownload");
  btnAddDownload->setGeometry(165, 195, 112, 32);
  btnAddDownload->setText(QStringLiteral("添加云下载"));
  // Connects on_btnAddDownload_clicked to the button purely by object name. It must run after the
  // names are set, and renaming the button or the slot alone leaves the click without effect.
  QMetaObject::connectSlotsByName(dialog);
}

QtAddNetdiskDownDialog::QtAddNetdiskDownDialog(QWidget* mainWindow)
    : QDialog(mainWindow), ui(new Ui_QtAddNetdiskDownDialog), mainWindow_(mainWindow) {
  ui->setupUi(this);
  setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint);
  setWindowTitle(QStringLiteral("添加网盘云下载"));
  // Freezes the 469 x 234 set by setupUi, so it has to come after that call.
  setFixedSize(size());
}

// The form is no QObject and holds only pointers; the widgets are children of the dialog and go
// with it.
QtAddNetdiskDownDialog::~QtAddNetdiskDownDialog() { delete ui; }

void QtAddNetdiskDownDialog::setLinkAndCode(const QString& link, const QString& code) {
  ui->inputDDownLink->setPlainText(link);
  ui->plainTextEdit->setPlainText(code);
}

void QtAddNetdiskDownDialog::on_btnAddDownload_clicked() {
  const QString link = ui->inputDDownLink->toPlainText();
  if (link.isEmpty()) return;
  if (!isCloudHostSet()) {
    showPopUp(this, cloudNotConfiguredText());
    return;
  }
  const QString code = ui->plainTextEdit->toPlainText();
  // cloudUrl encodes each value, so a link with its own '?' and '&' stays one parameter: "a?b&c"
  // is sent as "a%3Fb%26c". An empty code is sent as "pwd=".
  const QString url = cloudUrl(kParsePath, {"from", "pc", "uid", cloudUid(), "link", link, "pwd", code});
  QTAppManager::getInstance()->request(url, this,
                                       SLOT(slot_networkRequestFinish(const QString&, const int, const QByteArray&)));
  // Starting the spinner after the request is sound because request() answers through the event
  // loop, even for an address it refuses. The slot therefore cannot stop the spinner before it has
  // started.
  if (spinner_ == nullptr) spinner_ = new WaitingSpinnerWidget(this, true, true);
  spinner_->start();
}

void QtAddNetdiskDownDialog::slot_networkRequestFinish(const QString& url, const int code, const QByteArray& data) {
  if (!isCloudReplyTo(url, kParsePath)) return;
  if (spinner_ != nullptr) spinner_->stop();
  const CloudReply reply = readCloudReply(code, data);
  if (!reply.accepted) {
    showPopUp(this, cloudFailureText(QStringLiteral("添加云下载失败")));
    return;
  }
  const QJsonObject body = reply.object.value("body").toObject();
  // A missing or non-numeric inner code reads as 0 and so takes the branch for an added task; only
  // -98 asks for a choice of files.
  const int outcome = cloudJsonInt32(body.value("code"));
  if (outcome == kChooseFilesCode) {
    auto* event = new MyEvent(SelectCloudFiles);
    event->json = body;
    // postEvent takes ownership of the event, so it must be on the heap and must not be deleted or
    // touched afterwards.
    QCoreApplication::postEvent(mainWindow_, event, Qt::NormalEventPriority);
  } else {
    // The dialog goes when its modal run returns: the pop-up belongs to the window.
    showPopUp(mainWindow_, outcome == kCompleteAtOnceCode
                               ? QStringLiteral("云下载秒下成功，可以去云下载页面下载会本地")
                               : QStringLiteral("添加云下载成功，可以去云下载页面关注下载情况。"));
    postMyEvent(mainWindow_, RefreshCloudTasks);
  }
  accept();
}

}  // namespace nimbrel
