#pragma once
// Shared rules of every request the desktop sends to the product web service and
// the avatar host: the loopback-only switch, a whole-request deadline, and the
// limits of a reply.
#include <QByteArray>
#include <QNetworkAccessManager>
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

// True when a reply may follow a redirect from `from` to `to`: webRequestAllowed(to,
// purpose) holds and the step does not go from https down to http (that refusal is
// written to standard error too).
bool redirectAllowed(const QUrl& from, const QUrl& to, const char* purpose);

// The network manager of every request the desktop sends itself. Its requests follow
// a redirect only once the new address has passed redirectAllowed, before anything
// is sent to it; a refused hop is never contacted: the reply is aborted, finishes
// with QNetworkReply::OperationCanceledError and replyRedirectRefused() is true. The
// request's redirect limit (QNetworkRequest::MaxRedirectsAllowedAttribute) still
// ends a chain with QNetworkReply::TooManyRedirectsError. The redirect policy of the
// manager and of each request is replaced by this check.
class CheckedNetworkAccessManager : public QNetworkAccessManager {
 public:
  // purpose names the requests in refusals, e.g. "avatar download".
  explicit CheckedNetworkAccessManager(const char* purpose, QObject* parent = nullptr);

 protected:
  QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request, QIODevice* body) override;

 private:
  QByteArray purpose_;
};

// True when reply ended because a redirect of it was refused.
bool replyRedirectRefused(const QNetworkReply* reply);

// Aborts reply when it has not finished within timeoutMs milliseconds; the abort
// makes it finish with QNetworkReply::OperationCanceledError and marks it so that
// replyTimedOut() tells a time-out from other failures. timeoutMs <= 0: no deadline.
void setReplyDeadline(QNetworkReply* reply, int timeoutMs);
bool replyTimedOut(const QNetworkReply* reply);

// Writes the debug lines of a finished reply: "status code=" with its HTTP status
// and "reason=" with its reason phrase when it has them, and "Failed: " with the
// error ("timed out" for a deadline, "refused redirect" for a refused hop) when it
// failed. Never the body, nor the
// query of the URL (it may carry the user's token).
void logReplyStatus(const QNetworkReply* reply);

// text percent-encoded for use as one query value (RFC 3986 unreserved kept).
QByteArray queryValue(const QString& text);

}  // namespace nimbrel
