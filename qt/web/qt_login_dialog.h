#pragma once
// The sign-in dialog: password login, registration (both at the forum service) and
// QR-code login (at the app host, polled until the phone app confirms). On success
// the user record is set and the dialog closes. Interface thread only.
#include <QDialog>
#include <QNetworkReply>
#include <QPointer>
#include <QString>

#include "qt/user_info_helper.h"

class QNetworkAccessManager;
class QTimer;
class Ui_QTLoginDialog;

namespace nimbrel {

struct LoginSettings {
  ForumSettings forum;     // password login and registration; off unless usable
  QString appBaseUrl;      // QR-code login; off when empty
  QString deviceName;      // "uuid" of the QR-code request (the download service's)
  int pollIntervalMs = 1500;  // between two checks of a shown QR code
  int requestTimeoutMs;       // before a request is given up (kWebRequestTimeoutMs)

  LoginSettings();
  // The forum and host settings of Config.ini at configPath (empty: the default).
  static LoginSettings load(const QString& deviceName, const QString& configPath = QString());
};

class QTLoginDialog : public QDialog {
  Q_OBJECT

 public:
  // user: the record a login fills (nullptr: QTUserInfoHelper::getInstance()).
  QTLoginDialog(QWidget* parent, LoginSettings settings, QTUserInfoHelper* user = nullptr);
  ~QTLoginDialog() override;

  // Shows the widgets and texts of the current mode; entering QR mode asks for a
  // new QR code, leaving it stops the poll.
  void setMode();
  // Asks the app host for a QR code (or says in the dialog why it cannot).
  void requestQrCode();

  bool isLoginMode() const { return loginMode; }
  bool isQrMode() const { return qrMode; }
  QString currentLoginId() const { return loginId; }
  // The running QR poll; null when none.
  QTimer* pollTimer() const { return pollTimer_; }
  // True while a login or registration request runs (the button is disabled).
  bool isBusy() const { return busyReply != nullptr; }
  Ui_QTLoginDialog* form() const { return ui; }

 public slots:
  void on_btnLogin_clicked();
  void done(int result) override;

 private slots:
  void requestFinished(QNetworkReply* reply);
  void slot_updateQrLoginStatus();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  enum class RequestKind { kQrCode, kQrCheck, kForum };
  // GET of url, or POST of the forum form *body with the forum headers; the reply
  // is marked with its kind and has a deadline. Null when the URL is refused.
  QNetworkReply* send(RequestKind kind, const QString& url, const QByteArray* body = nullptr);
  static void abortReply(QPointer<QNetworkReply>& reply);
  void forumReply(QNetworkReply* reply);
  void qrCodeReply(QNetworkReply* reply);
  void qrCheckReply(QNetworkReply* reply);
  // Signs in with a user record object (compact JSON) and closes; false when the
  // object is no usable record (no uid, no token).
  bool signIn(const QJsonObject& record);
  void setBusy(QNetworkReply* reply);
  void stopPoll();
  // Ends every request of the dialog without handling its reply.
  void abortRequests();
  void showQrMessage(const QString& text);
  void showMessage(const QString& text);

  Ui_QTLoginDialog* ui;
  bool loginMode = true;
  bool qrMode = false;
  QTimer* pollTimer_ = nullptr;
  QString loginId;
  LoginSettings settings;
  QTUserInfoHelper* user;
  QNetworkAccessManager* network;
  QPointer<QNetworkReply> busyReply;    // the login or registration in flight
  QPointer<QNetworkReply> qrCodeRequest;  // the QR-code request in flight
  QPointer<QNetworkReply> checkRequest;   // the QR check in flight
  bool qrFailed = false;  // the QR area shows a failure; a click on it asks again
};

}  // namespace nimbrel
