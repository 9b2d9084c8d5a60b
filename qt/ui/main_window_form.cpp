/*
 * Builds the main window's widget tree in code: a left column with the user area and category
 * list, a tool bar, the task list, and two labels laid over that list. The main areas sit at fixed
 * coordinates in the central widget, while layouts arrange only the left column and the tool
 * buttons. Each widget gets a parent, which owns it, and an object name. setupUi fills the form's
 * pointers, so it must run before anything uses them, and it ends by connecting the window's slots
 * through those names.
 */
#include "qt/ui/main_window_form.h"

#include <QMainWindow>
#include <QSpacerItem>

namespace {

const char* const kToolButtonStyle =
    "QPushButton{border:none; border-radius:2px; padding:2px 4px; color:#707070; font-family:\"PingFang SC\"; "
    "font-size:13pt;}";

// The layout installs itself on the row through its constructor. The parent only owns the row; the
// caller still has to add it to a layout for it to be positioned.
QWidget* emptyRow(QWidget* parent, const char* name) {
  auto* row = new QWidget(parent);
  row->setObjectName(name);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(10, 0, 0, 0);
  return row;
}

// The name matters beyond styling: connectSlotsByName uses it to find the button's clicked slot.
QPushButton* toolButton(QWidget* parent, const char* name, const QString& text, const char* icon, QSize iconSize) {
  auto* button = new QPushButton(parent);
  button->setObjectName(name);
  button->setMinimumHeight(30);
  button->setStyleSheet(kToolButtonStyle);
  button->setText(text);
  button->setIcon(QIcon(icon));
  // A default QSize() is -1 by -1 and so invalid, which leaves the button at the style's own icon
  // size.
  if (iconSize.isValid()) button->setIconSize(iconSize);
  return button;
}

}  // namespace

void Ui_MainWindow::setupUi(QMainWindow* window) {
  window->setObjectName("MainWindow");
  window->resize(1010, 600);
  QFont font;
  font.setFamily("PingFang SC");
  window->setFont(font);

  centralwidget = new QWidget(window);
  centralwidget->setObjectName("centralwidget");

  viewLeft = new QWidget(centralwidget);
  viewLeft->setObjectName("viewLeft");
  viewLeft->setGeometry(0, 0, 160, 600);

  // Made after viewLeft, so it is stacked above it. It is 190 wide, but the tool bar and the task
  // list start at x 160 and, being created later, cover the last 30 pixels.
  verticalLayoutWidget = new QWidget(centralwidget);
  verticalLayoutWidget->setObjectName("verticalLayoutWidget");
  verticalLayoutWidget->setGeometry(0, 0, 190, 632);
  layoutLeft = new QVBoxLayout(verticalLayoutWidget);
  layoutLeft->setObjectName("layoutLeft");
  layoutLeft->setSpacing(0);
  layoutLeft->setContentsMargins(0, 0, 0, 0);

  horizontalWidget_4 = emptyRow(verticalLayoutWidget, "horizontalWidget_4");
  layoutLeft->addWidget(horizontalWidget_4);

  frame = new QFrame(verticalLayoutWidget);
  frame->setObjectName("frame");
  frame->setMinimumHeight(80);
  frame->setFrameShape(QFrame::StyledPanel);
  frame->setFrameShadow(QFrame::Raised);
  // The frame has no layout, so its children are placed by hand: the picture spans x 5 to 55 and
  // the name starts at 60.
  imgUser = new QLabel(frame);
  imgUser->setObjectName("imgUser");
  imgUser->setGeometry(5, 10, 50, 50);
  imgUser->setMaximumSize(50, 50);
  // Stretches whatever pixmap is set to the label's 50 by 50 pixels, so an avatar of another size
  // still fills it.
  imgUser->setScaledContents(true);
  imgUser->setPixmap(QPixmap(":/image/user.png"));
  labelUserName = new QLabel(frame);
  labelUserName->setObjectName("labelUserName");
  labelUserName->setGeometry(60, 0, 101, 80);
  labelUserName->setMinimumSize(60, 80);
  labelUserName->setMaximumHeight(40);
  labelUserName->setMargin(0);
  labelUserName->setStyleSheet("color:white; font-size:12pt;");
  labelUserName->setText(QStringLiteral("点击登录"));
  layoutLeft->addWidget(frame);

  listWidgetLeft = new QListWidget(verticalLayoutWidget);
  listWidgetLeft->setObjectName("listWidgetLeft");
  listWidgetLeft->setMinimumHeight(550);
  listWidgetLeft->setMaximumWidth(160);
  listWidgetLeft->setFrameShape(QFrame::NoFrame);
  listWidgetLeft->setSpacing(0);
  layoutLeft->addWidget(listWidgetLeft);

  horizontalWidget_2 = emptyRow(verticalLayoutWidget, "horizontalWidget_2");
  layoutLeft->addWidget(horizontalWidget_2);
  horizontalWidget_3 = emptyRow(verticalLayoutWidget, "horizontalWidget_3");
  layoutLeft->addWidget(horizontalWidget_3);
  // Takes up the spare height, so the widgets above stay at the top of the column.
  layoutLeft->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));

  horizontalWidget = new QWidget(centralwidget);
  horizontalWidget->setObjectName("horizontalWidget");
  horizontalWidget->setGeometry(160, 0, 841, 52);
  horizontalLayout_6 = new QHBoxLayout(horizontalWidget);
  horizontalLayout_6->setObjectName("horizontalLayout_6");
  horizontalLayout_6->setContentsMargins(15, 0, 0, 0);
  btnAddDownLink = toolButton(horizontalWidget, "btnAddDownLink", QStringLiteral("添加链接"),
                              ":/image/newicon/icon_add.png", QSize(16, 16));
  btnOpenTorrent = toolButton(horizontalWidget, "btnOpenTorrent", QStringLiteral("打开种子"),
                              ":/image/newicon/icon_add_torrent.png", QSize(17, 17));
  // This button and the two after it pass an empty QSize and keep the default icon size.
  btnStartAll = toolButton(horizontalWidget, "btnStartAll", QStringLiteral("开始"), ":/image/newicon/icon_start.png", QSize());
  btnStopAll = toolButton(horizontalWidget, "btnStopAll", QStringLiteral("暂停"), ":/image/newicon/icon_stop.png", QSize());
  btnDeleteAll = toolButton(horizontalWidget, "btnDeleteAll", QStringLiteral("删除"), ":/image/newicon/icon_delete.png", QSize());
  for (QPushButton* button : {btnAddDownLink, btnOpenTorrent, btnStartAll, btnStopAll, btnDeleteAll}) {
    horizontalLayout_6->addWidget(button);
  }
  // The expanding spacer comes last and takes the remaining width, which keeps the buttons
  // together on the left.
  horizontalLayout_6->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));

  // Covers y 50 to 580. The tool bar ends at y 52, so the list, created later, lies over its last
  // two pixels.
  listWidget = new nimbrel::RowListWidget(centralwidget);
  listWidget->setObjectName("listWidget");
  listWidget->setGeometry(160, 50, 860, 530);
  listWidget->setFrameShape(QFrame::NoFrame);
  listWidget->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  listWidget->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Scrolls by pixels instead of whole items, so a tall row can be partly scrolled out of view.
  listWidget->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  listWidget->setSpacing(1);

  // Lies at y 560 to 580, inside the list's area, and is visible there only because it is created
  // after the list. Its right edge is at x 991.
  labelInfo = new QLabel(centralwidget);
  labelInfo->setObjectName("labelInfo");
  labelInfo->setGeometry(600, 560, 391, 20);
  labelInfo->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

  // Also depends on being created after the list, to be drawn over it. It starts out visible; the
  // window's code shows or hides it according to the number of rows.
  imgEmpty = new QLabel(centralwidget);
  imgEmpty->setObjectName("imgEmpty");
  imgEmpty->setGeometry(470, 240, 200, 200);
  imgEmpty->setMinimumSize(200, 200);
  imgEmpty->setScaledContents(true);
  imgEmpty->setPixmap(QPixmap(":/image/logo_new.png"));

  // The window takes ownership of the central widget and sizes it from here on; its children keep
  // the coordinates given above.
  window->setCentralWidget(centralwidget);
  statusbar = new QStatusBar(window);
  statusbar->setObjectName("statusbar");
  window->setStatusBar(statusbar);

  // Has to come last, since it connects only children that already exist and have names. A child
  // named btnStartAll with the signal clicked is joined to on_btnStartAll_clicked; changing either
  // name breaks the link without a compile error.
  QMetaObject::connectSlotsByName(window);
}
