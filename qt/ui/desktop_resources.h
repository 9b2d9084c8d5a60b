#pragma once

#include <QPixmap>
#include <QString>

namespace nimbrel {

// Registers the compiled-in pictures and sounds (":/image/..."). The desktop library is
// static, so its resource table is only linked in through this call. Safe to call
// any number of times; interface thread.
void initDesktopResources();

// The compiled-in picture at a resource path (":/image/..."), read once and then
// handed out as one shared copy (a pixmap shares its pixels when copied); null for a
// path that names no picture. Many widgets show the same few pictures: reading the
// file per widget costs a resource lookup with a file-time query and, where the
// cache was emptied, pixels per widget. Interface thread.
QPixmap sharedPixmap(const QString& path);

}  // namespace nimbrel
