#include "qt/ui/row_list_widget.h"

#include <QAbstractItemDelegate>
#include <QCoreApplication>
#include <algorithm>

namespace nimbrel {

RowListWidget::RowListWidget(QWidget* parent) : QListWidget(parent) {}

void RowListWidget::setRowWidget(QListWidgetItem* item, QWidget* widget) {
  setItemWidget(item, widget);
  // The next layout pass shows it if it is in view.
  if (widget != nullptr) widget->hide();
  if (++rowsSet_ % kRowBatch == 0) QCoreApplication::removePostedEvents(nullptr, QEvent::PolishRequest);
}

int RowListWidget::firstRowFrom(int top) const {
  // Rows are laid out from the top down, so their rectangles are in order.
  int low = 0;
  int high = count();
  while (low < high) {
    const int middle = low + (high - low) / 2;
    if (visualRect(model()->index(middle, 0)).bottom() < top) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

void RowListWidget::updateEditorGeometries() {
  if (placing_) return;
  placing_ = true;
  // A layout still to come places the rows itself, and calls back here.
  executeDelayedItemsLayout();
  const QRect area = viewport()->rect();
  QStyleOptionViewItem option = viewOptions();
  std::vector<QWidget*> nowShown;
  for (int row = firstRowFrom(area.top()); row < count(); ++row) {
    const QModelIndex index = model()->index(row, 0);
    const QRect rect = visualRect(index);
    if (rect.top() > area.bottom()) break;
    QWidget* widget = indexWidget(index);
    if (widget == nullptr || !rect.isValid()) continue;
    option.rect = rect;
    if (QAbstractItemDelegate* delegate = itemDelegate(index)) {
      delegate->updateEditorGeometry(widget, option, index);
    } else {
      widget->setGeometry(rect);
    }
    widget->show();
    nowShown.emplace_back(widget);
  }
  std::sort(nowShown.begin(), nowShown.end());
  for (const QPointer<QWidget>& widget : shown_) {
    if (widget && !std::binary_search(nowShown.begin(), nowShown.end(), widget.data())) widget->hide();
  }
  shown_.assign(nowShown.begin(), nowShown.end());
  placing_ = false;
}

void RowListWidget::scrollContentsBy(int dx, int dy) {
  QListWidget::scrollContentsBy(dx, dy);
  updateEditorGeometries();
}

}  // namespace nimbrel
