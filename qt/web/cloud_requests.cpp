/*
 * Builds cloud request addresses and reads the replies. A sender makes its address with cloudUrl,
 * recognises the answer with isCloudReplyTo and reads it with readCloudReply or readCloudList,
 * which adds a check for an array to the same envelope test. The host is looked up in the settings
 * on each call, never cached here.
 */
#include "qt/web/cloud_requests.h"

#include <QJsonDocument>
#include <QUrl>

#include "qt/user_info_helper.h"
#include "qt/web/qt_app_manager.h"
#include "qt/web_request.h"

namespace nimbrel {

QString cloudUrl(const char* path, const QStringList& keyValues) {
  const QString base = QTAppManager::getInstance()->settings().cloudBaseUrl;
  QString url = base + QString::fromLatin1(path);
  // Steps over whole pairs, so a last key without a value is dropped. {"uid", "7", "pwd", "a b"}
  // gives "?uid=7&pwd=a%20b"; keys are added unencoded.
  for (int i = 0; i + 1 < keyValues.size(); i += 2) {
    url += (i == 0 ? '?' : '&') + keyValues[i] + '=' + QString::fromLatin1(queryValue(keyValues[i + 1]));
  }
  return url;
}

bool isCloudHostSet() { return !QTAppManager::getInstance()->settings().cloudBaseUrl.isEmpty(); }

QString cloudNotConfiguredText() { return QStringLiteral("未设置云下载服务，云下载不可用"); }

QString cloudFailureText(const QString& failure) { return isCloudHostSet() ? failure : cloudNotConfiguredText(); }

QString cloudUid() { return QString::number(QTUserInfoHelper::getInstance()->uid()); }

bool isCloudReplyTo(const QString& replyUrl, const char* path) {
  return QUrl(replyUrl, QUrl::TolerantMode).path().endsWith(QString::fromLatin1(path));
}

CloudReply readCloudReply(int status, const QByteArray& data, bool codeRequired) {
  CloudReply reply;
  const int end = data.indexOf('\0');
  // Bytes after the object would make fromJson reject the whole body, hence the cut at the zero
  // byte.
  const QJsonDocument document = QJsonDocument::fromJson(end < 0 ? data : data.left(end));
  if (!document.isObject()) return reply;
  reply.object = document.object();
  const QJsonValue code = reply.object.value("code");
  const bool success = code.isUndefined() ? !codeRequired : code.isDouble() && code.toDouble() == 0;
  reply.accepted = status == 200 && success;
  return reply;
}

bool readCloudList(int status, const QByteArray& data, QJsonArray* body) {
  const CloudReply reply = readCloudReply(status, data);
  const QJsonValue list = reply.object.value("body");
  if (!reply.accepted || !list.isArray()) return false;
  *body = list.toArray();
  return true;
}

}  // namespace nimbrel
