/*
 * Builds the widget tree of a cloud row in code and gives the rows their delete question and hover
 * switch. The widgets are all children or grandchildren of the row, so Qt deletes them with it and
 * the form only holds pointers. The name, the progress line and the two containers sit at fixed
 * coordinates counted from top, while layouts arrange the labels inside the containers.
 */
#include "qt/web/cloud_row_form.h"

#include <QEvent>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QSpacerItem>

namespace nimbrel {

const char* const kCloudRowTooltipStyle =
    "QToolTip{border:1px solid rgb(118, 118, 118); background-color: #ffffff; color:#484848; font-size:12px;}";

namespace {

QLabel* menuLabel(QWidget* parent, const char* name, const char* pixmap, int side, const QString& tip) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setMaximumSize(side, side);
  label->setPixmap(QPixmap(pixmap));
  label->setScaledContents(true);
  label->setToolTip(tip);
  label->setStyleSheet(kCloudRowTooltipStyle);
  return label;
}

// Works on a copy of the widget's font, so family and weight stay as they were and only the size
// changes.
void setPointSize(QWidget* widget, int points) {
  QFont font = widget->font();
  font.setPointSize(points);
  widget->setFont(font);
}

}  // namespace

bool askCloudDelete(QWidget* parent) {
  auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("删除云下载提示"),
                              QStringLiteral("是否删除该云下载任务?"), QMessageBox::Ok | QMessageBox::Cancel, parent);
  box->button(QMessageBox::Ok)->setText(QStringLiteral("删除"));
  box->button(QMessageBox::Cancel)->setText(QStringLiteral("取消"));
  // Enter then cancels, so a stray key press does not delete the task.
  box->setDefaultButton(QMessageBox::Cancel);
  // exec runs its own event loop, in which parent can be destroyed and take the box with it. The
  // guard is then null and deleting it does nothing, whereas deleting box would free it twice.
  QPointer<QMessageBox> guard(box);
  const bool confirmed = box->exec() == QMessageBox::Ok;
  delete guard.data();
  return confirmed;
}

// Qt sends hover events only to widgets with the WA_Hover attribute, so a row that forwards its
// events here needs it set.
bool showMenuOnHover(QWidget* menu, QEvent* event) {
  if (event->type() == QEvent::HoverEnter) {
    menu->show();
    return true;
  }
  if (event->type() == QEvent::HoverLeave) {
    menu->hide();
    return true;
  }
  return false;
}

// Call it once per row, before any of the pointers is used. With top 5 the progress line lies at y
// 74, with top 6 at y 75, the last pixel line of a row 76 high; a larger top would push it out of
// view.
void CloudRowForm::build(QWidget* row, const char* objectName, int top, bool withDetail) {
  row->setObjectName(objectName);
  row->resize(820, 76);

  horizontalWidgetMenu = new QWidget(row);
  horizontalWidgetMenu->setObjectName("horizontalWidgetMenu");
  horizontalWidgetMenu->setGeometry(530, top, 301, 45);
  horizontalWidgetMenu->setStyleSheet("background-color: transparent;");
  horizontalLayout_2 = new QHBoxLayout(horizontalWidgetMenu);
  horizontalLayout_2->setObjectName("horizontalLayout_2");
  horizontalLayout_2->setSpacing(10);
  const QMargins margins = horizontalLayout_2->contentsMargins();
  // Only the left margin is cleared; the other three keep the style's values.
  horizontalLayout_2->setContentsMargins(0, margins.top(), margins.right(), margins.bottom());
  // The expanding spacer takes the free width and pushes the icons to the right edge, whether two
  // or three follow.
  horizontalLayout_2->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  labelMenuStartOrStop = menuLabel(horizontalWidgetMenu, "labelMenuStartOrStop", ":/image/menu/icon_menu_start.png", 22,
                                   QStringLiteral("下载到本地"));
  horizontalLayout_2->addWidget(labelMenuStartOrStop);
  labelMenuDelete = menuLabel(horizontalWidgetMenu, "labelMenuDelete", ":/image/menu/icon_menu_delete.png", 22,
                              QStringLiteral("删除云下载"));
  horizontalLayout_2->addWidget(labelMenuDelete);
  // Without the detail label the pointer stays null, so code shared by both rows has to test it
  // before use.
  if (withDetail) {
    labelMenuDetail = menuLabel(horizontalWidgetMenu, "labelMenuDetail", ":/image/menu/icon_menu_detail.png", 21,
                                QStringLiteral("打开文件列表"));
    horizontalLayout_2->addWidget(labelMenuDetail);
  }

  horizontalWidget = new QWidget(row);
  horizontalWidget->setObjectName("horizontalWidget");
  // Starts at top + 34 while the menu reaches down to top + 45, so the two overlap by 11 pixels;
  // the transparent backgrounds keep both visible.
  horizontalWidget->setGeometry(20, top + 34, 820, 31);
  horizontalWidget->setStyleSheet("background-color: transparent;");
  horizontalLayout = new QHBoxLayout(horizontalWidget);
  horizontalLayout->setObjectName("horizontalLayout");
  horizontalLayout->setSpacing(0);
  horizontalLayout->setContentsMargins(0, 0, 10, 0);
  labelDownFileSize = new QLabel(horizontalWidget);
  labelDownFileSize->setObjectName("labelDownFileSize");
  labelDownFileSize->setMinimumSize(100, 40);
  setPointSize(labelDownFileSize, 11);
  labelDownFileSize->setLineWidth(1);
  labelDownFileSize->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  horizontalLayout->addWidget(labelDownFileSize);
  horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  labelLocalDown = new QLabel(horizontalWidget);
  labelLocalDown->setObjectName("labelLocalDown");
  labelLocalDown->setMinimumSize(80, 40);
  setPointSize(labelLocalDown, 12);
  labelLocalDown->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  labelLocalDown->setMargin(0);
  horizontalLayout->addWidget(labelLocalDown);

  labelName = new QLabel(row);
  labelName->setObjectName("labelName");
  labelName->setGeometry(20, top + 5, 551, 31);
  setPointSize(labelName, 13);
  labelName->setStyleSheet("background-color: transparent;");

  progressBar = new QProgressBar(row);
  progressBar->setObjectName("progressBar");
  progressBar->setGeometry(20, top + 69, 820, 1);
  progressBar->setMaximumHeight(2);
  progressBar->setStyleSheet("background-color: transparent;");
  progressBar->setValue(0);
  // A line one pixel high has no room for the percentage text.
  progressBar->setTextVisible(false);
}

}  // namespace nimbrel
