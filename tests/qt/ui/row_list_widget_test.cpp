/*
 * Checks that the list shows the row widgets whose items meet the view, and hides the others. The
 * fixture fills a list with labels and keeps their pointers in rows, where the position must match
 * the model's row. Tests scroll, resize or remove rows, call settle() so that the posted layout
 * runs, and then compare visibility and geometry with the item rectangles.
 */
#include "qt/ui/row_list_widget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QScrollBar>
#include <QtTest/QTest>
#include <vector>

namespace nimbrel::test {
namespace {

// A list of 200 rows of 80 pixels, 4 or 5 of them in view.
class RowListWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    list.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list.setSpacing(1);
    list.resize(300, 330);
    for (int i = 0; i < kRows; ++i) {
      auto* item = new QListWidgetItem(&list);
      item->setSizeHint(QSize(280, 80));
      auto* row = new QLabel(QString::number(i));
      list.setRowWidget(item, row);
      rows.push_back(row);
    }
    list.show();
    settle();
  }

  // The layout runs on a posted request.
  void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  }

  // Every row widget is shown exactly when its item meets the view, and then sits on it.
  void expectOnlyTheRowsInViewShown() {
    const QRect area = list.viewport()->rect();
    int shown = 0;
    for (int i = 0; i < kRows; ++i) {
      // Entries of deleted widgets are null and are passed over.
      if (rows[i] == nullptr) continue;
      const QRect rect = list.visualRect(list.model()->index(i, 0));
      const bool inView = rect.intersects(area);
      EXPECT_EQ(rows[i]->isVisible(), inView) << "row " << i;
      if (inView) {
        EXPECT_EQ(rows[i]->geometry(), rect) << "row " << i;
      }
      shown += rows[i]->isVisible();
    }
    EXPECT_GE(shown, 1);
    // Rows cut at the edges add to the full ones: a view about 330 high gives 4 + 2 = 6 at most.
    EXPECT_LE(shown, area.height() / 80 + 2);
  }

  static constexpr int kRows = 200;
  RowListWidget list;
  std::vector<QWidget*> rows;
};

TEST_F(RowListWidgetTest, OnlyTheRowsInViewAreShownWhereverTheListIsScrolled) {
  expectOnlyTheRowsInViewShown();
  EXPECT_TRUE(rows[0]->isVisible());

  QScrollBar* scroll = list.verticalScrollBar();
  // The extra 37 pixels shift the rows against the view's edges; going back to 0 tests scrolling
  // upwards.
  for (int value : {scroll->maximum() / 2, scroll->maximum() / 2 + 37, scroll->maximum(), 0}) {
    scroll->setValue(value);
    settle();
    SCOPED_TRACE(value);
    expectOnlyTheRowsInViewShown();
  }
  list.scrollToItem(list.item(150));
  settle();
  EXPECT_TRUE(rows[150]->isVisible());
  expectOnlyTheRowsInViewShown();
}

TEST_F(RowListWidgetTest, AGrownViewShowsMoreRowsAndRemovedRowsAreLetGo) {
  list.resize(300, 900);
  settle();
  expectOnlyTheRowsInViewShown();
  // Row 9 starts a little below 9 * 80 = 720 pixels: inside a height of 900, outside the former
  // 330.
  EXPECT_TRUE(rows[9]->isVisible());

  // Rows deleted while shown: the next placing pass does not touch them.
  for (int i = 0; i < 3; ++i) {
    // The widgets go before their items, so for a moment the list holds items whose widgets no
    // longer exist.
    delete rows[i];
    rows[i] = nullptr;
  }
  list.model()->removeRows(0, 3);
  // Dropping the three entries makes rows[i] match model row i again, now for 197 rows.
  rows.erase(rows.begin(), rows.begin() + 3);
  settle();
  list.verticalScrollBar()->setValue(400);
  settle();
  const QRect area = list.viewport()->rect();
  for (int i = 0; i < kRows - 3; ++i) {
    EXPECT_EQ(rows[i]->isVisible(), list.visualRect(list.model()->index(i, 0)).intersects(area)) << "row " << i;
  }
}

}  // namespace
}  // namespace nimbrel::test
