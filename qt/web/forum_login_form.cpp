/*
 * Produces the path, the JSON body and the header list of a forum login or registration. Body and
 * headers take the device id, package and key from the same ForumSettings and the versions and
 * model from the same constants, so the two agree within one request. Nothing is sent or
 * enciphered here.
 */
#include "qt/web/forum_login_form.h"

#include <QRegularExpression>

#include "qt/forum_body.h"

namespace nimbrel {
namespace {

// Used in both the body and the headers; a value changed here changes in both places together.
const char* const kAppVersion = "1.2.2.3";
const char* const kSdkVersion = "2.5.0";
const char* const kModel = "SM-G9730";

}  // namespace

QString forumActionPath(ForumAction action) {
  return QStringLiteral("/plugin.php?id=bbssdk:api&mod=member&action=") +
         (action == ForumAction::kLogin ? "login" : "register");
}

bool isEmailAddress(const QString& text) {
  static const QRegularExpression pattern(
      QRegularExpression::anchoredPattern("[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z0-9]{2,6}"));
  return pattern.match(text).hasMatch();
}

QByteArray forumLoginJson(const ForumSettings& forum, ForumAction action, const ForumCredentials& credentials) {
  // A list keeps the members in the order written here; a QJsonObject would sort them by key.
  QList<QPair<QString, QString>> members = {
      {"factory", "samsung"},   {"duid", forum.deviceId},  {"os", "Android"},
      {"appver", kAppVersion},  {"sysver", "10"},          {"version", kSdkVersion},
      {"deviceName", kModel},   {"apppkg", forum.appPackage}, {"token", ""},
      {"clientip", "192.168.0.109"}, {"sdkver", kSdkVersion}, {"model", kModel},
      {"appkey", forum.appKey}, {"plat", "1"},             {"networkType", "wifi"},
      {"brand", "samsung"},
  };
  if (action == ForumAction::kLogin) {
    members.append({isEmailAddress(credentials.userName) ? "email" : "userName", credentials.userName});
  } else {
    members.append({"email", credentials.email});
    members.append({"userName", credentials.userName});
  }
  members.append({"password", credentials.password});
  QByteArray json = "{";
  for (const auto& [name, value] : members) {
    // A size above 1 means that a member already follows the opening brace, so the first one gets
    // no comma.
    if (json.size() > 1) json += ',';
    json += jsonStringLiteral(name) + ":" + jsonStringLiteral(value);
  }
  return json + "}";
}

QList<QPair<QByteArray, QByteArray>> forumLoginHeaders(const ForumSettings& forum) {
  // Converted to QByteArray first, which lets + join them with the bare literals below; two
  // literals alone cannot be added.
  const QByteArray package = forum.appPackage.toUtf8();
  const QByteArray deviceId = forum.deviceId.toUtf8();
  return {
      {"factory", "samsung"},
      {"duid", deviceId},
      {"os", "Android"},
      {"User-Identity", "APP/" + package + ";" + kAppVersion + " SYS/Android;29 SDI/" + forum.sdkDeviceId.toUtf8() +
                            " FM/samsung;" + kModel +
                            " NE/wifi;46000 Lang/zh_CN_#Hans CLV/20200312 SDK/SHARESDK;30701;0,MOBLINK;30301;0,"
                            "BBSSDK;20500;0 DC/2"},
      {"i", "duid=" + deviceId + ";appver=" + kAppVersion + ";sdkver=" + kSdkVersion + ";model=" + kModel +
                ";sysver=10;plat=1;brand=samsung;apppkg=" + package},
      {"appkey", forum.appKey.toUtf8()},
      {"networkType", "wifi"},
      {"deviceName", kModel},
      {"version", kSdkVersion},
      {"token", ""},
      {"User-Agent", kForumUserAgent},
      {"content-type", "application/x-www-form-urlencoded"},
  };
}

}  // namespace nimbrel
