/*
 * Shows a short message that fades in, waits, fades out and frees itself. show() starts the
 * fade-in and the display timer; the timer calls hideAnimation(), which runs the same animation
 * backwards. The end of each fade calls hide(), which acts only at opacity 0. A pop-up is
 * therefore gone about 4000 ms after it was shown.
 */
#include "qt/ui/pop_up.h"

#include <QApplication>
#include <QPainter>
#include <QScreen>
#include <QTimer>

namespace nimbrel {

namespace {
constexpr int kFadeInMs = 150;
constexpr int kDisplayMs = 3000;
constexpr int kFadeOutMs = 1000;
constexpr int kParentBottomGap = 20;  // pixels between the pop-up and the parent's bottom edge
constexpr int kDesktopInset = 36;     // pixels from the desktop's right and bottom edges
}  // namespace

PopUp::PopUp(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)), parent_(parent) {
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);

  animation_.setParent(this);
  animation_.setTargetObject(this);
  // The animation writes through the popupOpacity property, so each step lands in
  // setPopupOpacity() and changes the window.
  animation_.setPropertyName("popupOpacity");
  connect(&animation_, &QAbstractAnimation::finished, this, &PopUp::hide);

  label_.setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  label_.setStyleSheet(
      "QLabel { color : white; margin-top: 6px;margin-bottom: 6px;margin-left: 10px;margin-right: 10px; }");
  layout_.addWidget(&label_, 0, 0);
  setLayout(&layout_);

  connect(timer_, &QTimer::timeout, this, &PopUp::hideAnimation);
}

// The members leave the widget tree as they are destroyed (layout, then label), before
// QWidget's destructor deletes the remaining children.
PopUp::~PopUp() = default;

void PopUp::setPopupOpacity(float value) {
  popupOpacity_ = value;
  setWindowOpacity(value);
}

void PopUp::setPopupText(const QString& text) {
  label_.setText(text);
  // show() places the window by its current width and height, so the size has to fit the text
  // before that call.
  adjustSize();
}

void PopUp::show() {
  // The window starts fully transparent, so it does not flash up before the first animation step.
  setWindowOpacity(0.0);
  animation_.setDuration(kFadeInMs);
  animation_.setStartValue(0.0f);
  animation_.setEndValue(1.0f);

  const int w = width();
  const int h = height();
  if (parent_ != nullptr) {
    const QRect parentRect = parent_->geometry();
    // Centred, 20 pixels above the lower edge. For a parent at (100, 50) of 1000 x 600 and a
    // pop-up of 200 x 40, x is 100 + 500 - 100 = 500 and y is 50 + 600 - 20 - 40 = 590.
    setGeometry(parentRect.x() + parentRect.width() / 2 - w / 2,
                parentRect.y() + parentRect.height() - kParentBottomGap - h, w, h);
  } else {
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen != nullptr ? screen->availableGeometry() : QRect();
    setGeometry(area.x() + area.width() - w - kDesktopInset, area.y() + area.height() - h - kDesktopInset, w,
                h);
  }

  // The qualified name is needed: a plain show() would call this method again.
  QWidget::show();
  animation_.start();
  timer_->start(kDisplayMs);
}

void PopUp::hideAnimation() {
  // The timer repeats, so without the stop it would restart the fade-out every 3000 ms.
  timer_->stop();
  animation_.setDuration(kFadeOutMs);
  animation_.setStartValue(1.0f);
  animation_.setEndValue(0.0f);
  animation_.start();
}

void PopUp::hide() {
  // After the fade-in the opacity is 1 and nothing happens; after the fade-out it is exactly 0,
  // the end value.
  if (getPopupOpacity() == 0.0f) {
    QWidget::hide();
    deleteLater();
  }
}

void PopUp::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(0, 0, 0, 180));
  // The box is inset by 5 pixels on each side, so a 200 x 40 window shows one of 190 x 30.
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(QRect(5, 5, width() - 10, height() - 10), 10, 10, Qt::AbsoluteSize);
}

PopUp* showPopUp(QWidget* parent, const QString& text) {
  auto* popUp = new PopUp(parent);
  popUp->setPopupText(text);
  popUp->adjustSize();
  popUp->show();
  return popUp;
}

}  // namespace nimbrel
