/*
 * Builds the widget tree of the login dialog in fixed pixel positions, with two helpers for the
 * repeated field and label settings. The widgets have Qt parents and are deleted with the dialog;
 * the class only holds pointers to them, which are not set until setupUi has run. Everything is
 * created in one pass, and showing the right part for each mode is left to the dialog.
 */
#include "qt/web/qt_login_dialog_form.h"

#include <QDialog>

namespace {

QLineEdit* input(QWidget* parent, const char* name, const QString& placeholder) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setMinimumHeight(30);
  edit->setClearButtonEnabled(true);
  edit->setPlaceholderText(placeholder);
  return edit;
}

QLabel* centredLabel(QWidget* parent, const char* name, const QString& text) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setAlignment(Qt::AlignCenter);
  label->setText(text);
  return label;
}

}  // namespace

void Ui_QTLoginDialog::setupUi(QDialog* dialog, const QString& forumBaseUrl) {
  dialog->setObjectName("QTLoginDialog");
  dialog->resize(265, 273);
  dialog->setStyleSheet("background-color: rgb(255, 255, 255);");

  verticalWidget = new QWidget(dialog);
  verticalWidget->setObjectName("verticalWidget");
  verticalWidget->setGeometry(10, 0, 251, 271);
  verticalLayout = new QVBoxLayout(verticalWidget);
  verticalLayout->setObjectName("verticalLayout");
  verticalLayout->setSpacing(10);
  // Only the bottom margin is changed; the other three keep the values the layout already has.
  QMargins margins = verticalLayout->contentsMargins();
  margins.setBottom(5);
  verticalLayout->setContentsMargins(margins);

  QFont large;
  large.setPointSize(16);
  labelTitle = centredLabel(verticalWidget, "labelTitle", QStringLiteral("用户登录"));
  labelTitle->setMinimumHeight(40);
  labelTitle->setFont(large);
  verticalLayout->addWidget(labelTitle);

  inputUserName = input(verticalWidget, "inputUserName", QStringLiteral("用户名/邮箱"));
  verticalLayout->addWidget(inputUserName);
  inputEmail = input(verticalWidget, "inputEmail", QStringLiteral("邮箱"));
  verticalLayout->addWidget(inputEmail);
  inputPassword = input(verticalWidget, "inputPassword", QStringLiteral("密码"));
  inputPassword->setEchoMode(QLineEdit::Password);
  verticalLayout->addWidget(inputPassword);

  // Takes up the spare height, so the button and links stay at the bottom when fields above are
  // hidden.
  spacer = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
  verticalLayout->addItem(spacer);

  btnLogin = new QPushButton(verticalWidget);
  btnLogin->setObjectName("btnLogin");
  btnLogin->setMinimumSize(150, 35);
  btnLogin->setMaximumHeight(35);
  btnLogin->setFont(large);
  btnLogin->setText(QStringLiteral("登  录"));
  verticalLayout->addWidget(btnLogin);

  labelRegister = centredLabel(verticalWidget, "labelRegister", QStringLiteral("请使用Android版账号登录，还没有？\n点击注册"));
  verticalLayout->addWidget(labelRegister);
  labelGoQrCodeLogin = centredLabel(verticalWidget, "labelGoQrCodeLogin", QStringLiteral("使用Android版扫码登录"));
  verticalLayout->addWidget(labelGoQrCodeLogin);

  // Groups the two links of QR mode, so that the dialog can show or hide them in one call.
  widgetBottomLabel = new QWidget(verticalWidget);
  widgetBottomLabel->setObjectName("widgetBottomLabel");
  horizontalLayout = new QHBoxLayout(widgetBottomLabel);
  horizontalLayout->setObjectName("horizontalLayout");
  // The address is escaped because it lands inside a quoted HTML attribute, where a quotation mark
  // would end the href early.
  const QString download = forumBaseUrl.isEmpty()
                               ? QString()
                               : QStringLiteral("<a href=\"%1/download.html\" style=\"color:#0068da;\">下载Android版本</a>")
                                     .arg(forumBaseUrl.toHtmlEscaped());
  labelGoDownApp = centredLabel(widgetBottomLabel, "labelGoDownApp", download);
  labelGoDownApp->setTextFormat(Qt::RichText);
  horizontalLayout->addWidget(labelGoDownApp);
  labelGoLogin = centredLabel(widgetBottomLabel, "labelGoLogin", QStringLiteral("用户名密码登录"));
  horizontalLayout->addWidget(labelGoLogin);
  verticalLayout->addWidget(widgetBottomLabel);

  imgQrCode = new QLabel(dialog);
  imgQrCode->setObjectName("imgQrCode");
  // Belongs to the dialog and not to the column's layout, so it keeps its place from 80 to 180 in
  // both directions. Being created after verticalWidget, it is stacked above it.
  imgQrCode->setGeometry(80, 80, 100, 100);
  imgQrCode->setAlignment(Qt::AlignCenter);
  imgQrCode->setWordWrap(true);

  // Has to come last: it looks up existing children by object name. The name "btnLogin" is what
  // ties the button to on_btnLogin_clicked, so renaming either one breaks the connection.
  QMetaObject::connectSlotsByName(dialog);
}
