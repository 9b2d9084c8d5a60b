#include "qt/data_folder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/path.h"

namespace nimbrel {
namespace {

std::string makeFolder(const QString& folder) {
  QDir().mkpath(folder);
  return QDir::cleanPath(folder).toStdString();
}

bool writableFolder(const QString& folder) {
  if (folder.isEmpty()) return false;
  return access(QFile::encodeName(folder).constData(), W_OK) == 0;
}

}  // namespace

DataFolders resolveDataFolders() {
  QString forced = qEnvironmentVariable("NIMBREL_DATA_DIR");
  if (!forced.isEmpty()) {
    std::string folder = makeFolder(forced);
    return {folder, folder};
  }
  QString application = QCoreApplication::applicationDirPath();
  if (writableFolder(application)) {
    std::string folder = QDir::cleanPath(application).toStdString();
    return {folder, folder};
  }
  return {makeFolder(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation)),
          makeFolder(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))};
}

std::string defaultConfigPath() { return join_path(resolveDataFolders().configFolder, "Config.ini"); }

std::string defaultDownloadFolder() {
  QDir downloads(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
  downloads.mkpath("NimbrelDownload");
  downloads.cd("NimbrelDownload");
  return QDir::cleanPath(downloads.absolutePath()).toStdString();
}

int restrictToOwner(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  int result = fchmod(fd, 0600);
  close(fd);
  return result == 0 ? 0 : -1;
}

}  // namespace nimbrel
