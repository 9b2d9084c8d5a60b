#pragma once

#include <QGridLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QWidget>

class QTimer;

namespace nimbrel {

// A short transient message: a dark rounded box with one line of white text that fades
// in (150 ms) near the bottom of its parent window, or at the bottom right of the desktop
// without a parent, stays until 3000 ms after the show and fades out (1000 ms). It never
// takes the keyboard focus. Interface thread only. A faded-out pop-up deletes itself.
class PopUp : public QWidget {
  Q_OBJECT
  Q_PROPERTY(float popupOpacity READ getPopupOpacity WRITE setPopupOpacity)

 public:
  explicit PopUp(QWidget* parent = nullptr);
  ~PopUp() override;

  float getPopupOpacity() const { return popupOpacity_; }
  void setPopupOpacity(float value);

 public slots:
  void setPopupText(const QString& text);
  // Places the pop-up, starts the fade-in and the 3000 ms display timer.
  void show();
  // Stops the display timer and starts the 1000 ms fade-out.
  void hideAnimation();
  // Hides (and releases) the pop-up, but only once its opacity is exactly 0.
  void hide();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel label_;
  QGridLayout layout_;
  QPropertyAnimation animation_;
  float popupOpacity_ = 0.0f;
  QTimer* timer_;
  QWidget* parent_;
};

// Creates a pop-up for parent (may be null) with the text and shows it. The caller keeps
// no pointer: the pop-up frees itself after fading out, or goes with its parent.
PopUp* showPopUp(QWidget* parent, const QString& text);

}  // namespace nimbrel
