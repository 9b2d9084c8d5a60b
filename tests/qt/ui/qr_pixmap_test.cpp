/*
 * Checks the QR code pictures made by makeQrPixmap. One test goes full circle: the pixmap gets a
 * white margin, is saved as a PNG and is read back by the external program zbarimg. The others
 * look at the pixels themselves, for pure black and white, for finer modules with longer texts at
 * the same width, and for the empty result on null.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <cstdio>
#include <string>

#include "qt/ui/desktop_utilities.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

// The text zbarimg reads from a picture, "" when it finds no code.
std::string decode(const std::string& png) {
  // With --raw zbarimg prints the text without the symbol type in front; its error output is
  // dropped.
  const std::string command = "zbarimg --quiet --raw '" + png + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string text;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  pclose(pipe);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// zbarimg wants the quiet zone that the pixmap leaves out.
std::string saveWithMargin(const QPixmap& pixmap, const std::string& path) {
  // The margin is 40 pixels on each side, so a code of 250 becomes a canvas of 330. A new QImage
  // holds undefined pixels, hence the white fill.
  QImage canvas(pixmap.width() + 80, pixmap.height() + 80, QImage::Format_RGB32);
  canvas.fill(Qt::white);
  QImage code = pixmap.toImage().convertToFormat(QImage::Format_RGB32);
  for (int y = 0; y < code.height(); ++y)
    for (int x = 0; x < code.width(); ++x) canvas.setPixel(x + 40, y + 40, code.pixel(x, y));
  canvas.save(QString::fromStdString(path));
  return path;
}

TEST(QrPixmap, ReadsBackWithAScanner) {
  // A machine without the scanner skips this test instead of failing it.
  if (system("command -v zbarimg >/dev/null 2>&1") != 0) GTEST_SKIP() << "zbarimg is not installed";
  test::TempDir dir;
  const char* text = "http://127.0.0.1:8080/pc/qrCodeLoginPC?token=abc123";
  const QPixmap pixmap = makeQrPixmap(text, 250);
  ASSERT_FALSE(pixmap.isNull());
  EXPECT_EQ(pixmap.width(), 250);
  EXPECT_EQ(pixmap.height(), 250);
  EXPECT_EQ(decode(saveWithMargin(pixmap, dir.file("code.png"))), text);
}

TEST(QrPixmap, ModulesAreSharpBlackAndWhite) {
  const QImage image = makeQrPixmap("x", 250).toImage().convertToFormat(QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QRgb pixel = image.pixel(x, y);
      // Smooth scaling would leave grey pixels at the module edges and fail here.
      ASSERT_TRUE(pixel == qRgb(0, 0, 0) || pixel == qRgb(255, 255, 255)) << x << "," << y;
    }
  // Version 2 at least: 25 modules, so the top-left finder (7 modules) is dark at (0, 0).
  EXPECT_EQ(image.pixel(0, 0), qRgb(0, 0, 0));
}

TEST(QrPixmap, LongerTextsGetLargerSymbolsAtTheSameWidth) {
  // Count dark-light changes along the top row: more modules, more changes.
  auto changes = [](const QImage& image) {
    int count = 0;
    // Pixels dark, dark, light, dark count as 2 changes.
    for (int x = 1; x < image.width(); ++x) count += image.pixel(x, 0) != image.pixel(x - 1, 0);
    return count;
  };
  const QImage small = makeQrPixmap("short", 300).toImage();
  // 300 characters need a symbol with more modules than 5 do; at the same 300 pixels each module
  // is narrower.
  const QImage large = makeQrPixmap(std::string(300, 'a').c_str(), 300).toImage();
  EXPECT_EQ(small.width(), 300);
  EXPECT_EQ(large.width(), 300);
  EXPECT_GT(changes(large), changes(small));
}

TEST(QrPixmap, NullTextGivesAnEmptyPixmap) { EXPECT_TRUE(makeQrPixmap(nullptr, 200).isNull()); }

}  // namespace
}  // namespace nimbrel
