/*
 * Drives a WaitingSpinnerWidget on a real parent widget and checks its visibility, its effect on
 * the parent, its rotation and its drawing. The constructor's first flag centres the spinner over
 * the parent and its second disables the parent while it turns. The turning state is read through
 * leadLine(), which the timer advances after start(), or which a test advances itself with
 * rotate(). The static trail functions are checked as plain arithmetic, the painting by reading
 * pixels.
 */
#include "qt/ui/waiting_spinner_widget.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>
#include <cmath>

namespace nimbrel::test {
namespace {

TEST(WaitingSpinnerWidgetTest, StartsHiddenAndCentresOverADisabledParent) {
  QWidget parent;
  parent.resize(469, 234);
  auto* button = new QPushButton(&parent);
  parent.show();
  WaitingSpinnerWidget spinner(&parent, true, true);
  EXPECT_FALSE(spinner.isVisible());
  EXPECT_EQ(spinner.size(), QSize(40, 40));
  EXPECT_EQ(spinner.timer()->interval(), 31);  // 1000 / (20 * pi / 2) = 31.83, truncated

  spinner.start();
  EXPECT_TRUE(spinner.isVisible());
  // Integer halves less half the spinner's 40 pixels: 234 - 20 = 214 across and 117 - 20 = 97
  // down.
  EXPECT_EQ(spinner.pos(), QPoint(469 / 2 - 20, 234 / 2 - 20));
  EXPECT_FALSE(parent.isEnabled());
  EXPECT_FALSE(button->isEnabled());
  ASSERT_TRUE(QTest::qWaitFor([&] { return spinner.leadLine() >= 3; }, 5000));
  spinner.start();  // keeps turning where it is
  EXPECT_GE(spinner.leadLine(), 3);

  spinner.stop();
  EXPECT_FALSE(spinner.isVisible());
  EXPECT_TRUE(parent.isEnabled());
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(spinner.leadLine(), 0);
  spinner.start();
  EXPECT_EQ(spinner.leadLine(), 0);
  spinner.stop();
}

TEST(WaitingSpinnerWidgetTest, WithoutTheFlagsItNeitherMovesNorDisables) {
  QWidget parent;
  parent.resize(300, 200);
  WaitingSpinnerWidget spinner(&parent, false, false);
  spinner.move(5, 6);
  spinner.start();
  EXPECT_EQ(spinner.pos(), QPoint(5, 6));
  EXPECT_TRUE(parent.isEnabled());
  spinner.stop();
}

TEST(WaitingSpinnerWidgetTest, TwentyStepsComeBackToTheStartAndTheTrailFades) {
  QWidget parent;
  WaitingSpinnerWidget spinner(&parent, true, true);
  for (int i = 0; i < 20; ++i) spinner.rotate();
  EXPECT_EQ(spinner.leadLine(), 0);
  spinner.rotate();
  EXPECT_EQ(spinner.leadLine(), 1);

  EXPECT_EQ(WaitingSpinnerWidget::trailDistance(5, 5, 20), 0);
  EXPECT_EQ(WaitingSpinnerWidget::trailDistance(4, 5, 20), 1);
  EXPECT_EQ(WaitingSpinnerWidget::trailDistance(6, 5, 20), 19);
  const double pi = 3.14159265358979323846;
  const QColor black(Qt::black);
  EXPECT_EQ(WaitingSpinnerWidget::trailColor(0, 20, 80, pi, black).alphaF(), 1.0);
  EXPECT_NEAR(WaitingSpinnerWidget::trailColor(1, 20, 80, pi, black).alphaF(), 0.943, 0.002);
  // Opacity falls by (1 - pi/100) / 17, about 0.057 a step, up to distance 16; from 17 on it stays
  // at the minimum pi/100.
  EXPECT_NEAR(WaitingSpinnerWidget::trailColor(16, 20, 80, pi, black).alphaF(), 0.0887, 0.003);
  EXPECT_NEAR(WaitingSpinnerWidget::trailColor(17, 20, 80, pi, black).alphaF(), pi / 100, 0.002);
  EXPECT_NEAR(WaitingSpinnerWidget::trailColor(19, 20, 80, pi, black).alphaF(), pi / 100, 0.002);
}

TEST(WaitingSpinnerWidgetTest, PaintsTheLeadLineDarkest) {
  QWidget parent;
  parent.resize(100, 100);
  WaitingSpinnerWidget spinner(&parent, true, false);
  spinner.start();
  QImage image(spinner.size(), QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  spinner.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  // Line 0 (the lead) points right from the centre (20, 20), from x 30 to 40; line 1,
  // the faintest, turns 18 degrees clockwise (down on screen), line 19 as far up.
  EXPECT_GT(qAlpha(image.pixel(34, 20)), 200);
  EXPECT_LT(qAlpha(image.pixel(34, 25)), 30);
  EXPECT_GT(qAlpha(image.pixel(34, 15)), 150);
  spinner.stop();
}

}  // namespace
}  // namespace nimbrel::test
