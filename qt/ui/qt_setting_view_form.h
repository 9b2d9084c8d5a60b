#pragma once

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWidget>

// The widgets of the settings page (850 x 600): one column of the download folder,
// the three options, the player plug-in, the support lines, the problem-report text
// and the sign-out button.
class Ui_QTSettingView {
 public:
  QWidget* verticalWidget;
  QVBoxLayout* verticalLayout;
  QWidget* horizontalWidget;
  QHBoxLayout* horizontalLayout;
  QLabel* label;
  QLabel* labelStorePath;
  QLabel* labelChooseStorePath;
  QCheckBox* checkBoxDownloadCompleteNotify;
  QCheckBox* checkBoxMagnetDownCompleteAutoOpen;
  QCheckBox* checkBoxCheckLink;
  QLabel* labelDownloadPlayPlugin;
  QLabel* labelVideoPlayPluginNotice;
  QLineEdit* lineEdit;
  QLabel* labelInfo;
  QLabel* label_2;
  QTextEdit* textEdit;
  QPushButton* btnLogout;

  // Builds the widgets on page and connects its slots by name.
  void setupUi(QWidget* page);
};
