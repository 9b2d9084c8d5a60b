// Showing a file in the desktop's file manager.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include "qt/ui/desktop_utilities.h"

namespace nimbrel {

namespace {
const char* const kFileManagerService = "org.freedesktop.FileManager1";
const char* const kFileManagerPath = "/org/freedesktop/FileManager1";
const char* const kFileManagerInterface = "org.freedesktop.FileManager1";
constexpr int kFileManagerTimeoutMs = 5000;

void openContainingFolder(const QString& filePath) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(filePath).absolutePath()));
}
}  // namespace

// Asks the desktop's file manager over the session bus to show the file, and opens the containing
// folder instead when there is no bus connection or the call ends in an error. A null path or a
// file that does not exist does nothing.
void selectFileInExplorer(const char* path) {
  if (path == nullptr) return;
  const QString filePath = QFileInfo(QString::fromUtf8(path)).absoluteFilePath();
  if (filePath.isEmpty() || !QFileInfo::exists(filePath)) return;

  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    openContainingFolder(filePath);
    return;
  }
  QDBusMessage call =
      QDBusMessage::createMethodCall(kFileManagerService, kFileManagerPath, kFileManagerInterface, "ShowItems");
  call << QStringList{QUrl::fromLocalFile(filePath).toString(QUrl::FullyEncoded)} << QString();
  // The call does not block the interface thread. The watcher has no parent, so its handler must
  // free it with deleteLater. A reply that takes longer than 5000 ms also arrives there as an
  // error and leads to the folder.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kFileManagerTimeoutMs));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [filePath](QDBusPendingCallWatcher* finished) {
    if (finished->isError()) openContainingFolder(filePath);
    finished->deleteLater();
  });
}

}  // namespace nimbrel
