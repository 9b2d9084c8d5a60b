/*
 * Reads the web service addresses from the "Hosts" group of the configuration into one plain
 * struct, bringing each host into a form to which paths can be appended.
 */
#include "qt/web/web_service_settings.h"

#include "qt/qt_config.h"

namespace nimbrel {
namespace {

QString hostSetting(QTConfig& config, const char* key) {
  QString value = config.getValue("Hosts", key).toString().trimmed();
  while (value.endsWith('/')) value.chop(1);
  return value;
}

}  // namespace

WebServiceSettings loadWebServiceSettings(const QString& configPath) {
  QTConfig config(configPath);
  WebServiceSettings settings;
  settings.appBaseUrl = hostSetting(config, "appHost");
  settings.cloudBaseUrl = hostSetting(config, "cloudHost");
  // An id and not an address, so it is trimmed but keeps any slash.
  settings.desktopPackage = config.getValue("Hosts", "desktopPackage").toString().trimmed();
  settings.appPackageBaseUrl = hostSetting(config, "appPackageHost");
  settings.websiteBaseUrl = hostSetting(config, "websiteHost");
  settings.shareDomain = hostSetting(config, "shareDomain");
  return settings;
}

}  // namespace nimbrel
