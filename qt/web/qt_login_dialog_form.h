#pragma once

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QWidget>

class QDialog;

// The widgets of the login dialog (265 x 273): one column of title, fields, button
// and mode links, and the QR-code picture placed over it in QR mode.
class Ui_QTLoginDialog {
 public:
  QWidget* verticalWidget;
  QVBoxLayout* verticalLayout;
  QLabel* labelTitle;
  QLineEdit* inputUserName;
  QLineEdit* inputEmail;
  QLineEdit* inputPassword;
  QSpacerItem* spacer;
  QPushButton* btnLogin;
  QLabel* labelRegister;
  QLabel* labelGoQrCodeLogin;
  QWidget* widgetBottomLabel;
  QHBoxLayout* horizontalLayout;
  QLabel* labelGoDownApp;
  QLabel* labelGoLogin;
  QLabel* imgQrCode;

  // Builds the widgets on dialog and connects its slots by name. forumBaseUrl: where
  // the phone app's download page lives (no link when empty).
  void setupUi(QDialog* dialog, const QString& forumBaseUrl);
};
