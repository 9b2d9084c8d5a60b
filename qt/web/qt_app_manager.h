#pragma once
// The client of the product web service's GET requests (update check, cloud
// tasks) and the update check itself. Interface thread only.
#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QMetaMethod>
#include <QObject>
#include <QPointer>
#include <QString>

#include "qt/web/web_service_settings.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace nimbrel {

// One request in flight: what the caller gave, kept until its reply is handled.
class NetworkRequestSession : public QObject {
 public:
  NetworkRequestSession(QString url, QObject* receiver, const char* slot);

  QString url;                // the URL text as the caller gave it
  QPointer<QObject> receiver;  // null once the receiver is destroyed
  const char* slot;           // SLOT() text: the digit 1 and the slot's signature
  QMetaMethod method;         // the slot resolved on the receiver
};

class QTAppManager : public QObject {
  Q_OBJECT

 public:
  // context: the object given at registration (the main window); update and config:
  // the update reply's "body"."update" and "body"."config" objects, null when absent
  // or not objects. Both belong to the client and are gone when the call returns.
  using UpdateCallback = void (*)(void* context, const QJsonObject* update, const QJsonObject* config);
  // Extra request headers, sent in ascending byte order of their names.
  using HeaderMap = QMap<QByteArray, QByteArray>;

  // Version code sent with the update check.
  static constexpr int kVersionCode = 164;

  // The process-wide client on the settings of the default Config.ini, built on the
  // first call (interface thread) and kept until the process ends.
  static QTAppManager* getInstance();
  // Makes getInstance() return client (not owned) instead; nullptr restores the
  // process-wide one. For tests of the widgets that use the client.
  static void setInstanceForTesting(QTAppManager* client);

  explicit QTAppManager(WebServiceSettings settings, QObject* parent = nullptr);
  ~QTAppManager() override;

  const WebServiceSettings& settings() const { return settings_; }
  void setSettings(const WebServiceSettings& settings) { settings_ = settings; }
  // Milliseconds before a request is aborted and reported with code -1
  // (kWebRequestTimeoutMs unless changed).
  void setRequestTimeout(int milliseconds) { timeoutMs = milliseconds; }

  // A later call replaces the earlier pair.
  void setUpdateCallback(UpdateCallback callback, void* context);

  // Sends a GET of url (Qt's tolerant parsing) with headers. The reply reaches the
  // receiver's slot exactly once, as (url, code, body): url the text the caller gave
  // (also after a redirect, and for a request that never left), code the HTTP
  // status, or -1 for a failure (network error, time-out, a 4xx or 5xx status, a
  // forbidden redirect, a refused destination, an address without scheme or host)
  // with an empty body. slot is SLOT() text of a slot of receiver taking a prefix of
  // (const QString&, int, const QByteArray&). A receiver destroyed before the reply
  // receives nothing. A redirect is followed only to an address that passes the
  // same checks as the first one (never from https to http, and, with the
  // loopback-only switch on, never off loopback); a refused one is a failure. An unknown
  // slot is a programming error: it is logged and nothing is sent.
  void request(const QString& url, QObject* receiver, const char* slot, const HeaderMap& headers = HeaderMap());

  // Asks the app host whether a newer version exists; the answer goes to the update
  // callback. Does nothing while the app host is not set.
  void checkUpdate();

  // Requests sent and not yet handled.
  int pendingRequests() const { return pending; }

 signals:
  // Emitted for every reply after it has been delivered to its sender, with the
  // same arguments, for observers. Senders receive their replies through the slot
  // they named and must not also connect that slot to this signal.
  void sig_networkRequestFinish(const QString& url, const int code, const QByteArray& body);

 private slots:
  void requestFinished(QNetworkReply* reply);
  void slot_networkRequestFinish(const QString& url, const int code, const QByteArray& body);

 private:
  WebServiceSettings settings_;
  QNetworkAccessManager* network;
  UpdateCallback updateCallback = nullptr;
  void* updateContext = nullptr;
  int timeoutMs;
  int pending = 0;
};

}  // namespace nimbrel
