/*
 * Checks the pop-up message: its place, its look and its life from fade-in to deletion. The
 * fixture shows a window of known geometry, and the tests put pop-ups on it through showPopUp or,
 * to try hide() alone, by building one directly. The fade test does not wait in real time: it
 * finds the animation and the timer among the pop-up's children and moves them on by hand. The
 * look is checked by rendering the widget into an image and reading single pixels.
 */
#include "qt/ui/pop_up.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QWindow>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTimer>
#include <QtTest/QTest>

#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

class PopUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The position tests compute with these numbers: the horizontal centre is 100 + 400 = 500 and
    // the bottom edge 120 + 600 = 720.
    window.setGeometry(100, 120, 800, 600);
    window.show();
  }
  QWidget window;
};

TEST_F(PopUpTest, SitsCentredAboveTheBottomOfItsWindow) {
  PopUp* popUp = showPopUp(&window, "删除成功");
  const QSize size = popUp->size();
  // The bottom edge lies 20 pixels above the window's. A pop-up of 100 by 40 would sit at x = 500
  // - 50 = 450 and y = 720 - 20 - 40 = 660.
  EXPECT_EQ(popUp->geometry(), QRect(100 + 400 - size.width() / 2, 120 + 600 - 20 - size.height(), size.width(),
                                     size.height()));
  EXPECT_TRUE(popUp->isVisible());
  EXPECT_TRUE(popUp->windowFlags().testFlag(Qt::Tool));
  EXPECT_TRUE(popUp->windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(popUp->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(popUp->testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_TRUE(popUp->testAttribute(Qt::WA_ShowWithoutActivating));
  auto* label = popUp->findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), "删除成功");
  EXPECT_EQ(label->alignment(), Qt::AlignHCenter | Qt::AlignVCenter);
  EXPECT_EQ(label->styleSheet(),
            "QLabel { color : white; margin-top: 6px;margin-bottom: 6px;margin-left: 10px;margin-right: 10px; }");

  // The picture (also kept in the test's temporary folder): a dark box with rounded
  // corners, inside a transparent margin, with white text on it.
  popUp->setPopupOpacity(1.0f);
  QImage picture(popUp->size(), QImage::Format_ARGB32_Premultiplied);
  picture.fill(Qt::transparent);
  // Without DrawWindowBackground the unpainted pixels keep the transparent fill, so the alpha of
  // the margin can be tested.
  popUp->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
  picture.save(QString::fromStdString(::testing::TempDir()) + "popup.png");
  EXPECT_EQ(picture.pixelColor(1, 1).alpha(), 0);                                   // margin
  EXPECT_EQ(picture.pixelColor(6, 6).alpha(), 0);                                   // rounded corner
  // Half way down the rounded corners play no part, so this pixel shows the plain box.
  const QColor box = picture.pixelColor(12, picture.height() / 2);
  EXPECT_EQ(box.alpha(), 180);
  EXPECT_LT(box.lightness(), 10);
  int white = 0;
  // The label's rectangle is mapped to the pop-up's coordinates, which are those of the picture.
  const QRect text(label->mapTo(popUp, QPoint(0, 0)), label->size());
  for (int y = text.top(); y <= text.bottom(); ++y)
    for (int x = text.left(); x <= text.right(); ++x) white += picture.pixelColor(x, y).lightness() > 200;
  EXPECT_GT(white, 20) << "no text drawn";
}

TEST_F(PopUpTest, WithoutParentSitsAtTheBottomRightOfTheDesktop) {
  QPointer<PopUp> popUp = showPopUp(nullptr, "已复制");
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  const QSize size = popUp->size();
  // On a 1920 by 1080 area at the origin, a pop-up of 100 by 40 would sit at (1784, 1004).
  EXPECT_EQ(popUp->pos(), QPoint(area.x() + area.width() - size.width() - 36,
                                 area.y() + area.height() - size.height() - 36));
  delete popUp.data();
}

TEST_F(PopUpTest, FadesInShowsForThreeSecondsFadesOutAndGoes) {
  // The QPointer turns null when the pop-up is deleted, which the last check relies on.
  QPointer<PopUp> popUp = showPopUp(&window, "下载完成");
  auto* animation = popUp->findChild<QPropertyAnimation*>();
  auto* timer = popUp->findChild<QTimer*>();
  ASSERT_NE(animation, nullptr);
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(animation->propertyName(), "popupOpacity");
  EXPECT_EQ(animation->duration(), 150);
  EXPECT_FLOAT_EQ(animation->startValue().toFloat(), 0.0f);
  EXPECT_FLOAT_EQ(animation->endValue().toFloat(), 1.0f);
  EXPECT_TRUE(timer->isActive());
  EXPECT_EQ(timer->interval(), 3000);

  // End of the fade-in: fully visible, still shown.
  animation->setCurrentTime(150);
  EXPECT_FLOAT_EQ(popUp->getPopupOpacity(), 1.0f);
  EXPECT_TRUE(popUp->isVisible());

  // The display time ends: the fade-out starts and the timer stops (it fires once).
  timer->setInterval(0);
  // With the interval at 0 the timer fires as soon as events run. The duration going from 150 to
  // 1000 tells that the fade-out is set up.
  ASSERT_TRUE(test::waitFor([&] {
    QCoreApplication::processEvents();
    return animation->duration() == 1000;
  }));
  EXPECT_FALSE(timer->isActive());
  EXPECT_FLOAT_EQ(animation->startValue().toFloat(), 1.0f);
  EXPECT_FLOAT_EQ(animation->endValue().toFloat(), 0.0f);

  animation->setCurrentTime(1000);
  EXPECT_FLOAT_EQ(popUp->getPopupOpacity(), 0.0f);
  EXPECT_FALSE(popUp->isVisible());
  // Deferred deletions are not delivered by a plain processEvents call at this level, so they are
  // sent explicitly.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(popUp.isNull());
}

TEST_F(PopUpTest, HideDoesNothingWhileOpaque) {
  PopUp popUp(&window);
  popUp.setPopupText("x");
  popUp.show();
  popUp.setPopupOpacity(0.5f);
  popUp.hide();
  EXPECT_TRUE(popUp.isVisible());
}

TEST_F(PopUpTest, TwoMessagesLieAtTheSamePlace) {
  PopUp* first = showPopUp(&window, "第一条");
  PopUp* second = showPopUp(&window, "第二条");
  EXPECT_NE(first, second);
  EXPECT_EQ(first->geometry(), second->geometry());
}

TEST_F(PopUpTest, LongTextWidensThePopUp) {
  const QString text = "这是一条很长的提示信息，用来检查弹出框的宽度是否随文字变化 long message text";
  PopUp* popUp = showPopUp(&window, text);
  auto* label = popUp->findChild<QLabel*>();
  const int textWidth = label->fontMetrics().horizontalAdvance(text);
  const QMargins margins = popUp->layout()->contentsMargins();
  // The 20 are the label's left and right margins of 10 from its style sheet. With a text of 500
  // and layout margins of 8, the width must be 536 to 540.
  EXPECT_GE(popUp->width(), textWidth + 20 + margins.left() + margins.right());
  EXPECT_LE(popUp->width(), textWidth + 20 + margins.left() + margins.right() + 4);
}

// The offscreen test platform activates every window it shows, so the check stops at
// what a real window system is told: show this window without activating it.
TEST_F(PopUpTest, AsksToBeShownWithoutActivation) {
  PopUp* popUp = showPopUp(&window, "不抢焦点");
  EXPECT_TRUE(popUp->testAttribute(Qt::WA_ShowWithoutActivating));
  ASSERT_NE(popUp->windowHandle(), nullptr);
  // Qt's widget code copies the attribute to the native window as this property, where the
  // platform plug-in reads it.
  EXPECT_TRUE(popUp->windowHandle()->property("_q_showWithoutActivating").toBool());
  EXPECT_EQ(popUp->focusPolicy(), Qt::NoFocus);
}

}  // namespace
}  // namespace nimbrel
