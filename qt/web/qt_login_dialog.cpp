/*
 * Drives the sign-in window from two flags, loginMode and qrMode: clicks change them in
 * eventFilter, and setMode redraws the widgets to match. Requests go out through send, which marks
 * the reply with its kind, and come back through requestFinished, which picks the handler by that
 * mark. Three tracked pointers tell a current reply from an abandoned one, so a pointer is cleared
 * before its request is aborted. The password path and the QR path both end in signIn, which fills
 * the user record and closes the dialog.
 */
#include "qt/web/qt_login_dialog.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <utility>

#include "qt/forum_body.h"
#include "qt/ui/desktop_utilities.h"
#include "qt/ui/pop_up.h"
#include "qt/web/forum_login_form.h"
#include "qt/web/qt_login_dialog_form.h"
#include "qt/web/web_service_settings.h"
#include "qt/web_request.h"

namespace nimbrel {
namespace {

const char* const kQrCodePath = "/pc/qrCodeLoginPC?uuid=";
const char* const kQrCheckPath = "/pc/qrCodeLoginPCCheck?loginId=";
// Names of dynamic properties set on the reply itself, so the kind and the login id travel with
// the request.
const char* const kKindProperty = "nimbrelRequestKind";
const char* const kLoginIdProperty = "nimbrelLoginId";

// The app host's envelope {"code", "body"}: false when text is no JSON object with
// a numeric "code".
bool readEnvelope(const QByteArray& text, int* code, QJsonValue* body) {
  // For text that is no JSON object, document.object() is empty and the lookup gives an undefined
  // value. A missing "body" is accepted; the callers' toObject() turns it into an empty object.
  const QJsonDocument document = QJsonDocument::fromJson(text);
  const QJsonValue value = document.object().value("code");
  if (!document.isObject() || !value.isDouble()) return false;
  *code = value.toInt();
  *body = document.object().value("body");
  return true;
}

}  // namespace

LoginSettings::LoginSettings() : requestTimeoutMs(kWebRequestTimeoutMs) {}

LoginSettings LoginSettings::load(const QString& deviceName, const QString& configPath) {
  LoginSettings settings;
  settings.forum = loadForumSettings(configPath);
  settings.appBaseUrl = loadWebServiceSettings(configPath).appBaseUrl;
  settings.deviceName = deviceName;
  return settings;
}

QTLoginDialog::QTLoginDialog(QWidget* parent, LoginSettings loginSettings, QTUserInfoHelper* userInfo)
    : QDialog(parent), ui(new Ui_QTLoginDialog), settings(std::move(loginSettings)),
      user(userInfo != nullptr ? userInfo : QTUserInfoHelper::getInstance()),
      network(new CheckedNetworkAccessManager("login request", this)) {
  connect(network, &QNetworkAccessManager::finished, this, &QTLoginDialog::requestFinished);
  // Has to come before the lines below, which use the widgets it creates.
  ui->setupUi(this, settings.forum.baseUrl);
  setWindowFlags(Qt::Window | Qt::WindowCloseButtonHint);
  setFixedSize(size());
  setWindowTitle(QStringLiteral("用户登录"));
  for (QObject* watched : {static_cast<QObject*>(ui->labelRegister), static_cast<QObject*>(ui->labelGoQrCodeLogin),
                           static_cast<QObject*>(ui->labelGoLogin), static_cast<QObject*>(ui->labelGoDownApp),
                           static_cast<QObject*>(ui->imgQrCode), static_cast<QObject*>(this)}) {
    watched->installEventFilter(this);
  }
  // eventFilter has no branch for this label, so its clicks pass through and the label opens the
  // link itself.
  ui->labelGoDownApp->setOpenExternalLinks(true);
  for (QLabel* clickable : {ui->labelRegister, ui->labelGoQrCodeLogin, ui->labelGoLogin}) {
    clickable->setCursor(Qt::PointingHandCursor);
  }
  setMode();
  setFocusPolicy(Qt::StrongFocus);
}

QTLoginDialog::~QTLoginDialog() {
  // Touches ui->btnLogin, so it must run before ui is deleted. The widgets themselves belong to
  // the dialog as Qt children.
  abortRequests();
  delete ui;
}

// qrMode wins over loginMode, which is left untouched meanwhile: a user who went from the
// registration form to the QR code comes back to the registration form.
void QTLoginDialog::setMode() {
  const bool login = loginMode;
  const QList<QWidget*> formWidgets = {ui->labelTitle, ui->inputUserName, ui->inputPassword, ui->btnLogin,
                                       ui->labelRegister, ui->labelGoQrCodeLogin};
  if (qrMode) {
    setWindowTitle(QStringLiteral("扫码登录"));
    for (QWidget* widget : formWidgets) widget->hide();
    ui->inputEmail->hide();
    ui->imgQrCode->show();
    ui->widgetBottomLabel->show();
    requestQrCode();
    return;
  }
  stopPoll();
  abortReply(qrCodeRequest);
  abortReply(checkRequest);
  for (QWidget* widget : formWidgets) widget->show();
  ui->imgQrCode->hide();
  ui->widgetBottomLabel->hide();
  ui->inputEmail->setVisible(!login);
  setWindowTitle(login ? QStringLiteral("用户登录") : QStringLiteral("用户注册"));
  ui->labelTitle->setText(login ? QStringLiteral("用户登录") : QStringLiteral("用户注册"));
  ui->labelRegister->setText(login ? QStringLiteral("请使用Android版账号登录，还没有？\n点击注册")
                                   : QStringLiteral("已有Android版账号？\n点击登录"));
  ui->btnLogin->setText(login ? QStringLiteral("登录") : QStringLiteral("注册"));
  ui->inputUserName->setPlaceholderText(login ? QStringLiteral("用户名/邮箱") : QStringLiteral("用户名"));
}

// The three links change a flag and go on to setMode. A click on the picture asks for a new code
// only after a failure, so a code still being polled is not replaced.
bool QTLoginDialog::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress) {
    if (watched == ui->labelRegister) {
      loginMode = !loginMode;
    } else if (watched == ui->labelGoQrCodeLogin) {
      qrMode = true;
    } else if (watched == ui->labelGoLogin) {
      qrMode = false;
    } else if (watched == ui->imgQrCode && qrMode && qrFailed) {
      requestQrCode();
      return true;
    } else {
      return QDialog::eventFilter(watched, event);
    }
    setMode();
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

void QTLoginDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    on_btnLogin_clicked();
    return;
  }
  // Not QDialog's: Escape does not close the dialog.
  QWidget::keyPressEvent(event);
}

// accept() and reject() both end here, so no poll or request goes on after closing, even if the
// dialog object is kept.
void QTLoginDialog::done(int result) {
  stopPoll();
  abortRequests();
  QDialog::done(result);
}

void QTLoginDialog::showMessage(const QString& text) { showPopUp(parentWidget() != nullptr ? parentWidget() : this, text); }

void QTLoginDialog::showQrMessage(const QString& text) {
  ui->imgQrCode->setPixmap(QPixmap());
  ui->imgQrCode->setText(text);
}

// A non-null body selects POST. When null is returned nothing was sent and no finished signal
// follows, so the caller has to deal with the failure.
QNetworkReply* QTLoginDialog::send(RequestKind kind, const QString& text, const QByteArray* body) {
  const QUrl url(text, QUrl::TolerantMode);
  if (!webRequestAllowed(url, "login request")) return nullptr;
  QNetworkRequest request(url);
  if (body != nullptr) {
    for (const auto& [name, value] : forumLoginHeaders(settings.forum)) request.setRawHeader(name, value);
  }
  QNetworkReply* reply = body != nullptr ? network->post(request, *body) : network->get(request);
  reply->setProperty(kKindProperty, static_cast<int>(kind));
  setReplyDeadline(reply, settings.requestTimeoutMs);
  return reply;
}

// Takes the member by reference in order to clear it; null is accepted. The aborted reply still
// reaches requestFinished, which deletes it.
void QTLoginDialog::abortReply(QPointer<QNetworkReply>& reply) {
  // Forgotten first, so that its finished signal is not taken for an answer.
  QNetworkReply* running = reply;
  reply = nullptr;
  if (running != nullptr) running->abort();
}

void QTLoginDialog::requestQrCode() {
  stopPoll();
  abortReply(checkRequest);
  abortReply(qrCodeRequest);
  // With an empty id, slot_updateQrLoginStatus sends nothing and qrCheckReply ignores late answers
  // for the old code.
  loginId.clear();
  qrFailed = false;
  // qrFailed stays false here, so a click on the picture does not retry what cannot work without a
  // host.
  if (settings.appBaseUrl.isEmpty()) {
    showQrMessage(QStringLiteral("未设置应用服务地址，无法扫码登录"));
    return;
  }
  showQrMessage(QStringLiteral("正在获取二维码…"));
  qrCodeRequest = send(RequestKind::kQrCode,
                       settings.appBaseUrl + kQrCodePath + QString::fromLatin1(queryValue(settings.deviceName)));
  if (qrCodeRequest == nullptr) {
    qrFailed = true;
    showQrMessage(QStringLiteral("获取二维码失败\n点击重试"));
  }
}

// Runs on each tick of the poll timer. With the default 1500 ms, a check sent at 1500 and answered
// at 5500 makes the ticks at 3000 and 4500 return early; the next check goes out at 6000.
void QTLoginDialog::slot_updateQrLoginStatus() {
  // One check at a time: a slow answer is not overtaken by the next tick.
  if (loginId.isEmpty() || checkRequest) return;
  checkRequest = send(RequestKind::kQrCheck, settings.appBaseUrl + kQrCheckPath + QString::fromLatin1(queryValue(loginId)));
  if (checkRequest) checkRequest->setProperty(kLoginIdProperty, loginId);
}

// Nothing is sent until the local checks pass. The email is checked only for registration, so the
// hidden field cannot block a login.
void QTLoginDialog::on_btnLogin_clicked() {
  if (isBusy()) return;
  ForumCredentials credentials{ui->inputUserName->text(), ui->inputEmail->text(), ui->inputPassword->text()};
  const ForumAction action = loginMode ? ForumAction::kLogin : ForumAction::kRegister;
  if (credentials.userName.isEmpty() || credentials.password.isEmpty() ||
      (action == ForumAction::kRegister && credentials.email.isEmpty())) {
    showMessage(QStringLiteral("输入不能为空"));
    return;
  }
  if (action == ForumAction::kRegister && !isEmailAddress(credentials.email)) {
    showMessage(QStringLiteral("邮箱格式不正确"));
    return;
  }
  if (!isForumUsable(settings.forum)) {
    showMessage(QStringLiteral("未设置论坛服务地址，无法登录"));
    return;
  }
  const QByteArray body = encodeForumText(forumLoginJson(settings.forum, action, credentials), settings.forum.requestKey);
  // An empty encoded body is handled like a refused address: no request, the same message, and the
  // button stays enabled.
  QNetworkReply* reply =
      body.isEmpty() ? nullptr : send(RequestKind::kForum, settings.forum.baseUrl + forumActionPath(action), &body);
  if (reply == nullptr) {
    showMessage(QStringLiteral("网络错误，请稍后重试"));
    return;
  }
  setBusy(reply);
}

void QTLoginDialog::setBusy(QNetworkReply* reply) {
  busyReply = reply;
  ui->btnLogin->setEnabled(reply == nullptr);
}

void QTLoginDialog::requestFinished(QNetworkReply* reply) {
  // Deletion waits for the event loop, because the reply is still in use while its signal is
  // handled.
  reply->deleteLater();
  logReplyStatus(reply);
  switch (static_cast<RequestKind>(reply->property(kKindProperty).toInt())) {
    case RequestKind::kForum:
      forumReply(reply);
      break;
    case RequestKind::kQrCode:
      qrCodeReply(reply);
      break;
    case RequestKind::kQrCheck:
      qrCheckReply(reply);
      break;
  }
}

// Signing in needs 200 twice: as the HTTP status and as "status" in the decoded body. HTTP 200
// with a body status of 403 shows the server's message instead.
void QTLoginDialog::forumReply(QNetworkReply* reply) {
  if (reply != busyReply) return;  // given up (dialog closing)
  // Cleared before signIn, whose accept() leads to abortRequests; a reply still tracked would be
  // aborted while being handled.
  setBusy(nullptr);
  const QString failed = loginMode ? QStringLiteral("登录失败") : QStringLiteral("注册失败");
  // Bodies carry the user's token: never logged.
  QJsonObject answer;
  const bool decoded = decodeForumReply(reply->readAll(), settings.forum.replyKey, &answer);
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (reply->error() == QNetworkReply::NoError && status.toInt() == 200) {
    // The status must be a number: for the text "200" toInt() gives 0, the next test fails too,
    // and the reply is reported as unrecognisable.
    if (decoded && answer.value("status").toInt() == 200 && answer.value("status").isDouble()) {
      if (signIn(answer.value("res").toObject())) return;
      showMessage(failed + QStringLiteral("：服务器回复无法识别"));
      return;
    }
    if (decoded && answer.value("status").isDouble()) {
      const QString message = answer.value("message").toString();
      showMessage(message.isEmpty() ? failed : message);
      return;
    }
    showMessage(failed + QStringLiteral("：服务器回复无法识别"));
    return;
  }
  // The order decides which cause is shown. A 503 that carries a "message" shows that text, one
  // without shows the number, and a failure without any status counts as a network error.
  if (replyTimedOut(reply)) {
    showMessage(QStringLiteral("连接服务器超时，请稍后重试"));
  } else if (replyRedirectRefused(reply)) {
    // Like a request refused before it was sent.
    showMessage(QStringLiteral("网络错误，请稍后重试"));
  } else if (decoded && !answer.value("message").toString().isEmpty()) {
    showMessage(answer.value("message").toString());
  } else if (status.isValid()) {
    showMessage(QStringLiteral("服务器错误(%1)，请稍后重试").arg(status.toInt()));
  } else {
    showMessage(QStringLiteral("网络错误，请稍后重试"));
  }
}

// The uid may be text or a number: "42" and 42 both give 42. Text that is no number gives 0 and is
// refused like a missing uid.
bool QTLoginDialog::signIn(const QJsonObject& record) {
  const QJsonValue uid = record.value("uid");
  const int id = uid.isString() ? uid.toString().toInt() : uid.toInt();
  if (id == 0 || record.value("token").toString().isEmpty()) return false;
  stopPoll();
  user->setFromLoginReply(QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact)));
  accept();
  return true;
}

void QTLoginDialog::qrCodeReply(QNetworkReply* reply) {
  if (reply != qrCodeRequest || !qrMode) return;  // a code asked for earlier
  qrCodeRequest = nullptr;
  int code = -1;
  QJsonValue body;
  // The tests stop at the first failure; if the body is then not parsed, the id and text below
  // come out empty.
  const bool ok = reply->error() == QNetworkReply::NoError &&
                  reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200 &&
                  readEnvelope(reply->readAll(), &code, &body) && code == 0;
  const QString id = body.toObject().value("loginId").toString();
  const QString text = body.toObject().value("url").toString();
  const QPixmap picture = ok ? makeQrPixmap(text.toUtf8().constData(), ui->imgQrCode->width()) : QPixmap();
  if (!ok || id.isEmpty() || text.isEmpty() || picture.isNull()) {
    qrFailed = true;
    showQrMessage(replyTimedOut(reply) ? QStringLiteral("连接服务器超时\n点击重试")
                                       : QStringLiteral("获取二维码失败\n点击重试"));
    return;
  }
  loginId = id;
  ui->imgQrCode->setPixmap(picture);
  // requestQrCode stopped the former timer before asking, so at most one poll runs. The first
  // check goes out one interval after the code appears.
  pollTimer_ = new QTimer(this);
  connect(pollTimer_, &QTimer::timeout, this, &QTLoginDialog::slot_updateQrLoginStatus);
  pollTimer_->start(settings.pollIntervalMs);
}

void QTLoginDialog::qrCheckReply(QNetworkReply* reply) {
  // Done before any return, since slot_updateQrLoginStatus sends no further check while this
  // pointer is set.
  if (reply == checkRequest) checkRequest = nullptr;
  if (!qrMode || reply->property(kLoginIdProperty).toString() != loginId || loginId.isEmpty()) return;
  // A failed transfer is passing: the poll asks again.
  if (reply->error() != QNetworkReply::NoError ||
      reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) {
    return;
  }
  int code = -1;
  QJsonValue body;
  if (readEnvelope(reply->readAll(), &code, &body)) {
    if (code != 0) return;  // not confirmed yet
    if (signIn(body.toObject())) return;
  }
  // Reached when the answer is no envelope, or when code is 0 but signIn refused the record.
  // Polling ends until the user clicks.
  stopPoll();
  loginId.clear();
  qrFailed = true;
  showQrMessage(QStringLiteral("登录失败：服务器回复无法识别\n点击重试"));
}

void QTLoginDialog::stopPoll() {
  if (pollTimer_ == nullptr) return;
  pollTimer_->stop();
  pollTimer_->deleteLater();
  pollTimer_ = nullptr;
}

// abortReply clears busyReply without touching the button, so the button is enabled again here.
void QTLoginDialog::abortRequests() {
  abortReply(busyReply);
  abortReply(qrCodeRequest);
  abortReply(checkRequest);
  ui->btnLogin->setEnabled(true);
}

}  // namespace nimbrel
