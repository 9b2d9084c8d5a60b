/*
 * Decides which folders hold the configuration and the data, creates them, and brings files from
 * earlier places into them. resolveDataFolders is the base that the config path and the adoption
 * build on, and it works the answer out anew on each call. Adoption fills only gaps, so it has to
 * run before anything creates a fresh Config.ini or database in the new folders.
 */
#include "qt/data_folder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/common/database_recovery.h"
#include "platform/path.h"

namespace nimbrel {
namespace {

std::string makeFolder(const QString& folder) {
  QDir().mkpath(folder);
  return QDir::cleanPath(folder).toStdString();
}

// The generic locations do not contain the application's name, so the result depends on name
// alone.
QString perUserFolder(QStandardPaths::StandardLocation location, const QString& name) {
  return QStandardPaths::writableLocation(location) + "/" + name;
}

constexpr const char kStartUpName[] = "NimbrelDownloadWindows";

// Copies name from the first of the folders that has it into target, when target
// has no such file yet; a database through SQLite, so that rows still in its
// write-ahead log come along. 1 when copied.
int adopt(const QString& target, const QString& name, const QStringList& folders, bool database) {
  const QString destination = QDir(target).filePath(name);
  if (QFileInfo::exists(destination)) return 0;
  for (const QString& folder : folders) {
    const QString source = QDir(folder).filePath(name);
    // Folders are tried in the order given, and the first one holding a regular file of that name
    // is used.
    if (!QFileInfo(source).isFile()) continue;
    if (database) {
      // A failed copy ends the search with 0; the remaining folders are not tried.
      if (db_copy_database(source.toStdString(), destination.toStdString()) != 0) return 0;
    } else {
      if (!QFile::copy(source, destination)) return 0;
      restrictToOwner(destination.toStdString());
    }
    qInfo("Took over %s from an earlier version's folder %s", qUtf8Printable(name), qUtf8Printable(folder));
    return 1;
  }
  return 0;
}

}  // namespace

DataFolders resolveDataFolders() {
  QString forced = qEnvironmentVariable("NIMBREL_DATA_DIR");
  if (!forced.isEmpty()) {
    std::string folder = makeFolder(forced);
    return {folder, folder};
  }
  const QString name = QString::fromUtf8(kApplicationFolderName);
  return {makeFolder(perUserFolder(QStandardPaths::GenericConfigLocation, name)),
          makeFolder(perUserFolder(QStandardPaths::GenericDataLocation, name))};
}

std::string defaultConfigPath() { return join_path(resolveDataFolders().configFolder, "Config.ini"); }

int adoptEarlierDataFiles() {
  // A forced folder stays as it is, so a test run does not pull in the user's real files.
  if (!qEnvironmentVariableIsEmpty("NIMBREL_DATA_DIR")) return 0;
  const DataFolders folders = resolveDataFolders();
  const QString application = QCoreApplication::applicationDirPath();
  const QString startUpConfig = perUserFolder(QStandardPaths::GenericConfigLocation, kStartUpName);
  const QString startUpData = perUserFolder(QStandardPaths::GenericDataLocation, kStartUpName);
  const QString config = QString::fromStdString(folders.configFolder);
  const QString data = QString::fromStdString(folders.dataFolder);
  int copied = adopt(config, "Config.ini", {application, startUpConfig}, false);
  for (const char* database : {"nimbrel_download_pc.db", "nimbrel_download.db"})
    copied += adopt(data, database, {application, startUpData}, true);
  return copied;
}

std::string defaultDownloadFolder() {
  QDir downloads(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
  downloads.mkpath("NimbrelDownload");
  // cd leaves the QDir where it was when the sub-folder does not exist, which gives the fallback
  // to the Downloads folder.
  downloads.cd("NimbrelDownload");
  return QDir::cleanPath(downloads.absolutePath()).toStdString();
}

int restrictToOwner(const std::string& path) {
  // The mode counts only when open creates the file, so fchmod follows for one that already
  // existed. Without O_TRUNC its content is kept.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  int result = fchmod(fd, 0600);
  close(fd);
  return result == 0 ? 0 : -1;
}

}  // namespace nimbrel
