#include "qt/ui/desktop_resources.h"

#include <QImage>
#include <QPixmapCache>
#include <QtGlobal>

static void registerDesktopResourceTable() { Q_INIT_RESOURCE(desktop); }

namespace nimbrel {

void initDesktopResources() {
  static const bool registered = (registerDesktopResourceTable(), true);
  (void)registered;
}

QPixmap sharedPixmap(const QString& path) {
  // The application's pixmap cache keeps the copy: it goes with the application
  // object, as pixmaps must (a pixmap evicted from it is read again when asked for).
  const QString key = QStringLiteral("nimbrel-shared:") + path;
  QPixmap pixmap;
  if (QPixmapCache::find(key, &pixmap)) return pixmap;
  initDesktopResources();
  pixmap = QPixmap::fromImage(QImage(path));
  if (!pixmap.isNull()) QPixmapCache::insert(key, pixmap);
  return pixmap;
}

}  // namespace nimbrel
