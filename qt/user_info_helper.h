#pragma once
// The one signed-in user of the application. The record (without its token) is
// kept in Config.ini, group "userInfo", key "userInfoStr", as compact JSON; the
// token is kept in the desktop's protected credential storage. When no keyring
// answers, the token lives in this object's memory for this run only. A user is
// signed in only while a token is held: a stored user whose token the keyring does
// not give back starts signed out.
#include <QMutex>
#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>

#include "qt/credential_store.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace nimbrel {

struct UserInfo {
  QString userName;
  QString token;  // credential: never written to Config.ini, logs or standard error
  int32_t uid = 0;  // 0: signed out
  QString avatar;    // URL of the avatar image
  QString filePath;  // local path of the downloaded avatar image
};

// The forum service: the avatar refresh here, password login and registration in
// the login dialog. Empty host or a key that is not 16 bytes switches both off.
struct ForumSettings {
  QString baseUrl;        // "scheme://host[:port]"
  QByteArray requestKey;  // 16 bytes
  QByteArray replyKey;    // 16 bytes
  QString appPackage;     // the phone-app package id ("apppkg")
  // How the login forms present the client to the forum (its phone SDK).
  QString deviceId = "5f2c8e71a94b03d6e8f1c27a5b90d43e6a1f7c28";     // "duid", 40 hex digits
  QString sdkDeviceId = "9e41d07c2f5a83b6c1e94d27a0f36b58c2d1e7a4";  // "SDI/" of User-Identity
  QString appKey = "6d04c3b95e7f2";                                  // "appkey", 13 hex digits
};

// Reads group "Forum" of Config.ini at configPath (empty: the default Config.ini):
// "host", "requestKey", "replyKey" (16-character texts) and "appPackage", absent
// keys staying empty; "deviceId", "sdkDeviceId" and "appKey", absent keys keeping
// the defaults above.
ForumSettings loadForumSettings(const QString& configPath);
// True when the host is set and both keys are 16 bytes.
bool isForumUsable(const ForumSettings& forum);

class QTUserInfoHelper : public QObject {
  Q_OBJECT

 public:
  // Called on the interface thread after a change; context is the main window.
  using ChangeCallback = void (*)(void* context);

  // The process-wide holder on the default Config.ini (QTConfig's) with the
  // platform keyring, built once on first call from any thread and bound to the
  // application thread.
  static QTUserInfoHelper* getInstance();
  // Makes getInstance() return helper (not owned) instead; nullptr restores the
  // process-wide holder. For tests of the widgets that use the holder.
  static void setInstanceForTesting(QTUserInfoHelper* helper);

  // A holder on Config.ini at configPath (empty: the default Config.ini) keeping
  // its token in store. Reads the
  // stored record, and the token when built on the thread of this object's parent
  // application (otherwise the read is queued to that thread).
  QTUserInfoHelper(const QString& configPath, std::unique_ptr<CredentialStore> store, QObject* parent = nullptr);
  ~QTUserInfoHelper() override;

  // Copies taken under the record's mutex; any thread.
  int uid() const;
  QString token() const;
  QString userName() const;
  QString avatar() const;
  QString filePath() const;
  // False while the token lives in memory only (no keyring answered).
  bool isTokenRemembered() const;
  // Keyring changes handed over and not yet answered; interface thread.
  int pendingKeyringWrites() const { return pendingWrites; }
  // Runs the event loop until the keyring has answered every change, at most
  // timeoutMs milliseconds; true when none is left. For the end of the run.
  bool finishKeyringWrites(int timeoutMs);

  // Interface thread only, from here on.
  void setCallback(ChangeCallback callback, void* context);
  void setForumSettings(const ForumSettings& settings);
  // Reads a login reply's user record (absent fields keep their values), stores
  // it and calls the callback.
  void setFromLoginReply(const QString& json);
  // Sets the local avatar path and stores the record; no callback.
  void setAvatarFilePath(const QString& path);
  // Signs out: clears uid, token, filePath and userName, stores the empty text,
  // removes the stored token, calls the callback (also when signed out already).
  void logout();
  // Posts the forum's getuserbyname request when signed in and the forum is set.
  void requestUserInfo();

  // The stored form: {"uid":N,"userName":..,"avatar":..,"filePath":..}; no token.
  QString toJson() const;
  // Reads "uid", "token", "userName", "avatar", "filePath" from a JSON object text;
  // absent or mistyped members leave their fields; no object leaves the record.
  void fromJson(const QString& json);

 private slots:
  void requestFinished(QNetworkReply* reply);

 private:
  void readStoredToken();
  // Writes the record's JSON (the empty text when signedOut), and hands a changed
  // token to the keyring without waiting for it.
  void storeRecord(bool signedOut = false);
  void callCallback();
  void keyringFailed();

  const QString configPath;
  std::unique_ptr<CredentialStore> store;
  mutable QMutex lock;
  UserInfo record;
  bool tokenRemembered = true;
  QString lastStoredToken;  // what the keyring holds, or will once it answers
  int32_t storedUid = 0;    // the stored user, signed in once the keyring gives the token
  int pendingWrites = 0;
  ChangeCallback callback = nullptr;
  void* callbackContext = nullptr;
  ForumSettings forum;
  QNetworkAccessManager* network = nullptr;
};

}  // namespace nimbrel
