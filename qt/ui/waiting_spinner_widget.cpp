/*
 * Paints a ring of lines whose opacity falls off behind a moving lead line. The timer drives it:
 * each timeout runs rotate, which advances lead and asks for a repaint, and paintEvent derives
 * each line's colour from its distance to lead. start and stop switch the timer, the visibility
 * and, when asked for, the parent's enabled state together.
 */
#include "qt/ui/waiting_spinner_widget.h"

#include <QPainter>
#include <QTimer>
#include <algorithm>
#include <cmath>

namespace nimbrel {

WaitingSpinnerWidget::WaitingSpinnerWidget(QWidget* parent, bool centred, bool disablesParent)
    : QWidget(parent), centred(centred), disablesParent(disablesParent) {
  initialize();
}

WaitingSpinnerWidget::~WaitingSpinnerWidget() = default;

void WaitingSpinnerWidget::initialize() {
  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, &WaitingSpinnerWidget::rotate);
  applyFixedSize();
  applyInterval();
  hide();
}

// The square just holds the ring: with radius 10 and line length 10 its side is 2 * (10 + 10) = 40
// pixels.
void WaitingSpinnerWidget::applyFixedSize() {
  const int side = 2 * (innerRadius + lineLength);
  setFixedSize(side, side);
}

void WaitingSpinnerWidget::applyInterval() {
  // Truncated: 1000 / (20 * pi / 2) = 31.83 gives 31 ms.
  timer_->setInterval(static_cast<int>(1000.0 / (lines * revolutionsPerSecond)));
}

void WaitingSpinnerWidget::placeOnParent() {
  QWidget* owner = parentWidget();
  if (owner == nullptr || !centred) return;
  move(owner->width() / 2 - width() / 2, owner->height() / 2 - height() / 2);
}

void WaitingSpinnerWidget::start() {
  placeOnParent();
  spinning = true;
  show();
  if (parentWidget() != nullptr && disablesParent) parentWidget()->setEnabled(false);
  if (!timer_->isActive()) {
    timer_->start();
    lead = 0;
  }
}

void WaitingSpinnerWidget::stop() {
  spinning = false;
  hide();
  if (parentWidget() != nullptr && disablesParent) parentWidget()->setEnabled(true);
  if (timer_->isActive()) {
    timer_->stop();
    lead = 0;
  }
}

void WaitingSpinnerWidget::rotate() {
  if (++lead >= lines) lead = 0;
  update();
}

int WaitingSpinnerWidget::trailDistance(int line, int lead, int count) {
  const int distance = lead - line;
  return distance < 0 ? distance + count : distance;
}

QColor WaitingSpinnerWidget::trailColor(int distance, int count, double fadePercent, double minOpacityPercent,
                                        QColor colour) {
  if (distance == 0) return colour;
  const double minAlpha = minOpacityPercent / 100.0;
  // For 20 lines and 80 percent this is ceil(19 * 0.8) = 16: distances 1 to 16 fade, 17 to 19 get
  // the minimum.
  const double threshold = std::ceil((count - 1) * fadePercent / 100.0);
  if (distance > threshold) {
    colour.setAlphaF(minAlpha);
    return colour;
  }
  // Dividing by threshold + 1 leaves the last fading line one step above the minimum, and keeps
  // the divisor above zero when threshold is 0.
  const double step = (colour.alphaF() - minAlpha) / (threshold + 1);
  colour.setAlphaF(std::clamp(colour.alphaF() - step * distance, 0.0, 1.0));
  return colour;
}

void WaitingSpinnerWidget::paintEvent(QPaintEvent*) {
  // Placing again at each paint lets a centred spinner follow a parent whose size has changed
  // since start.
  placeOnParent();
  QPainter painter(this);
  painter.fillRect(rect(), Qt::transparent);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(Qt::NoPen);
  if (lead >= lines) lead = 0;
  const int centre = innerRadius + lineLength;
  for (int i = 0; i < lines; ++i) {
    painter.save();
    painter.translate(centre, centre);
    painter.rotate(360.0 * i / lines);
    painter.translate(innerRadius, 0);
    const int distance = trailDistance(i, lead, lines);
    painter.setBrush(trailColor(distance, lines, trailFadePercentage, minimumTrailOpacity, colour));
    painter.drawRoundedRect(QRect(0, -(lineWidth / 2), lineLength, lineWidth), roundness, roundness,
                            Qt::RelativeSize);
    painter.restore();
  }
}

}  // namespace nimbrel
