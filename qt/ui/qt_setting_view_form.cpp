/*
 * Builds the settings page's widget tree in one pass, top to bottom, and then wires the page's
 * slots to it. Every widget is created under the page or one of its descendants, so Qt's parent
 * ownership frees them and the pointers kept in the form are plain references. The object names
 * are part of the wiring: the closing call finds signals through them, so a renamed widget loses
 * its slot without a compile error.
 */
#include "qt/ui/qt_setting_view_form.h"

#include <QMetaObject>
#include <QSpacerItem>

namespace {

// The name matters beyond styling: a box named "checkBoxCheckLink" is matched with the page's slot
// on_checkBoxCheckLink_clicked(bool). Since clicked comes from user action and not from
// setChecked, loading stored values into the boxes does not run those slots.
QCheckBox* option(QWidget* parent, const char* name, const QString& text) {
  auto* box = new QCheckBox(parent);
  box->setObjectName(name);
  box->setMinimumHeight(40);
  box->setText(text);
  return box;
}

QLabel* wideLabel(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setMinimumSize(400, 40);
  label->setMaximumWidth(1000);
  return label;
}

}  // namespace

void Ui_QTSettingView::setupUi(QWidget* page) {
  page->setObjectName("QTSettingView");
  page->resize(850, 600);
  page->setAutoFillBackground(false);
  page->setStyleSheet("background-color: rgb(255, 255, 255);");

  verticalWidget = new QWidget(page);
  verticalWidget->setObjectName("verticalWidget");
  // A fixed rectangle, not a layout of the page, so the column keeps its 840 x 571 when the page
  // is resized.
  verticalWidget->setGeometry(0, 0, 840, 571);
  verticalLayout = new QVBoxLayout(verticalWidget);
  verticalLayout->setObjectName("verticalLayout");
  verticalLayout->setSpacing(10);
  // Reads the margins the layout already has so that the bottom one is kept while the other three
  // are replaced. The column is then 840 - 30 - 70 = 740 wide, which holds the wide labels below
  // their limit of 1000.
  QMargins margins = verticalLayout->contentsMargins();
  verticalLayout->setContentsMargins(30, 12, 70, margins.bottom());

  horizontalWidget = new QWidget(verticalWidget);
  horizontalWidget->setObjectName("horizontalWidget");
  horizontalWidget->setFixedHeight(40);
  horizontalLayout = new QHBoxLayout(horizontalWidget);
  horizontalLayout->setObjectName("horizontalLayout");
  horizontalLayout->setSpacing(20);
  horizontalLayout->setContentsMargins(0, 0, 10, 0);
  label = new QLabel(QStringLiteral("存储路径: "), horizontalWidget);
  label->setObjectName("label");
  horizontalLayout->addWidget(label);
  labelStorePath = new QLabel(horizontalWidget);
  labelStorePath->setObjectName("labelStorePath");
  labelStorePath->setCursor(Qt::PointingHandCursor);
  horizontalLayout->addWidget(labelStorePath);
  labelChooseStorePath = new QLabel(horizontalWidget);
  labelChooseStorePath->setObjectName("labelChooseStorePath");
  labelChooseStorePath->setMaximumSize(20, 20);
  labelChooseStorePath->setPixmap(QPixmap(":/image/newicon/icon_add_torrent.png"));
  // Scales the picture to the label, at most 20 x 20; without it a larger picture would be
  // cropped.
  labelChooseStorePath->setScaledContents(true);
  labelChooseStorePath->setCursor(Qt::PointingHandCursor);
  horizontalLayout->addWidget(labelChooseStorePath);
  // Takes the spare width of the line, so the chooser icon stays next to the path instead of
  // drifting to the right edge.
  horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  verticalLayout->addWidget(horizontalWidget);

  checkBoxDownloadCompleteNotify = option(verticalWidget, "checkBoxDownloadCompleteNotify", QStringLiteral("下载完成铃声通知"));
  verticalLayout->addWidget(checkBoxDownloadCompleteNotify);
  checkBoxMagnetDownCompleteAutoOpen =
      option(verticalWidget, "checkBoxMagnetDownCompleteAutoOpen", QStringLiteral("磁力下载完成自动打开种子"));
  verticalLayout->addWidget(checkBoxMagnetDownCompleteAutoOpen);
  checkBoxCheckLink = option(verticalWidget, "checkBoxCheckLink", QStringLiteral("自动检测粘贴板下载链接"));
  verticalLayout->addWidget(checkBoxCheckLink);

  labelDownloadPlayPlugin = wideLabel(verticalWidget, "labelDownloadPlayPlugin");
  labelDownloadPlayPlugin->setText(QStringLiteral("视频播放插件未初始化，点击下载"));
  labelDownloadPlayPlugin->setCursor(Qt::PointingHandCursor);
  verticalLayout->addWidget(labelDownloadPlayPlugin);
  labelVideoPlayPluginNotice = wideLabel(verticalWidget, "labelVideoPlayPluginNotice");
  labelVideoPlayPluginNotice->setTextFormat(Qt::RichText);
  labelVideoPlayPluginNotice->setOpenExternalLinks(true);
  verticalLayout->addWidget(labelVideoPlayPluginNotice);

  lineEdit = new QLineEdit(verticalWidget);
  lineEdit->setObjectName("lineEdit");
  lineEdit->setFrame(false);
  lineEdit->setReadOnly(true);
  lineEdit->setMinimumHeight(40);
  verticalLayout->addWidget(lineEdit);

  labelInfo = new QLabel(verticalWidget);
  labelInfo->setObjectName("labelInfo");
  labelInfo->setTextFormat(Qt::RichText);
  labelInfo->setOpenExternalLinks(true);
  labelInfo->setCursor(Qt::ArrowCursor);
  labelInfo->setFixedHeight(40);
  verticalLayout->addWidget(labelInfo);

  label_2 = new QLabel(verticalWidget);
  label_2->setObjectName("label_2");
  label_2->setText(QStringLiteral("如遇下载文件乱码，请检查1.语言与区域设置是否勾选“Beta:使用 Unicode UTF-8 "
                                  "提供全球语言支持”2.系统语言是否为中文"));
  // Without wrapping, this long sentence would demand its full single-line width from the column.
  label_2->setWordWrap(true);
  verticalLayout->addWidget(label_2);

  verticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));

  textEdit = new QTextEdit(verticalWidget);
  textEdit->setObjectName("textEdit");
  textEdit->setFrameShape(QFrame::NoFrame);
  textEdit->setReadOnly(true);
  verticalLayout->addWidget(textEdit);

  btnLogout = new QPushButton(QStringLiteral("退出登录"), verticalWidget);
  btnLogout->setObjectName("btnLogout");
  btnLogout->setMinimumHeight(38);
  btnLogout->setMaximumWidth(150);
  verticalLayout->addWidget(btnLogout);

  // Must stay last: it looks through the children page has at this moment, by object name. A
  // second run of setupUi on the same page would connect again.
  QMetaObject::connectSlotsByName(page);
}
