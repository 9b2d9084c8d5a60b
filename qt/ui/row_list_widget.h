#pragma once

#include <QListWidget>
#include <QPointer>
#include <vector>

namespace nimbrel {

// A list whose rows are widgets (setItemWidget), of which only the rows in view are
// shown. A plain list view shows and places every row widget on each layout pass, so
// a list of thousands of rows shows, paints and moves thousands of widgets, each
// checked against all of its siblings: the cost grew with the square of the rows.
// Rows out of view are hidden here and shown as they scroll in.
class RowListWidget : public QListWidget {
  Q_OBJECT

 public:
  explicit RowListWidget(QWidget* parent = nullptr);

  // Sets the row widget of item as setItemWidget does, hidden until it is in view.
  // Every widget made posts a request to be polished, and Qt looks through all the
  // thread's posted events whenever a widget that has one posts another (each new
  // row's layout does): thousands of rows made in one turn cost rows x widgets. The
  // requests are dropped every kRowBatch rows set: a widget is polished anyway when it
  // is first shown, and rows out of view need not be.
  void setRowWidget(QListWidgetItem* item, QWidget* widget);
  static constexpr int kRowBatch = 64;

 protected:
  void updateEditorGeometries() override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  // The first row whose rectangle ends at or below the top of the view.
  int firstRowFrom(int top) const;

  std::vector<QPointer<QWidget>> shown_;
  bool placing_ = false;
  int rowsSet_ = 0;
};

}  // namespace nimbrel
