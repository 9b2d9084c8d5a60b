#pragma once
// Where the product web service lives. Every host is a setting of Config.ini,
// empty by default: an empty host switches its features off.
#include <QString>

namespace nimbrel {

struct WebServiceSettings {
  QString appBaseUrl;      // "scheme://host[:port]": update check, QR-code login
  QString cloudBaseUrl;    // "scheme://host[:port]": cloud tasks
  QString desktopPackage;  // the desktop package id sent with the update check
  QString appPackageBaseUrl;  // "scheme://host[:port]": the video player plug-in archive
  QString websiteBaseUrl;     // "scheme://host[:port]": the product website (download page)
  QString shareDomain;        // the netdisk's share domain ("example.com"); empty: no share links
};

// Group "Hosts" of Config.ini at configPath (empty: the default Config.ini):
// "appHost", "cloudHost", "desktopPackage", "appPackageHost", "websiteHost" and
// "shareDomain"; absent keys stay empty. A trailing '/' of a host is dropped so that
// paths can be appended.
WebServiceSettings loadWebServiceSettings(const QString& configPath = QString());

}  // namespace nimbrel
