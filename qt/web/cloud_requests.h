#pragma once
// Requests to the product web service's cloud host and how their replies are read.
// Interface thread only.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace nimbrel {

// The cloud host's base URL (QTAppManager's settings) followed by path and the query
// made of keyValues: "key", value, "key", value... Each value is percent-encoded as a
// query value (UTF-8, RFC 3986 unreserved characters kept). While the cloud host is
// not set, the path and query alone: QTAppManager refuses that address (no host) and
// answers it with code -1, so that its sender still hears of it.
QString cloudUrl(const char* path, const QStringList& keyValues);

// Whether a cloud host is set (QTAppManager's settings); without one the cloud
// features are off.
bool isCloudHostSet();

// What the cloud dialogs and pages say while no cloud host is set.
QString cloudNotConfiguredText();
// The text a cloud receiver shows for a failed request: failure, or while no cloud
// host is set, cloudNotConfiguredText().
QString cloudFailureText(const QString& failure);

// The signed-in user's id in decimal ("0" when signed out).
QString cloudUid();

// True when replyUrl is a reply to path of the cloud host: its path ends in path
// ("/pcs/delete" is not "/pcs/deletes").
bool isCloudReplyTo(const QString& replyUrl, const char* path);

// A reply of the cloud host in its envelope {"code", "body"}.
struct CloudReply {
  bool accepted = false;  // status 200, a JSON object, and its "code" reads 0
  QJsonObject object;     // the whole object (empty when the body is no JSON object)
};
// status: the HTTP status (-1 for a failed request). The body is read up to its
// first zero byte. A body that is not a JSON object is never accepted, nor a "code"
// other than the number 0; a missing "code" reads 0 unless codeRequired.
CloudReply readCloudReply(int status, const QByteArray& data, bool codeRequired = false);
// The "body" array of an accepted list reply; false (and the list left alone) when
// the reply was not accepted or carries no "body" array.
bool readCloudList(int status, const QByteArray& data, QJsonArray* body);

}  // namespace nimbrel
