#pragma once

#include <QListWidget>
#include <QPointer>
#include <QSize>
#include <functional>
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

  // Makes the list n rows long. New rows (size hint rowSize) get the widget makeRow
  // returns, or none with a row source set; they are added while the list is hidden,
  // items first and widgets after, so that k new rows cost k layouts rather than
  // k * n. Rows past n are freed with their widgets in one removal.
  void matchRowCount(int n, QSize rowSize, const std::function<QWidget*()>& makeRow);

  // Rows whose widgets are made only as they first come into view: make returns a
  // new row widget, bind(row, widget) shows the row's record on it whenever the row
  // comes into view (rows out of view are bound to nothing new). A list of many
  // rows then holds widgets only for the rows that have been in view, and a refresh
  // binds only those in view (bindShownRows).
  void setRowSource(std::function<QWidget*()> make, std::function<void(int row, QWidget* widget)> bind);
  // Places the rows in view now rather than at the next layout pass, making and
  // binding the widgets of rows new to the view. A list not shown yet places the
  // rows its own height covers.
  void placeRows();
  // Binds every row in view, as last placed, again.
  void bindShownRows();

 protected:
  void updateEditorGeometries() override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  // The first row whose rectangle ends at or below the top of the view.
  int firstRowFrom(int top) const;

  std::vector<QPointer<QWidget>> shown_;
  // The rows in view at the last placing pass: [shownFirst_, shownEnd_).
  int shownFirst_ = 0;
  int shownEnd_ = 0;
  std::function<QWidget*()> make_;
  std::function<void(int, QWidget*)> bind_;
  bool placing_ = false;
  int rowsSet_ = 0;
};

}  // namespace nimbrel
