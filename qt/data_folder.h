#pragma once
// Where the service keeps Config.ini and its two database files. Paths are UTF-8
// with '/' separators.
#include <string>

namespace nimbrel {

struct DataFolders {
  std::string configFolder;  // holds Config.ini
  std::string dataFolder;    // holds nimbrel_download.db and nimbrel_download_pc.db
};

// The environment variable NIMBREL_DATA_DIR, when set and not empty, names one folder
// for both (tests use it). Otherwise the application's folder when it is writable,
// else the per-user configuration and data locations. Folders are created.
DataFolders resolveDataFolders();

// resolveDataFolders().configFolder + "/Config.ini".
std::string defaultConfigPath();

// The user's Downloads folder + "/NimbrelDownload", created when missing; the
// Downloads folder itself when the sub-folder cannot be made.
std::string defaultDownloadFolder();

// Makes path readable and writable by its owner only. Creates an empty file when
// it does not exist. Returns 0, or -1 when the file cannot be made or changed.
int restrictToOwner(const std::string& path);

}  // namespace nimbrel
