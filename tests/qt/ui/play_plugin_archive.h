#pragma once
// The player plug-in archive of the tests: the stand-in player library, packed by 7z
// as libmpv.so.2, and its SHA-256.
#include <QCryptographicHash>
#include <QFile>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace nimbrel::test {

// A 7z archive at path holding the stand-in player library as "libmpv.so.2"; "" on
// failure. staging: an empty folder to pack from.
inline std::string makePlayPluginArchive(const std::string& path, const std::string& staging) {
  namespace fs = std::filesystem;
  fs::create_directories(staging);
  std::error_code error;
  fs::copy_file(NIMBREL_FAKE_PLAYER_PATH, staging + "/libmpv.so.2", fs::copy_options::overwrite_existing, error);
  if (error) return std::string();
  const std::string command = "cd '" + staging + "' && 7z a -t7z '" + path + "' libmpv.so.2 >/dev/null 2>&1";
  return std::system(command.c_str()) == 0 ? path : std::string();
}

// Lower-case hexadecimal SHA-256 of the file at path.
inline QByteArray sha256Of(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return QByteArray();
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(&file);
  return hash.result().toHex();
}

}  // namespace nimbrel::test
