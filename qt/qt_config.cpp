#include "qt/qt_config.h"

#include <QDebug>
#include <QFileInfo>
#include <QMutex>
#include <QSet>

#include "qt/data_folder.h"

namespace nimbrel {
namespace {

// True the first time path is asked about in this process.
bool firstOpenOf(const QString& path) {
  static QMutex mutex;
  static QSet<QString> told;
  QMutexLocker lock(&mutex);
  if (told.contains(path)) return false;
  told.insert(path);
  return true;
}

}  // namespace

QTConfig::QTConfig(const QString& path) : path(path) {
  if (this->path.isEmpty()) this->path = QString::fromStdString(defaultConfigPath());
  // Created owner-only before the settings layer first writes it; the layer's
  // atomic replacement keeps the permissions of the file it replaces.
  if (!QFileInfo::exists(this->path)) restrictToOwner(this->path.toStdString());
  settings = new QSettings(this->path, QSettings::IniFormat);
  if (firstOpenOf(this->path)) qDebug() << "config path:" << this->path;
}

QTConfig::~QTConfig() {
  settings->sync();
  delete settings;
  if (QFileInfo::exists(path)) restrictToOwner(path.toStdString());
}

void QTConfig::setValue(const QString& group, const QString& key, const QVariant& value) {
  settings->setValue(QString("/%1/%2").arg(group, key), value);
}

void QTConfig::sync() { settings->sync(); }

QVariant QTConfig::getValue(const QString& group, const QString& key) {
  return settings->value(QString("/%1/%2").arg(group, key));
}

}  // namespace nimbrel
