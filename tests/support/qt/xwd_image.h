#pragma once
// An XWD screen dump (xwd -root) of a 24- or 32-bit TrueColor screen as a QImage.
#include <QImage>
#include <QtEndian>
#include <cstdint>
#include <string>

namespace nimbrel::test {

// A null image when dump is not such a dump.
inline QImage imageFromXwd(const std::string& dump) {
  auto field = [&](int index) {
    return qFromBigEndian<quint32>(reinterpret_cast<const uchar*>(dump.data()) + 4 * index);
  };
  if (dump.size() < 100) return QImage();
  const quint32 headerSize = field(0), width = field(4), height = field(5), byteOrder = field(7);
  const quint32 bitsPerPixel = field(11), bytesPerLine = field(12), colours = field(19);
  if ((bitsPerPixel != 24 && bitsPerPixel != 32) || width == 0 || height == 0 || width > 16384 || height > 16384)
    return QImage();
  const quint64 start = quint64{headerSize} + 12ull * colours;
  const int step = static_cast<int>(bitsPerPixel / 8);
  if (start + quint64{bytesPerLine} * height > dump.size() || bytesPerLine < width * step) return QImage();
  // Least significant byte first: blue, green, red; most significant first: the other way.
  const int red = byteOrder == 0 ? 2 : step - 3, green = byteOrder == 0 ? 1 : step - 2,
            blue = byteOrder == 0 ? 0 : step - 1;
  QImage image(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGB32);
  for (quint32 y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const uchar*>(dump.data() + start + quint64{bytesPerLine} * y);
    auto* out = reinterpret_cast<QRgb*>(image.scanLine(static_cast<int>(y)));
    for (quint32 x = 0; x < width; ++x, row += step) out[x] = qRgb(row[red], row[green], row[blue]);
  }
  return image;
}

}  // namespace nimbrel::test
