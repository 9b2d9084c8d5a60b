#pragma once

#include <QProxyStyle>

namespace nimbrel {

// The application style: the platform style without generic frames and keyboard-focus
// rectangles.
class MyProxyStyle : public QProxyStyle {
 public:
  MyProxyStyle() : QProxyStyle() {}

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
};

}  // namespace nimbrel
