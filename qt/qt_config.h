#pragma once
// Config.ini: the device id, the signed-in user record without its token and the
// video play history, as groups of an INI file. The file is readable by its owner
// only and is replaced atomically when written.
#include <QSettings>
#include <QString>
#include <QVariant>

namespace nimbrel {

class QTConfig {
 public:
  // An empty path means Config.ini in the service's configuration folder
  // (defaultConfigPath()). The path goes to the debug output the first time the
  // process opens it.
  explicit QTConfig(const QString& path = QString());
  // Writes pending changes to the file.
  virtual ~QTConfig();
  QTConfig(const QTConfig&) = delete;
  QTConfig& operator=(const QTConfig&) = delete;

  // Stored under the settings key "/group/key".
  void setValue(const QString& group, const QString& key, const QVariant& value);
  // The stored value, or an invalid QVariant (empty text) when there is none.
  QVariant getValue(const QString& group, const QString& key);
  // Writes pending changes to the file now, rather than when the settings layer
  // next gets to it.
  void sync();

  const QString& getPath() const { return path; }

 private:
  QString path;
  QSettings* settings = nullptr;
};

}  // namespace nimbrel
