/*
 * Reads the settings of the player plug-in and turns a downloaded archive into installed files.
 * The archive is read once, block by block, and each block goes to both the hash and a temporary
 * copy. Only when the digest matches is the copy unpacked, and a step that fails returns before
 * the next one starts.
 */
#include "qt/ui/play_plugin_setup.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QTemporaryFile>

#include "qt/qt_config.h"
#include "qt/ui/desktop_utilities.h"
#include "qt/web/web_service_settings.h"

namespace nimbrel {
namespace {

constexpr qint64 kCopyBlockBytes = 1 << 20;

// A lower-case hex digest of 64 digits, or "" when text is not one.
QByteArray normalisedDigest(const QByteArray& text) {
  // Lower case is needed because the result is compared with toHex(), which writes lower-case
  // digits.
  const QByteArray digest = text.trimmed().toLower();
  if (digest.size() != 64) return QByteArray();
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return QByteArray();
  }
  return digest;
}

}  // namespace

PlayPluginSettings loadPlayPluginSettings(const QString& configPath) {
  PlayPluginSettings settings;
  const QString host = loadWebServiceSettings(configPath).appPackageBaseUrl;
  // Without a host archiveUrl stays empty, even though the path is known; callers take that as
  // nothing to fetch.
  if (!host.isEmpty()) settings.archiveUrl = host + QLatin1String(kPlayPluginArchivePath);
  settings.sha256 = QTConfig(configPath).getValue("PlayPlugin", "sha256").toString().trimmed().toLatin1();
  return settings;
}

PlayPluginSetup setUpPlayPlugin(const QString& archivePath, const QByteArray& expectedSha256,
                                const QString& destination) {
  if (expectedSha256.trimmed().isEmpty()) {
    qWarning("Video player plug-in: no expected SHA-256 is set (PlayPlugin/sha256); nothing is unpacked.");
    return PlayPluginSetup::kNoDigest;
  }
  // Text that is set but malformed, such as 63 digits, becomes empty here and ends below as
  // kDigestMismatch, not as kNoDigest.
  const QByteArray expected = normalisedDigest(expectedSha256);
  QFile archive(archivePath);
  if (!archive.open(QIODevice::ReadOnly)) {
    qWarning() << "Video player plug-in: cannot read" << archivePath << archive.errorString();
    return PlayPluginSetup::kUnreadable;
  }
  if (!QDir().mkpath(destination)) return PlayPluginSetup::kUnreadable;
  // Qt replaces the XXXXXX with a unique ending, and the object removes the file when it goes out
  // of scope, on each return path.
  QTemporaryFile copy(QDir(destination).filePath(QStringLiteral(".plugin-archive-XXXXXX")));
  if (!copy.open()) {
    qWarning() << "Video player plug-in: cannot make a private copy in" << destination << copy.errorString();
    return PlayPluginSetup::kUnreadable;
  }
  QCryptographicHash hash(QCryptographicHash::Sha256);
  while (!archive.atEnd()) {
    const QByteArray block = archive.read(kCopyBlockBytes);
    // An empty block alone is no failure; only together with an error does it end the copy.
    if (block.isEmpty() && archive.error() != QFileDevice::NoError) return PlayPluginSetup::kUnreadable;
    hash.addData(block);
    if (copy.write(block) != block.size()) return PlayPluginSetup::kUnreadable;
  }
  // The extractor opens the copy by its name, so bytes still in this object's buffer would be lost
  // to it.
  if (!copy.flush()) return PlayPluginSetup::kUnreadable;
  const QByteArray actual = hash.result().toHex();
  if (expected.isEmpty() || actual != expected) {
    qWarning("Video player plug-in: the archive's SHA-256 is %s, expected %s; nothing is unpacked.",
             actual.constData(), expectedSha256.trimmed().constData());
    return PlayPluginSetup::kDigestMismatch;
  }
  // The encoded names are temporaries that live until the call returns, which is as long as their
  // pointers are needed.
  const int result = extract7zArchive(QFile::encodeName(copy.fileName()).constData(),
                                      QFile::encodeName(destination).constData());
  if (result != kExtractOk) {
    qWarning("Video player plug-in: unpacking failed with %d.", result);
    return PlayPluginSetup::kUnpackFailed;
  }
  return PlayPluginSetup::kInstalled;
}

}  // namespace nimbrel
