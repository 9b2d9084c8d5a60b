/*
 * Sends GET requests through one network manager and returns each answer to the slot its sender
 * named. request() packs the sender into a NetworkRequestSession that travels as the request's
 * originating object; requestFinished takes it back, delivers the answer and deletes it. A refused
 * address skips the network but ends in the same delivery, queued and with code -1. pending rises
 * when a request is taken on and falls after its answer is delivered. The update check is an
 * ordinary client of this path, with the manager itself as receiver.
 */
#include "qt/web/qt_app_manager.h"

#include <QDebug>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <atomic>
#include <utility>

#include "qt/web_request.h"

namespace nimbrel {
namespace {

const char* const kUpdatePath = "/nimbrel/checkUpdate";
std::atomic<QTAppManager*> testInstance{nullptr};

// The slot that SLOT() text names on receiver, when it takes a prefix of
// (QString, int, QByteArray); an invalid method otherwise.
QMetaMethod resolveSlot(const QObject* receiver, const char* slot) {
  if (receiver == nullptr || slot == nullptr || slot[0] == '\0') return QMetaMethod();
  // SLOT() puts a marker digit before the name, hence slot + 1. Normalising drops const,
  // references and spaces, so "f(const QString&, const int)" is looked up as "f(QString,int)".
  const QByteArray signature = QMetaObject::normalizedSignature(slot + 1);
  const QMetaObject* meta = receiver->metaObject();
  const int index = meta->indexOfMethod(signature.constData());
  if (index < 0) return QMetaMethod();
  QMetaMethod method = meta->method(index);
  const int expected[] = {QMetaType::QString, QMetaType::Int, QMetaType::QByteArray};
  // Must come before the loop, which would otherwise read past the three expected types. A slot
  // may leave out trailing arguments, so (QString) and (QString, int) fit, but (int) does not.
  if (method.parameterCount() > 3) return QMetaMethod();
  for (int i = 0; i < method.parameterCount(); ++i) {
    if (method.parameterType(i) != expected[i]) return QMetaMethod();
  }
  return method;
}

// Delivers one reply to its sender, once; nothing when the receiver is gone.
void deliver(const NetworkRequestSession& session, const QString& url, int code, const QByteArray& body) {
  QObject* receiver = session.receiver.data();
  if (receiver == nullptr) return;
  // For a receiver in the current thread the slot runs inside this call and may delete the
  // receiver, so receiver must not be used after it.
  session.method.invoke(receiver, Qt::AutoConnection, Q_ARG(QString, url), Q_ARG(int, code), Q_ARG(QByteArray, body));
}

}  // namespace

NetworkRequestSession::NetworkRequestSession(QString url, QObject* receiver, const char* slot)
    : url(std::move(url)), receiver(receiver), slot(slot), method(resolveSlot(receiver, slot)) {}

QTAppManager* QTAppManager::getInstance() {
  // Looked up on each call, so a test can swap the instance at any time; setting null brings the
  // real one back. The settings are loaded on the first call that finds no replacement.
  if (QTAppManager* replaced = testInstance.load()) return replaced;
  // Never destroyed: its network objects must not outlive the application object.
  static QTAppManager* const instance = new QTAppManager(loadWebServiceSettings());
  return instance;
}

void QTAppManager::setInstanceForTesting(QTAppManager* client) { testInstance = client; }

QTAppManager::QTAppManager(WebServiceSettings settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)),
      network(new CheckedNetworkAccessManager("web-service request", this)),
      timeoutMs(kWebRequestTimeoutMs) {
  // One manager for every request: its replies are told apart by their sessions.
  connect(network, &QNetworkAccessManager::finished, this, &QTAppManager::requestFinished);
}

QTAppManager::~QTAppManager() {
  // Replies still in flight go with the manager; their sessions with them.
  network->disconnect(this);
  for (QNetworkReply* reply : network->findChildren<QNetworkReply*>()) {
    // The network classes do not own the originating object, so each unanswered session has to be
    // deleted here. The manager and its replies follow as children of this object.
    delete reply->request().originatingObject();
  }
}

// There is one callback at a time: a later call replaces it, and null turns it off. context is
// handed back unchanged and must stay valid as long as the callback is set.
void QTAppManager::setUpdateCallback(UpdateCallback callback, void* context) {
  updateCallback = callback;
  updateContext = context;
}

void QTAppManager::request(const QString& url, QObject* receiver, const char* slot, const HeaderMap& headers) {
  auto* session = new NetworkRequestSession(url, receiver, slot);
  // The only case without an answer: neither slot nor signal fires, and pending is untouched.
  if (!session->method.isValid()) {
    qWarning() << "QTAppManager::request: no usable slot" << (slot != nullptr ? slot : "(null)") << "on"
               << (receiver != nullptr ? receiver->metaObject()->className() : "(null)");
    delete session;
    return;
  }
  ++pending;
  const QUrl target(url, QUrl::TolerantMode);
  // An address without a scheme ends here, such as the bare "/pcs/tasks?uid=7" that cloudUrl gives
  // while no host is set.
  if (!target.isValid() || target.scheme().isEmpty() || !webRequestAllowed(target, "web-service request")) {
    qDebug() << "Failed: " << "refused request";
    // Delivered later, like every reply.
    QMetaObject::invokeMethod(
        this,
        [this, session] {
          // Code -1 with an empty body is also what a failed network request gives, so a receiver
          // needs just one failure branch.
          deliver(*session, session->url, -1, QByteArray());
          emit sig_networkRequestFinish(session->url, -1, QByteArray());
          --pending;
          delete session;
        },
        Qt::QueuedConnection);
    return;
  }
  QNetworkRequest request(target);
  for (auto it = headers.cbegin(); it != headers.cend(); ++it) request.setRawHeader(it.key(), it.value());
  // Has to be set before get(), because the reply keeps its own copy of the request.
  request.setOriginatingObject(session);
  QNetworkReply* reply = network->get(request);
  setReplyDeadline(reply, timeoutMs);
}

void QTAppManager::requestFinished(QNetworkReply* reply) {
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) qDebug() << "status code=" << 0;
  logReplyStatus(reply);
  auto* session = static_cast<NetworkRequestSession*>(reply->request().originatingObject());
  // Senders tell their replies by the path they asked for, whatever the redirects.
  const QString url = session != nullptr ? session->url : reply->url().toString();
  int code = -1;
  QByteArray body;
  // Qt reports HTTP statuses such as 404 or 500 as errors too. Receivers then see -1 and an empty
  // body, not the status or the error page.
  if (reply->error() == QNetworkReply::NoError && status.isValid()) {
    code = status.toInt();
    body = reply->readAll();
    // Bodies may carry the user's token: their length only.
    qDebug("network=%d", static_cast<int>(body.size()));
  }
  if (session != nullptr) {
    deliver(*session, url, code, body);
    --pending;
    // url is a local copy, so the signal below can still use it once the session is gone.
    delete session;
  }
  emit sig_networkRequestFinish(url, code, body);
  // This runs inside a signal about the reply, so deleting it directly would pull it from under
  // Qt's own code.
  reply->deleteLater();
}

void QTAppManager::checkUpdate() {
  if (settings_.appBaseUrl.isEmpty()) return;
  const QString url = settings_.appBaseUrl + kUpdatePath + "?package=" +
                      QString::fromLatin1(queryValue(settings_.desktopPackage)) +
                      QStringLiteral("&vcode=%1&pcode=0&update=true&config=true").arg(kVersionCode);
  HeaderMap headers;
  headers.insert("package", settings_.desktopPackage.toUtf8());
  // The answer comes back through the same delivery as for other senders, and a failed check also
  // reaches the slot, with an empty body.
  request(url, this, SLOT(slot_networkRequestFinish(const QString&, const int, const QByteArray&)), headers);
}

void QTAppManager::slot_networkRequestFinish(const QString& url, const int, const QByteArray& body) {
  // Lets the slot ignore answers to other addresses.
  if (!url.contains(kUpdatePath)) return;
  const QJsonDocument document = QJsonDocument::fromJson(body);
  const QJsonValue code = document.object().value("code");
  const QJsonValue payload = document.object().value("body");
  // The envelope must be an object with the number 0 as "code" and an object as "body"; a "code"
  // of "0" as text is turned down.
  if (!document.isObject() || !code.isDouble() || code.toDouble() != 0 || !payload.isObject()) {
    // Also the empty body of a failed request.
    qDebug() << "update check: no usable answer";
    return;
  }
  const QJsonValue update = payload.toObject().value("update");
  const QJsonValue config = payload.toObject().value("config");
  const QJsonObject updateObject = update.toObject();
  const QJsonObject configObject = config.toObject();
  if (updateCallback != nullptr) {
    // The pointers refer to locals of this function, so the callback has to copy what it wants to
    // keep. Each is null when its part is absent or not an object, and both may be null in one
    // call.
    updateCallback(updateContext, update.isObject() ? &updateObject : nullptr,
                   config.isObject() ? &configObject : nullptr);
  }
}

}  // namespace nimbrel
