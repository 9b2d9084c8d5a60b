#include "qt/web_request.h"

#include <QDebug>
#include <QHostAddress>
#include <QNetworkReply>
#include <QTimer>
#include <cstdio>

#include "platform/net_policy.h"

namespace nimbrel {
namespace {

const char* const kTimedOutProperty = "nimbrelTimedOut";

}  // namespace

bool webRequestAllowed(const QUrl& url, const char* purpose) {
  if (!loopback_only()) return true;
  const QString host = url.host();
  QHostAddress address;
  if (host.compare("localhost", Qt::CaseInsensitive) == 0 || (address.setAddress(host) && address.isLoopback())) {
    return true;
  }
  std::fprintf(stderr, "net policy: refused %s to %s (loopback only)\n", purpose, host.toUtf8().constData());
  return false;
}

void setReplyDeadline(QNetworkReply* reply, int timeoutMs) {
  if (timeoutMs <= 0) return;
  auto* deadline = new QTimer(reply);
  deadline->setSingleShot(true);
  QObject::connect(deadline, &QTimer::timeout, reply, [reply] {
    if (reply->isFinished()) return;
    reply->setProperty(kTimedOutProperty, true);
    reply->abort();
  });
  QObject::connect(reply, &QNetworkReply::finished, deadline, &QTimer::stop);
  deadline->start(timeoutMs);
}

bool replyTimedOut(const QNetworkReply* reply) { return reply->property(kTimedOutProperty).toBool(); }

void logReplyStatus(const QNetworkReply* reply) {
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (status.isValid()) qDebug() << "status code=" << status.toInt();
  const QVariant reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute);
  if (reason.isValid()) qDebug() << "reason=" << reason.toString();
  if (reply->error() != QNetworkReply::NoError) {
    // Qt's error texts quote the whole URL, whose query may carry a token: the URL
    // is written without its query.
    QString error = reply->errorString();
    const QUrl url = reply->url();
    error.replace(url.toString(), url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo));
    error.replace(url.toString(QUrl::FullyEncoded), url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo));
    qDebug() << "Failed: " << (replyTimedOut(reply) ? QStringLiteral("timed out") : error);
  }
}

QByteArray queryValue(const QString& text) { return QUrl::toPercentEncoding(text); }

}  // namespace nimbrel
