/*
 * Holds the signed-in user's record, keeps it across runs and refreshes the avatar from the forum.
 * The record is stored in two places: the configuration file takes a JSON text without the token,
 * and the credential store takes the token. At construction the JSON is read first, then
 * readStoredToken joins the token to it, and until then uid reads 0. Later changes go the same
 * way: alter the record under lock, release it, call storeRecord, and for sign-in, sign-out or a
 * new avatar tell the callback.
 */
#include "qt/user_info_helper.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <atomic>

#include "qt/forum_body.h"
#include "qt/qt_config.h"
#include "qt/web_request.h"

namespace nimbrel {
namespace {

const char* const kUserInfoGroup = "userInfo";
const char* const kUserInfoKey = "userInfoStr";
const char* const kUserInfoPath = "/plugin.php?id=bbssdk:api&mod=member&action=getuserbyname";
const char* const kReplyUidProperty = "nimbrelUid";
constexpr int kAesKeyBytes = 16;

}  // namespace

// Both keys must be exactly 16 bytes, counted after the UTF-8 conversion in loadForumSettings; a
// missing setting thus switches the forum request off.
bool isForumUsable(const ForumSettings& forum) {
  return !forum.baseUrl.isEmpty() && forum.requestKey.size() == kAesKeyBytes && forum.replyKey.size() == kAesKeyBytes;
}

ForumSettings loadForumSettings(const QString& configPath) {
  QTConfig config(configPath);
  ForumSettings forum;
  forum.baseUrl = config.getValue("Forum", "host").toString();
  forum.requestKey = config.getValue("Forum", "requestKey").toString().toUtf8();
  forum.replyKey = config.getValue("Forum", "replyKey").toString().toUtf8();
  forum.appPackage = config.getValue("Forum", "appPackage").toString();
  const std::pair<const char*, QString*> identities[] = {
      {"deviceId", &forum.deviceId}, {"sdkDeviceId", &forum.sdkDeviceId}, {"appKey", &forum.appKey}};
  // An empty or absent setting leaves the field at the value ForumSettings starts with.
  for (const auto& [key, field] : identities) {
    const QString value = config.getValue("Forum", key).toString();
    if (!value.isEmpty()) *field = value;
  }
  return forum;
}

namespace {
std::atomic<QTUserInfoHelper*> testInstance{nullptr};
}  // namespace

void QTUserInfoHelper::setInstanceForTesting(QTUserInfoHelper* helper) { testInstance = helper; }

QTUserInfoHelper* QTUserInfoHelper::getInstance() {
  // The replacement is looked at on each call and comes first, so while one is set the static
  // below is not built.
  if (QTUserInfoHelper* replaced = testInstance.load()) return replaced;
  // Never destroyed: every change is stored when it is made, and its network
  // objects must not outlive the application object.
  static QTUserInfoHelper* const instance = [] {
    auto* helper = new QTUserInfoHelper(QString(), std::make_unique<KeychainCredentialStore>("Nimbrel", "userToken"));
    helper->setForumSettings(loadForumSettings(QString()));
    return helper;
  }();
  return instance;
}

QTUserInfoHelper::QTUserInfoHelper(const QString& configPath, std::unique_ptr<CredentialStore> store, QObject* parent)
    : QObject(parent), configPath(configPath), store(std::move(store)) {
  const QString stored = QTConfig(configPath).getValue(kUserInfoGroup, kUserInfoKey).toString();
  if (!stored.isEmpty()) fromJson(stored);
  {
    // Signed in only with a token: the keyring's, read below (or a token that an
    // older form left in Config.ini).
    QMutexLocker locker(&lock);
    // The uid is parked in storedUid and the record shows 0, so nobody sees a signed-in user who
    // has no token yet.
    if (record.token.isEmpty()) {
      storedUid = record.uid;
      record.uid = 0;
    }
  }
  QCoreApplication* application = QCoreApplication::instance();
  if (application != nullptr && QThread::currentThread() != application->thread()) {
    // Qt moves only objects without a parent to another thread. The queued call then runs in the
    // thread this object belongs to, once that thread's event loop gets to it.
    if (parent == nullptr) moveToThread(application->thread());
    QMetaObject::invokeMethod(this, [this] { readStoredToken(); }, Qt::QueuedConnection);
  } else {
    readStoredToken();
  }
}

QTUserInfoHelper::~QTUserInfoHelper() = default;

// Completes the sign-in begun by the constructor. The parked uid is put back only together with a
// non-empty token; in the other cases the record stays signed out.
void QTUserInfoHelper::readStoredToken() {
  QString fileToken;
  {
    QMutexLocker locker(&lock);
    fileToken = record.token;
  }
  if (!fileToken.isEmpty()) {
    // A token left in Config.ini by an older form moves to the keyring.
    storeRecord();
    return;
  }
  QString secret;
  const int32_t uid = storedUid;
  storedUid = 0;
  switch (store->read(&secret)) {
    case CredentialStore::ReadResult::kFound: {
      // Remembered even when no uid is waiting for it, so that storeRecord can tell that the
      // keyring's token differs from the record's empty one and remove it.
      lastStoredToken = secret;
      if (uid == 0 || secret.isEmpty()) break;
      {
        QMutexLocker locker(&lock);
        record.token = secret;
        record.uid = uid;
      }
      // Read after the holder was built elsewhere: whoever shows the user hears of it.
      callCallback();
      break;
    }
    case CredentialStore::ReadResult::kNotFound:
      break;
    case CredentialStore::ReadResult::kUnavailable:
      keyringFailed();
      break;
  }
  if (uid != 0 && this->uid() == 0) {
    qInfo("The stored sign-in has no token in the keyring: signed out until the next sign-in.");
  }
}

// Clears tokenRemembered, after which storeRecord leaves the keyring alone. The early return keeps
// the warning to one per object, however many calls fail.
void QTUserInfoHelper::keyringFailed() {
  {
    QMutexLocker locker(&lock);
    if (!tokenRemembered) return;
    tokenRemembered = false;
  }
  qWarning() << "No keyring answered: downloads and cloud tasks work as usual, but the sign-in is kept for this run"
                " only and will not be remembered.";
}

int QTUserInfoHelper::uid() const {
  QMutexLocker locker(&lock);
  return record.uid;
}

QString QTUserInfoHelper::token() const {
  QMutexLocker locker(&lock);
  return record.token;
}

QString QTUserInfoHelper::userName() const {
  QMutexLocker locker(&lock);
  return record.userName;
}

QString QTUserInfoHelper::avatar() const {
  QMutexLocker locker(&lock);
  return record.avatar;
}

QString QTUserInfoHelper::filePath() const {
  QMutexLocker locker(&lock);
  return record.filePath;
}

bool QTUserInfoHelper::isTokenRemembered() const {
  QMutexLocker locker(&lock);
  return tokenRemembered;
}

void QTUserInfoHelper::setCallback(ChangeCallback newCallback, void* context) {
  callback = newCallback;
  callbackContext = context;
}

void QTUserInfoHelper::setForumSettings(const ForumSettings& settings) { forum = settings; }

// The token is left out on purpose, as this text goes to the configuration file. The arg call with
// several strings replaces all places in one pass, so a user name containing "%3" is not itself
// filled in.
QString QTUserInfoHelper::toJson() const {
  QMutexLocker locker(&lock);
  return QStringLiteral("{\"uid\":%1,\"userName\":%2,\"avatar\":%3,\"filePath\":%4}")
      .arg(QString::number(record.uid), QString::fromUtf8(jsonStringLiteral(record.userName)),
           QString::fromUtf8(jsonStringLiteral(record.avatar)), QString::fromUtf8(jsonStringLiteral(record.filePath)));
}

// Merges rather than replaces: a field that is absent or of another type keeps its value, and text
// that is no JSON object changes nothing. The uid may come as a number or a string, 42 or "42"; a
// string that is no number gives 0.
void QTUserInfoHelper::fromJson(const QString& json) {
  const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8());
  if (!document.isObject()) return;
  const QJsonObject object = document.object();
  QMutexLocker locker(&lock);
  const QJsonValue uid = object.value("uid");
  if (uid.isDouble()) record.uid = uid.toInt();
  if (uid.isString()) record.uid = uid.toString().toInt();
  const std::pair<const char*, QString*> texts[] = {
      {"token", &record.token}, {"userName", &record.userName}, {"avatar", &record.avatar},
      {"filePath", &record.filePath}};
  for (const auto& [name, field] : texts) {
    const QJsonValue value = object.value(QLatin1String(name));
    if (value.isString()) *field = value.toString();
  }
}

// Writes the JSON at each call but touches the keyring only when the token has changed, so a new
// avatar causes no keyring write. With signedOut an empty text replaces the JSON. toJson takes the
// lock itself, hence the short locked block that ends before it.
void QTUserInfoHelper::storeRecord(bool signedOut) {
  QString currentToken;
  bool remembered = false;
  {
    QMutexLocker locker(&lock);
    currentToken = record.token;
    remembered = tokenRemembered;
  }
  const QString json = signedOut ? QString() : toJson();
  QTConfig(configPath).setValue(kUserInfoGroup, kUserInfoKey, json);
  if (!remembered || currentToken == lastStoredToken) return;
  // Noted before the answer arrives, so a second call with the same token meanwhile starts no
  // second write.
  lastStoredToken = currentToken;
  ++pendingWrites;
  // The answer may come after this object is gone; the guarded pointer then turns it into a no-op.
  QPointer<QTUserInfoHelper> self(this);
  CredentialStore::Done answer = [self](bool taken) {
    if (self.isNull()) return;
    --self->pendingWrites;
    if (!taken) self->keyringFailed();
  };
  if (currentToken.isEmpty()) {
    store->remove(std::move(answer));
  } else {
    store->write(currentToken, std::move(answer));
  }
}

// Waits in a nested event loop, so other events, and calls into this object, can run before it
// returns. The time is checked every 20 ms: a limit of 50 ends at about 60. False means that
// writes were still unanswered.
bool QTUserInfoHelper::finishKeyringWrites(int timeoutMs) {
  if (pendingWrites == 0) return true;
  QEventLoop loop;
  QElapsedTimer clock;
  clock.start();
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (pendingWrites == 0 || clock.elapsed() >= timeoutMs) loop.quit();
  });
  poll.start(20);
  loop.exec();
  return pendingWrites == 0;
}

// Called with the lock released throughout, so the callback can use the getters, which take it.
void QTUserInfoHelper::callCallback() {
  if (callback != nullptr) callback(callbackContext);
}

void QTUserInfoHelper::setFromLoginReply(const QString& json) {
  fromJson(json);
  storeRecord();
  callCallback();
}

void QTUserInfoHelper::setAvatarFilePath(const QString& path) {
  {
    QMutexLocker locker(&lock);
    record.filePath = path;
  }
  storeRecord();
}

// The emptied token differs from the one last stored, which makes storeRecord remove the keyring
// entry.
void QTUserInfoHelper::logout() {
  {
    QMutexLocker locker(&lock);
    record.uid = 0;
    record.token.clear();
    record.filePath.clear();
    record.userName.clear();
  }
  storeRecord(true);
  callCallback();
}

void QTUserInfoHelper::requestUserInfo() {
  UserInfo user;
  {
    QMutexLocker locker(&lock);
    // A copy taken under the lock keeps uid, token and name from the same moment, and the lock is
    // not held while the request is built.
    user = record;
  }
  if (user.uid == 0 || !isForumUsable(forum)) return;
  QJsonObject body;
  body.insert("apppkg", forum.appPackage);
  body.insert("token", user.token);
  body.insert("userName", user.userName);
  const QByteArray encoded = encodeForumBody(body, forum.requestKey);
  if (encoded.isEmpty()) return;
  // Made at the first request and kept, so finished is connected once and not again for each
  // request.
  if (network == nullptr) {
    network = new CheckedNetworkAccessManager("user refresh", this);
    connect(network, &QNetworkAccessManager::finished, this, &QTUserInfoHelper::requestFinished);
  }
  const QUrl url(forum.baseUrl + kUserInfoPath, QUrl::TolerantMode);
  if (!webRequestAllowed(url, "user refresh")) return;
  QNetworkRequest request(url);
  request.setRawHeader("token", user.token.toUtf8());
  request.setRawHeader("User-Agent", kForumUserAgent);
  request.setRawHeader("content-type", "application/x-www-form-urlencoded");
  QNetworkReply* reply = network->post(request, encoded);
  // The reply carries the uid it was asked for, which requestFinished compares with the user
  // signed in by then.
  reply->setProperty(kReplyUidProperty, user.uid);
  setReplyDeadline(reply, kWebRequestTimeoutMs);
}

void QTUserInfoHelper::requestFinished(QNetworkReply* reply) {
  logReplyStatus(reply);
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  QJsonObject answer;
  // Two statuses must be 200: the HTTP one and the one inside the decoded answer. Anything else
  // leaves the record as it was.
  if (reply->error() == QNetworkReply::NoError && status.toInt() == 200 &&
      decodeForumReply(reply->readAll(), forum.replyKey, &answer) && answer.value("status").toInt() == 200 &&
      answer.value("res").isObject()) {
    bool sameUser = false;
    {
      QMutexLocker locker(&lock);
      // A reply for a user who has signed out (or changed) meanwhile is stale.
      sameUser = record.uid != 0 && record.uid == reply->property(kReplyUidProperty).toInt();
      const QJsonValue avatar = answer.value("res").toObject().value("avatar");
      if (sameUser && avatar.isString()) record.avatar = avatar.toString();
    }
    // Storing and calling back wait until the lock is released, since storeRecord takes it again.
    if (sameUser) {
      storeRecord();
      callCallback();
    }
  }
  // The manager is still emitting finished for this reply, so it is freed later from the event
  // loop, whether it succeeded or failed.
  reply->deleteLater();
}

}  // namespace nimbrel
