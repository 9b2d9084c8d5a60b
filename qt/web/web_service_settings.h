#pragma once
// Where the product web service lives. Every host is a setting of Config.ini,
// empty by default: an empty host switches its features off.
#include <QString>

namespace nimbrel {

struct WebServiceSettings {
  QString appBaseUrl;      // "scheme://host[:port]": update check, QR-code login
  QString cloudBaseUrl;    // "scheme://host[:port]": cloud tasks
  QString desktopPackage;  // the desktop package id sent with the update check
};

// Group "Hosts" of Config.ini at configPath (empty: the default Config.ini):
// "appHost", "cloudHost" and "desktopPackage"; absent keys stay empty. A trailing
// '/' of a host is dropped so that paths can be appended.
WebServiceSettings loadWebServiceSettings(const QString& configPath = QString());

}  // namespace nimbrel
