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
  void setRowWidget(QListWidgetItem* item, QWidget* widget);

 protected:
  void updateEditorGeometries() override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  // The first row whose rectangle ends at or below the top of the view.
  int firstRowFrom(int top) const;

  std::vector<QPointer<QWidget>> shown_;
  bool placing_ = false;
};

}  // namespace nimbrel
