/*
 * Lists the files of a parsed share link with tick boxes and asks the cloud to fetch the ticked
 * ones. The constructor keeps the parsed body and builds one row per entry of its "files" array. A
 * click on the button walks the rows, collects the ids from the same array by position and sends
 * them with the body's link. The rows hold no ids themselves, so list order and array order must
 * stay equal for the dialog's whole life.
 */
#include "qt/web/qt_netdisk_down_files_select_dialog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPixmap>

#include "qt/display_texts.h"
#include "qt/ui/pop_up.h"
#include "qt/web/cloud_requests.h"
#include "qt/web/cloud_task.h"
#include "qt/web/qt_app_manager.h"

namespace nimbrel {
namespace {

const char* const kSelectPath = "/pcs/selectFiles";

}  // namespace

void Ui_QTNetdiskDownFilesSelectItemView::setupUi(QWidget* row) {
  row->setObjectName("QTNetdiskDownFilesSelectItemView");
  row->resize(395, 40);
  labelImg = new QLabel(row);
  labelImg->setObjectName("labelImg");
  labelImg->setGeometry(10, 5, 30, 30);
  labelImg->setPixmap(QPixmap(":/image/ic_dl_torrent.png"));
  labelImg->setScaledContents(true);
  labelName = new QLabel(row);
  labelName->setObjectName("labelName");
  labelName->setGeometry(50, 5, 290, 15);
  labelInfo = new QLabel(row);
  labelInfo->setObjectName("labelInfo");
  labelInfo->setGeometry(50, 25, 290, 15);
  QFont small = labelInfo->font();
  small.setPointSize(11);
  labelInfo->setFont(small);
  checkBox = new QCheckBox(row);
  checkBox->setObjectName("checkBox");
  checkBox->setGeometry(370, 10, 20, 20);
}

QTNetdiskDownFilesSelectItemView::QTNetdiskDownFilesSelectItemView(QWidget* parent)
    : QWidget(parent), ui(new Ui_QTNetdiskDownFilesSelectItemView) {
  ui->setupUi(this);
}

// Frees just the struct of pointers; the widgets are children of the row, and QWidget's destructor
// destroys them.
QTNetdiskDownFilesSelectItemView::~QTNetdiskDownFilesSelectItemView() { delete ui; }

void QTNetdiskDownFilesSelectItemView::setData(const QJsonObject& entry) {
  ui->labelName->setText(cloudJsonText(entry.value("server_filename")));
  ui->labelInfo->setText(QString::fromStdString(formatSize(cloudJsonSize(entry.value("size")))));
}

bool QTNetdiskDownFilesSelectItemView::isChecked() const { return ui->checkBox->isChecked(); }

void QTNetdiskDownFilesSelectItemView::setChecked(bool checked) { ui->checkBox->setChecked(checked); }

void Ui_QTNetdiskDownFilesSelectDialog::setupUi(QDialog* dialog) {
  dialog->setObjectName("QTNetdiskDownFilesSelectDialog");
  dialog->resize(404, 300);
  labelName = new QLabel(dialog);
  labelName->setObjectName("labelName");
  labelName->setGeometry(10, 10, 381, 20);
  labelName->setAlignment(Qt::AlignCenter);
  labelName->setText("TextLabel");
  scrollArea = new QScrollArea(dialog);
  scrollArea->setObjectName("scrollArea");
  scrollArea->setGeometry(0, 40, 400, 230);
  scrollArea->setWidgetResizable(true);
  scrollAreaWidgetContents = new QWidget();
  scrollAreaWidgetContents->setObjectName("scrollAreaWidgetContents");
  scrollAreaWidgetContents->setGeometry(0, 0, 509, 430);
  // The scroll area resizes its contents to the viewport but not below this minimum. As 509 x 430
  // is larger than the 400 x 230 area, the contents scroll.
  scrollAreaWidgetContents->setMinimumSize(509, 430);
  scrollAreaWidgetContents->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  listWidget = new QListWidget(scrollAreaWidgetContents);
  listWidget->setObjectName("listWidget");
  listWidget->setGeometry(4, 0, 400, 230);
  listWidget->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  listWidget->setSelectionMode(QAbstractItemView::NoSelection);
  scrollArea->setWidget(scrollAreaWidgetContents);
  btnAddDown = new QPushButton(dialog);
  btnAddDown->setObjectName("btnAddDown");
  btnAddDown->setGeometry(140, 270, 112, 32);
  btnAddDown->setText(QStringLiteral("添加云下载"));
  // Connects the button to on_btnAddDown_clicked by matching the slot's name with the object name
  // "btnAddDown". It must run after the button is created and named; renaming either side alone
  // leaves the click without effect, and the compiler does not notice.
  QMetaObject::connectSlotsByName(dialog);
}

QTNetdiskDownFilesSelectDialog::QTNetdiskDownFilesSelectDialog(const QJsonObject& body, QWidget* mainWindow)
    : QDialog(mainWindow), ui(new Ui_QTNetdiskDownFilesSelectDialog), body_(body) {
  ui->setupUi(this);
  setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint);
  setWindowTitle(QStringLiteral("选择云下载文件"));
  // Freezes the 404 x 300 set by setupUi, because the children are placed by fixed geometry and
  // would not follow a resize.
  setFixedSize(size());
  const QJsonArray files = body_.value("files").toArray();
  // Entry i becomes list row i, since an item built with the list as parent is appended. An entry
  // that is no object turns into an empty one and still gets a row; skipping it would shift all
  // later rows against the array.
  for (const QJsonValue& entry : files) {
    auto* row = new QTNetdiskDownFilesSelectItemView(this);
    auto* item = new QListWidgetItem(ui->listWidget);
    item->setSizeHint(QSize(395, 40));
    row->setData(entry.toObject());
    ui->listWidget->setItemWidget(item, row);
  }
}

QTNetdiskDownFilesSelectDialog::~QTNetdiskDownFilesSelectDialog() { delete ui; }

// Gives null for an index outside the list. The cast holds because the constructor sets no other
// kind of item widget.
QTNetdiskDownFilesSelectItemView* QTNetdiskDownFilesSelectDialog::row(int i) const {
  QListWidgetItem* item = ui->listWidget->item(i);
  return item != nullptr ? static_cast<QTNetdiskDownFilesSelectItemView*>(ui->listWidget->itemWidget(item)) : nullptr;
}

void QTNetdiskDownFilesSelectDialog::on_btnAddDown_clicked() {
  const QJsonArray files = body_.value("files").toArray();
  // The ids are sent as a JSON array of strings: with ids 11, 12 and 13 and the first and third
  // rows ticked, chosen becomes ["11","13"].
  QJsonArray ids;
  for (int i = 0; i < ui->listWidget->count(); ++i) {
    if (row(i)->isChecked()) ids.append(cloudJsonText(files.at(i).toObject().value("fs_id")));
  }
  // With nothing ticked the click sends no request and the dialog stays as it is.
  if (ids.isEmpty()) return;
  const QString chosen = QString::fromUtf8(QJsonDocument(ids).toJson(QJsonDocument::Compact));
  const QString url = cloudUrl(kSelectPath, {"uid", cloudUid(), "link", cloudJsonText(body_.value("link")), "files", chosen});
  QTAppManager::getInstance()->request(url, this,
                                       SLOT(slot_networkRequestFinish(const QString&, const int, const QByteArray&)));
}

void QTNetdiskDownFilesSelectDialog::slot_networkRequestFinish(const QString& url, const int code,
                                                               const QByteArray& data) {
  if (!isCloudReplyTo(url, kSelectPath)) return;
  // Rows and ticks are left untouched, so after a failure the user can press the button again with
  // the same choice.
  showPopUp(this, readCloudReply(code, data).accepted ? QStringLiteral("添加云下载成功，可以去云下载页面关注下载情况。")
                                                      : cloudFailureText(QStringLiteral("添加云下载失败")));
}

}  // namespace nimbrel
