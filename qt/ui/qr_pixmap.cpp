// QR-code pictures through libqrencode.
#include <qrencode.h>

#include <QImage>

#include "qt/ui/desktop_utilities.h"

namespace nimbrel {

QPixmap makeQrPixmap(const char* text, int width) {
  if (text == nullptr) return QPixmap();
  // Starts at symbol version 2, and the library takes a larger one when the text needs it. The
  // final 1 keeps upper and lower case apart.
  QRcode* code = QRcode_encodeString(text, 2, QR_ECLEVEL_L, QR_MODE_8, 1);
  if (code == nullptr) return QPixmap();
  const int n = code->width;
  QImage image(n, n, QImage::Format_Indexed8);
  image.setColorTable({qRgba(255, 255, 255, 255), qRgba(0, 0, 0, 255), qRgba(0, 0, 0, 255)});
  image.fill(0);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Only the lowest bit tells dark from light; the other bits describe the module's role.
      const bool dark = (code->data[y * n + x] & 1) != 0;
      image.setPixel(x, y, dark ? 1 : 0);
    }
  }
  QRcode_free(code);
  if (width <= 0) return QPixmap();
  // One module is one pixel so far: 25 modules at width 100 become 4 pixels each, and fast scaling
  // keeps their edges sharp.
  return QPixmap::fromImage(image.scaledToWidth(width, Qt::FastTransformation));
}

}  // namespace nimbrel
