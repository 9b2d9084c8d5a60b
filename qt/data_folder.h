#pragma once
// Where the application keeps Config.ini, its two database files and its crash
// reports. Paths are UTF-8 with '/' separators.
#include <string>

namespace nimbrel {

// The application's name for the rest of a run, and the name of its folders under
// the per-user configuration and data locations.
constexpr const char kApplicationFolderName[] = "Nimbrel下载";

struct DataFolders {
  std::string configFolder;  // holds Config.ini
  std::string dataFolder;    // holds nimbrel_download.db, nimbrel_download_pc.db and the crash reports
};

// The environment variable NIMBREL_DATA_DIR, when set and not empty, names one folder
// for both (tests use it). Otherwise the per-user configuration and data locations
// (XDG_CONFIG_HOME and XDG_DATA_HOME, or ~/.config and ~/.local/share) with
// kApplicationFolderName below each, whatever the application's name is at the
// time of the call. Never the application's own folder. Folders are created.
DataFolders resolveDataFolders();

// resolveDataFolders().configFolder + "/Config.ini".
std::string defaultConfigPath();

// Copies Config.ini and the database files that earlier versions kept beside the
// executable, or under the per-user folders of the start-up name
// "NimbrelDownloadWindows", into the folders of resolveDataFolders, each only when
// the folder has no such file yet. The old files stay where they are. Does nothing
// when NIMBREL_DATA_DIR is set. Returns the number of files copied.
int adoptEarlierDataFiles();

// The user's Downloads folder + "/NimbrelDownload", created when missing; the
// Downloads folder itself when the sub-folder cannot be made.
std::string defaultDownloadFolder();

// Makes path readable and writable by its owner only. Creates an empty file when
// it does not exist. Returns 0, or -1 when the file cannot be made or changed.
int restrictToOwner(const std::string& path);

}  // namespace nimbrel
