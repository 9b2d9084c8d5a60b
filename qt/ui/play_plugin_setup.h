#pragma once
// The video player plug-in fetched by the settings page: where its archive lives, the
// digest it must have, and its set-up into the data folder.
#include <QByteArray>
#include <QString>

namespace nimbrel {

// Path of the plug-in archive on the app-package host, and the name of its download.
constexpr const char kPlayPluginArchivePath[] = "/dll/mpv-1.dll.7z";
constexpr const char kPlayPluginArchiveName[] = "mpv-1.dll.7z";

struct PlayPluginSettings {
  QString archiveUrl;  // app-package host + kPlayPluginArchivePath; "" while the host is not set
  QByteArray sha256;   // the archive's expected SHA-256, 64 hexadecimal digits; "" while not set
};

// From Config.ini at configPath (empty: the default Config.ini): "Hosts"/"appPackageHost"
// and "PlayPlugin"/"sha256". Both empty by default: the plug-in is never fetched.
PlayPluginSettings loadPlayPluginSettings(const QString& configPath = QString());

enum class PlayPluginSetup {
  kInstalled,       // the archive's files are in the destination folder
  kNoDigest,        // no expected digest is set: nothing is unpacked unchecked
  kDigestMismatch,  // the archive is not the expected one
  kUnreadable,      // the archive cannot be read, or no private copy can be made
  kUnpackFailed,    // the archive is damaged or holds entries that are refused
};

// Checks the archive at archivePath against expectedSha256 (hexadecimal, either case) and
// unpacks it into destination. The bytes are hashed while they are copied into a private
// file of destination, and that copy is what gets unpacked, so the file cannot change
// between check and use; the copy is removed in every case. Unpacking goes to a temporary
// folder and is moved into place only when the whole archive succeeded (extract7zArchive),
// so every result but kInstalled leaves destination as it was. Blocks while it works.
PlayPluginSetup setUpPlayPlugin(const QString& archivePath, const QByteArray& expectedSha256,
                                const QString& destination);

}  // namespace nimbrel
