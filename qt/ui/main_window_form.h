#pragma once

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStatusBar>
#include <QVBoxLayout>
#include <QWidget>

#include "qt/ui/row_list_widget.h"

class QMainWindow;

// The widgets of the main window, placed by geometry on a 1010 x 600 window.
class Ui_MainWindow {
 public:
  QWidget* centralwidget;
  QWidget* viewLeft;
  QWidget* verticalLayoutWidget;
  QVBoxLayout* layoutLeft;
  QWidget* horizontalWidget_4;
  QFrame* frame;
  QLabel* imgUser;
  QLabel* labelUserName;
  QListWidget* listWidgetLeft;
  QWidget* horizontalWidget_2;
  QWidget* horizontalWidget_3;
  QWidget* horizontalWidget;
  QHBoxLayout* horizontalLayout_6;
  QPushButton* btnAddDownLink;
  QPushButton* btnOpenTorrent;
  QPushButton* btnStartAll;
  QPushButton* btnStopAll;
  QPushButton* btnDeleteAll;
  nimbrel::RowListWidget* listWidget;
  QLabel* labelInfo;
  QLabel* imgEmpty;
  QStatusBar* statusbar;

  // Builds the widgets on window and connects its slots by name.
  void setupUi(QMainWindow* window);
};
