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
const char* const kRedirectRefusedProperty = "nimbrelRedirectRefused";
// The address a reply's request went to last (the URL of the reply itself already
// names the redirect target when the redirect is being checked).
const char* const kHopProperty = "nimbrelHop";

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

bool redirectAllowed(const QUrl& from, const QUrl& to, const char* purpose) {
  const bool fromHttps = from.scheme().compare("https", Qt::CaseInsensitive) == 0;
  if (fromHttps && to.scheme().compare("https", Qt::CaseInsensitive) != 0) {
    std::fprintf(stderr, "net policy: refused %s redirect from https to %s\n", purpose,
                 to.scheme().toUtf8().constData());
    return false;
  }
  return webRequestAllowed(to, purpose);
}

CheckedNetworkAccessManager::CheckedNetworkAccessManager(const char* purpose, QObject* parent)
    : QNetworkAccessManager(parent), purpose_(purpose) {}

QNetworkReply* CheckedNetworkAccessManager::createRequest(Operation operation, const QNetworkRequest& request,
                                                          QIODevice* body) {
  QNetworkRequest checked(request);
  // Qt then waits for redirectAllowed() before it sends anything to the new address.
  checked.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
  QNetworkReply* reply = QNetworkAccessManager::createRequest(operation, checked, body);
  reply->setProperty(kHopProperty, checked.url());
  const QByteArray purpose = purpose_;
  connect(reply, &QNetworkReply::redirected, reply, [reply, purpose](const QUrl& target) {
    if (reply->isFinished()) return;
    if (!redirectAllowed(reply->property(kHopProperty).toUrl(), target, purpose.constData())) {
      reply->setProperty(kRedirectRefusedProperty, true);
      reply->abort();
      return;
    }
    reply->setProperty(kHopProperty, target);
    // Qt 5.15 connects redirectAllowed() to the reply's followRedirect() once more for
    // every hop, so that a second hop would be sent twice, a third three times, and
    // the redirect limit would no longer hold: one connection is kept. (Without that
    // slot no redirect is followed at all, which the tests notice.)
    QObject::disconnect(reply, SIGNAL(redirectAllowed()), reply, SLOT(followRedirect()));
    QObject::connect(reply, SIGNAL(redirectAllowed()), reply, SLOT(followRedirect()), Qt::QueuedConnection);
    emit reply->redirectAllowed();
  });
  return reply;
}

bool replyRedirectRefused(const QNetworkReply* reply) { return reply->property(kRedirectRefusedProperty).toBool(); }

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
    if (replyTimedOut(reply)) error = QStringLiteral("timed out");
    if (replyRedirectRefused(reply)) error = QStringLiteral("refused redirect");
    qDebug() << "Failed: " << error;
  }
}

QByteArray queryValue(const QString& text) { return QUrl::toPercentEncoding(text); }

}  // namespace nimbrel
