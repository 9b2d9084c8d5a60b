#include "qt/ui/row_list_widget.h"

#include <QAbstractItemDelegate>
#include <QCoreApplication>
#include <QScrollBar>
#include <algorithm>

namespace nimbrel {

RowListWidget::RowListWidget(QWidget* parent) : QListWidget(parent) {}

void RowListWidget::setRowWidget(QListWidgetItem* item, QWidget* widget) {
  setItemWidget(item, widget);
  // The next layout pass shows it if it is in view.
  if (widget != nullptr) widget->hide();
  if (++rowsSet_ % kRowBatch == 0) QCoreApplication::removePostedEvents(nullptr, QEvent::PolishRequest);
}

void RowListWidget::matchRowCount(int n, QSize rowSize, const std::function<QWidget*()>& makeRow) {
  const int rows = count();
  if (rows < n) {
    // A shown view lays out every row widget again after each inserted row, and
    // each item inserted makes it visit every row widget it holds.
    const bool wasShown = isVisible();
    const int scroll = verticalScrollBar()->value();
    if (wasShown) hide();
    for (int i = rows; i < n; ++i) (new QListWidgetItem(this))->setSizeHint(rowSize);
    if (!make_) {
      for (int i = rows; i < n; ++i) setRowWidget(item(i), makeRow());
    }
    if (wasShown) {
      show();
      verticalScrollBar()->setValue(scroll);
    }
  } else if (rows > n) {
    for (int i = n; i < rows; ++i) delete itemWidget(item(i));
    // One removal of the block: the view updates its index of row widgets once.
    model()->removeRows(n, rows - n);
  }
}

void RowListWidget::setRowSource(std::function<QWidget*()> make, std::function<void(int, QWidget*)> bind) {
  make_ = std::move(make);
  bind_ = std::move(bind);
}

void RowListWidget::placeRows() { updateEditorGeometries(); }

void RowListWidget::bindShownRows() {
  if (!bind_) return;
  for (int row = shownFirst_; row < shownEnd_ && row < count(); ++row) {
    if (QWidget* widget = itemWidget(item(row))) bind_(row, widget);
  }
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
  QRect area = viewport()->rect();
  // A viewport is sized when its list is first shown.
  if (!isVisible()) area.setHeight(std::max(area.height(), height()));
  QStyleOptionViewItem option = viewOptions();
  std::vector<QWidget*> before;
  before.reserve(shown_.size());
  for (const QPointer<QWidget>& widget : shown_) {
    if (widget) before.emplace_back(widget.data());
  }
  std::sort(before.begin(), before.end());
  std::vector<QWidget*> nowShown;
  shownFirst_ = firstRowFrom(area.top());
  shownEnd_ = shownFirst_;
  for (int row = shownFirst_; row < count(); ++row) {
    const QModelIndex index = model()->index(row, 0);
    const QRect rect = visualRect(index);
    if (rect.top() > area.bottom()) break;
    shownEnd_ = row + 1;
    QWidget* widget = indexWidget(index);
    if (widget == nullptr && make_ && rect.isValid()) {
      widget = make_();
      setRowWidget(item(row), widget);
    }
    if (widget == nullptr || !rect.isValid()) continue;
    option.rect = rect;
    if (QAbstractItemDelegate* delegate = itemDelegate(index)) {
      delegate->updateEditorGeometry(widget, option, index);
    } else {
      widget->setGeometry(rect);
    }
    if (bind_ && !std::binary_search(before.begin(), before.end(), widget)) bind_(row, widget);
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
