// The start-up's scale rule and the application style.
#include "qt/ui/app_startup.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QPainter>
#include <QStyleOption>
#include <QStyleOptionFocusRect>

#include "qt/ui/my_proxy_style.h"

namespace nimbrel {
namespace {

// Screens at least 0.7 of 1920 pixels wide are not scaled; narrower ones by width ÷ 1920,
// with six significant digits.
TEST(AppStartupTest, ScaleFactorOfThePrimaryScreenWidth) {
  const struct {
    int width;
    const char* factor;
  } cases[] = {
      {3840, "1"},     {1920, "1"},     {1344, "1"},  // 1344 ÷ 1920 is exactly 0.7: not below it
      {1343, "0.699479"}, {1280, "0.666667"}, {1024, "0.533333"}, {800, "0.416667"},
      {0, "1"},        {-5, "1"},  // no real screen
  };
  for (const auto& c : cases) EXPECT_EQ(scaleFactorText(c.width).toStdString(), c.factor) << c.width;
}

TEST(AppStartupTest, TheFactorIsWrittenAlsoWhenItIsOne) {
  qputenv("QT_SCALE_FACTOR", "0.5");
  char name[] = "nimbrel";
  char* argv[] = {name, nullptr};
  applyScaleFactor(1, argv);  // offscreen: no real screen
  EXPECT_EQ(qgetenv("QT_SCALE_FACTOR"), "1");
}

// OpenGL is left out of the X11 platform unless the user named a GL integration.
TEST(AppStartupTest, OpenGlIsLeftOutUnlessChosen) {
  qunsetenv("QT_XCB_GL_INTEGRATION");
  leaveOpenGlOut();
  EXPECT_EQ(qgetenv("QT_XCB_GL_INTEGRATION"), "none");
  qputenv("QT_XCB_GL_INTEGRATION", "xcb_egl");
  leaveOpenGlOut();
  EXPECT_EQ(qgetenv("QT_XCB_GL_INTEGRATION"), "xcb_egl");
  qunsetenv("QT_XCB_GL_INTEGRATION");
}

// Qt's own dialogs and buttons speak the interface's language (Simplified Chinese),
// like the application's own texts: the folder and file choosers, the standard buttons.
TEST(AppStartupTest, QtsOwnDialogsSpeakTheInterfacesLanguage) {
  EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), "Look in:");
  ASSERT_GT(installQtTranslations(QCoreApplication::instance()), 0);
  EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), QStringLiteral("查找范围："));

  QFileDialog chooser(nullptr, QStringLiteral("选择存储路径"));
  chooser.setOption(QFileDialog::DontUseNativeDialog);
  chooser.setFileMode(QFileDialog::Directory);
  auto* lookIn = chooser.findChild<QLabel*>("lookInLabel");
  ASSERT_NE(lookIn, nullptr);
  EXPECT_EQ(lookIn->text(), QStringLiteral("查找范围："));
  auto* buttons = chooser.findChild<QDialogButtonBox*>("buttonBox");
  ASSERT_NE(buttons, nullptr);
  EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("取消"));
  EXPECT_NE(buttons->button(QDialogButtonBox::Open)->text(), "&Choose");
  EXPECT_NE(buttons->button(QDialogButtonBox::Open)->text(), "&Open");
}

// What a style paints of one primitive into a fresh transparent picture.
QImage painted(const QStyle& style, QStyle::PrimitiveElement element, const QStyleOption& option) {
  QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  style.drawPrimitive(element, &option, &painter, nullptr);
  painter.end();
  return image;
}

// Generic frames and focus rectangles are never drawn; everything else is drawn as the
// platform style draws it.
TEST(AppStartupTest, TheApplicationStyleDropsFramesAndFocusRectanglesOnly) {
  MyProxyStyle style;
  QProxyStyle platform;
  QImage empty(40, 40, QImage::Format_ARGB32_Premultiplied);
  empty.fill(Qt::transparent);

  QStyleOptionFrame frame;
  frame.rect = QRect(2, 2, 36, 36);
  frame.lineWidth = 2;
  frame.state = QStyle::State_Enabled | QStyle::State_Sunken;
  QStyleOptionFocusRect focus;
  focus.rect = QRect(2, 2, 36, 36);
  focus.state = QStyle::State_Enabled | QStyle::State_KeyboardFocusChange | QStyle::State_HasFocus;
  QStyleOptionButton button;
  button.rect = QRect(2, 2, 36, 36);
  button.state = QStyle::State_Enabled | QStyle::State_On;
  button.palette = QPalette(Qt::white);

  const struct {
    const char* name;
    QStyle::PrimitiveElement element;
    const QStyleOption* option;
    bool drawn;
  } cases[] = {
      {"PE_Frame", QStyle::PE_Frame, &frame, false},
      {"PE_FrameFocusRect", QStyle::PE_FrameFocusRect, &focus, false},
      {"PE_PanelButtonCommand", QStyle::PE_PanelButtonCommand, &button, true},
      {"PE_IndicatorCheckBox", QStyle::PE_IndicatorCheckBox, &button, true},
      {"PE_FrameLineEdit", QStyle::PE_FrameLineEdit, &frame, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QImage mine = painted(style, c.element, *c.option);
    const QImage theirs = painted(platform, c.element, *c.option);
    ASSERT_NE(theirs, empty) << "the platform style draws nothing here: the case proves nothing";
    EXPECT_TRUE(mine == (c.drawn ? theirs : empty));
  }
}

}  // namespace
}  // namespace nimbrel
