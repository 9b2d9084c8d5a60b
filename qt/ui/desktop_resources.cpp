#include "qt/ui/desktop_resources.h"

#include <QtGlobal>

static void registerDesktopResourceTable() { Q_INIT_RESOURCE(desktop); }

namespace nimbrel {

void initDesktopResources() {
  static const bool registered = (registerDesktopResourceTable(), true);
  (void)registered;
}

}  // namespace nimbrel
