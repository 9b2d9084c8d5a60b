/*
 * Skips two primitives, generic frames and focus rectangles, and lets the base style paint
 * everything else.
 */
#include "qt/ui/my_proxy_style.h"

namespace nimbrel {

void MyProxyStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                 const QWidget* widget) const {
  if (element == PE_Frame || element == PE_FrameFocusRect) return;
  QProxyStyle::drawPrimitive(element, option, painter, widget);
}

}  // namespace nimbrel
