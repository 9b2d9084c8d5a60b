#pragma once
// The widgets shared by the cloud task row and the cloud file row: a hover menu of
// icon labels at the right, the name, the state line with the "本地已下载" mark, and a
// thin progress line. Placed by geometry on an 820 x 76 row.
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QWidget>

namespace nimbrel {

// The tooltip look of every icon label of the cloud rows.
extern const char* const kCloudRowTooltipStyle;

// Asks "是否删除该云下载任务?" in a modal box over parent, Cancel the default; true
// for "删除". The box is safe against parent going away meanwhile.
bool askCloudDelete(QWidget* parent);

// The hover menu of a cloud row: HoverEnter shows menu, HoverLeave hides it; true
// when event was one of them.
bool showMenuOnHover(QWidget* menu, QEvent* event);

class CloudRowForm {
 public:
  QWidget* horizontalWidgetMenu;
  QHBoxLayout* horizontalLayout_2;
  QLabel* labelMenuStartOrStop;
  QLabel* labelMenuDelete;
  QLabel* labelMenuDetail = nullptr;  // the task row's only
  QWidget* horizontalWidget;
  QHBoxLayout* horizontalLayout;
  QLabel* labelDownFileSize;
  QLabel* labelLocalDown;
  QLabel* labelName;
  QProgressBar* progressBar;

 protected:
  // top: y of the menu; the name, state line and progress line follow 5, 34 and 69
  // pixels lower. withDetail adds labelMenuDetail.
  void build(QWidget* row, const char* objectName, int top, bool withDetail);
};

// The cloud task row's form.
class Ui_QTNetdiskDownloadItemVIew : public CloudRowForm {
 public:
  void setupUi(QWidget* row) { build(row, "QTNetdiskDownloadItemVIew", 5, true); }
};

// The cloud file row's form: no file-list label, one pixel lower.
class Ui_QTNetdiskDownDetailItemView : public CloudRowForm {
 public:
  void setupUi(QWidget* row) { build(row, "QTNetdiskDownDetailItemView", 6, false); }
};

}  // namespace nimbrel
