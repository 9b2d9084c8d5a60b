#pragma once
// Shared rules of every request the desktop sends to the product web service and
// the avatar host: the loopback-only switch, a whole-request deadline, and the
// limits of a reply.
#include <QByteArray>
#include <QUrl>

class QNetworkReply;

namespace nimbrel {

// Milliseconds a web-service request may take from sending to its last byte
// before it is aborted and reported as failed.
constexpr int kWebRequestTimeoutMs = 20000;

// False when the engine's loopback-only switch is on (platform/net_policy.h) and
// url's host is neither "localhost" nor a loopback address; the refusal is
// written to standard error with purpose (e.g. "update check"). True otherwise.
bool webRequestAllowed(const QUrl& url, const char* purpose);

// Aborts reply when it has not finished within timeoutMs milliseconds; the abort
// makes it finish with QNetworkReply::OperationCanceledError and marks it so that
// replyTimedOut() tells a time-out from other failures. timeoutMs <= 0: no deadline.
void setReplyDeadline(QNetworkReply* reply, int timeoutMs);
bool replyTimedOut(const QNetworkReply* reply);

// Writes the debug lines of a finished reply: "status code=" with its HTTP status
// and "reason=" with its reason phrase when it has them, and "Failed: " with the
// error ("timed out" for a deadline) when it failed. Never the body, nor the
// query of the URL (it may carry the user's token).
void logReplyStatus(const QNetworkReply* reply);

// text percent-encoded for use as one query value (RFC 3986 unreserved kept).
QByteArray queryValue(const QString& text);

}  // namespace nimbrel
