/*
 * Checks how QTUserInfoHelper keeps a signed-in user: the record goes to Config.ini, the token to
 * a keyring, and the avatar address is refreshed from a forum. Each test works on a temporary
 * Config.ini and an in-memory keyring, and a second helper built on the same two plays the
 * restarted application. Keyring changes are answered from the event loop, so a test calls
 * keyringSettled() before it reads their result. The refresh tests add a local web service that
 * answers as the forum. After each fixture test the teardown searches stderr, the Qt messages and
 * Config.ini for the token.
 */
#include "qt/user_info_helper.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>

#include "platform/net_policy.h"
#include "tests/support/qt/recording_proxy.h"
#include "tests/support/stand_in_web_service.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

const std::string kRequestKey = "forum-req-key-16";
const std::string kReplyKey = "forum-rep-key-16";
// The teardown searches for this exact text, so it must stay distinctive enough not to turn up in
// other output by chance.
const QString kToken = "tok-7f3a9-SECRET";

// A keyring kept in this test: entries outlive the holders that use them, as a
// restart of the application would see them. An unavailable one answers nothing.
struct FakeKeyring {
  // While false, reads, writes and removals all fail, but an entry already there stays in place.
  bool available = true;
  bool hasEntry = false;
  QString entry;
  // Counts successful writes only; refused writes and removals leave it as it is.
  int writes = 0;
};

// The holder owns its store, but the store only shares the keyring, so a later holder's store
// finds what an earlier one wrote.
class FakeStore : public CredentialStore {
 public:
  explicit FakeStore(std::shared_ptr<FakeKeyring> keyring) : keyring(std::move(keyring)) {}
  // Answers at once, unlike write() and remove(), and sets *secret only when an entry is found.
  ReadResult read(QString* secret) override {
    if (!keyring->available) return ReadResult::kUnavailable;
    if (!keyring->hasEntry) return ReadResult::kNotFound;
    *secret = keyring->entry;
    return ReadResult::kFound;
  }
  // Answers later, from the event loop, as a keyring does.
  void write(const QString& secret, Done done) override {
    // The lambda holds its own reference to the keyring and not to the store, so the change can
    // still run after the store is destroyed. Availability is tested when the change runs, not
    // when write() is called.
    answerLater(std::move(done), [keyring = keyring, secret] {
      if (!keyring->available) return false;
      keyring->hasEntry = true;
      keyring->entry = secret;
      ++keyring->writes;
      return true;
    });
  }
  // Removing an entry that does not exist also succeeds; only an unavailable keyring reports
  // false.
  void remove(Done done) override {
    answerLater(std::move(done), [keyring = keyring] {
      if (!keyring->available) return false;
      keyring->hasEntry = false;
      keyring->entry.clear();
      return true;
    });
  }

 private:
  // A zero timer fires on the next turn of the event loop, so neither the change nor done runs
  // inside the caller's call. The change is made first and its result is passed to done.
  static void answerLater(Done done, std::function<bool()> change) {
    QTimer::singleShot(0, [done = std::move(done), change = std::move(change)] { done(change()); });
  }

  std::shared_ptr<FakeKeyring> keyring;
};

// Runs the event loop until the holder's keyring writes are answered.
bool keyringSettled(const QTUserInfoHelper& helper) {
  // The fake keyring answers through timers, so the count can only fall while events are
  // processed; waiting without processEvents() would never see it settle.
  return test::waitFor([&] {
    QCoreApplication::processEvents();
    return helper.pendingKeyringWrites() == 0;
  });
}

// Every Qt message of the test, to check that no token reaches the log.
QStringList& messages() {
  // Static because a Qt message handler is a plain function with no context argument. The list
  // therefore outlives a single test and SetUp() has to clear it.
  static QStringList list;
  return list;
}

// Replaces Qt's own handler, so messages are collected here instead of being printed. That is why
// the teardown looks through both this list and the captured stderr.
void recordMessage(QtMsgType, const QMessageLogContext&, const QString& text) { messages() << text; }

class UserInfoHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    messages().clear();
    previousHandler = qInstallMessageHandler(&recordMessage);
    testing::internal::CaptureStderr();
  }
  void TearDown() override {
    // Ending the capture and restoring the handler come before the checks, so that a failing check
    // is reported through the normal channels.
    const std::string standardError = testing::internal::GetCapturedStderr();
    qInstallMessageHandler(previousHandler);
    EXPECT_EQ(standardError.find(kToken.toStdString()), std::string::npos) << standardError;
    for (const QString& message : messages()) EXPECT_FALSE(message.contains(kToken)) << message.toStdString();
    // Searches the raw file, so a token under any key is found, not just one in the user record.
    EXPECT_FALSE(configText().contains(kToken));
  }

  QString configPath() const { return QString::fromStdString(dir.file("Config.ini")); }
  QString configText() const { return QString::fromStdString(test::readFile(dir.file("Config.ini"))); }
  // Reads the record through a fresh QSettings, which undoes the INI escaping of quotes. Exact
  // comparisons of the JSON need this form; configText() gives the escaped text.
  QString storedText() const {
    QSettings settings(configPath(), QSettings::IniFormat);
    return settings.value("userInfo/userInfoStr").toString();
  }

  // Each call stands for one start of the application over the same file and keyring. The callback
  // is set after construction, so whatever the constructor restores is not counted, and the one
  // counter adds up over all helpers of a test.
  std::unique_ptr<QTUserInfoHelper> makeHelper() {
    auto helper = std::make_unique<QTUserInfoHelper>(configPath(), std::make_unique<FakeStore>(keyring));
    helper->setCallback(&countCall, &callbacks);
    return helper;
  }

  // The context is the address of the fixture's callbacks counter, so a helper must not report
  // after the fixture is gone.
  static void countCall(void* context) { ++*static_cast<int*>(context); }

  QString loginText() const {
    return QString(R"({"uid":7,"token":"%1","userName":"Ann","avatar":"http://127.0.0.1:1/a.png"})").arg(kToken);
  }

  test::TempDir dir;
  std::shared_ptr<FakeKeyring> keyring = std::make_shared<FakeKeyring>();
  int callbacks = 0;
  QtMessageHandler previousHandler = nullptr;
};

// The inner block destroys the first helper before the restart, so the second can know the user
// only from Config.ini and the keyring.
TEST_F(UserInfoHelperTest, SignInStoresRecordWithoutTokenAndRestartRestoresIt) {
  {
    auto helper = makeHelper();
    EXPECT_EQ(helper->uid(), 0);
    helper->setFromLoginReply(loginText());
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(helper->uid(), 7);
    EXPECT_EQ(helper->token(), kToken);
    ASSERT_TRUE(keyringSettled(*helper));
    EXPECT_TRUE(helper->isTokenRemembered());
  }
  // The login text has a token and no filePath; the record drops the first and writes the second
  // as an empty string.
  EXPECT_EQ(storedText(), R"({"uid":7,"userName":"Ann","avatar":"http://127.0.0.1:1/a.png","filePath":""})");
  EXPECT_TRUE(keyring->hasEntry);
  EXPECT_EQ(keyring->entry, kToken);

  auto restarted = makeHelper();
  EXPECT_EQ(restarted->uid(), 7);
  EXPECT_EQ(restarted->token(), kToken);
  EXPECT_EQ(restarted->userName(), "Ann");
  EXPECT_EQ(restarted->avatar(), "http://127.0.0.1:1/a.png");

  restarted->logout();
  ASSERT_TRUE(keyringSettled(*restarted));
  // One call for the sign-in and one for the sign-out; the counter is shared by both helpers.
  EXPECT_EQ(callbacks, 2);
  EXPECT_EQ(restarted->uid(), 0);
  EXPECT_TRUE(restarted->token().isEmpty());
  EXPECT_TRUE(restarted->userName().isEmpty());
  EXPECT_EQ(restarted->avatar(), "http://127.0.0.1:1/a.png");  // kept in memory
  EXPECT_TRUE(storedText().isEmpty());
  // The key must still be there with an empty value. An empty storedText() alone could not tell
  // this from a missing key.
  EXPECT_TRUE(configText().contains("userInfoStr="));
  EXPECT_FALSE(keyring->hasEntry);

  auto afterLogout = makeHelper();
  EXPECT_EQ(afterLogout->uid(), 0);
  EXPECT_TRUE(afterLogout->token().isEmpty());
}

// Without a keyring the token is held for this run only, and a user is shown signed
// in only while a token is held: the next start is signed out, whatever Config.ini
// still says of the user.
TEST_F(UserInfoHelperTest, WithoutKeyringTheNextStartIsSignedOut) {
  keyring->available = false;
  {
    auto helper = makeHelper();
    EXPECT_FALSE(helper->isTokenRemembered());
    helper->setFromLoginReply(loginText());
    ASSERT_TRUE(keyringSettled(*helper));
    EXPECT_EQ(helper->uid(), 7);
    EXPECT_EQ(helper->token(), kToken);  // usable for this run
  }
  // The user must be told through the log that the sign-in is good for this run only.
  EXPECT_TRUE(messages().join("\n").contains("will not be remembered"));
  auto restarted = makeHelper();
  EXPECT_EQ(restarted->uid(), 0);
  EXPECT_TRUE(restarted->token().isEmpty());
  restarted->requestUserInfo();  // signed out: nothing is asked
}

// A stored user comes back signed in only with the token the keyring holds.
TEST_F(UserInfoHelperTest, AStoredUserIsSignedInOnlyWithAStoredToken) {
  {
    auto helper = makeHelper();
    helper->setFromLoginReply(loginText());
    ASSERT_TRUE(keyringSettled(*helper));
  }
  struct Case {
    bool available;
    bool hasEntry;
    int uid;
  };
  // Only a reachable keyring with an entry gives uid 7. The third case keeps its entry but cannot
  // be read, which must count the same as having none.
  const Case cases[] = {{true, true, 7}, {true, false, 0}, {false, true, 0}, {false, false, 0}};
  for (const Case& c : cases) {
    // The keyring is set directly rather than through a store, so each case starts from an exact
    // state whatever the previous helper did.
    keyring->available = c.available;
    keyring->hasEntry = c.hasEntry;
    keyring->entry = c.hasEntry ? kToken : QString();
    auto restarted = makeHelper();
    EXPECT_EQ(restarted->uid(), c.uid) << c.available << c.hasEntry;
    EXPECT_EQ(restarted->token(), c.uid != 0 ? kToken : QString()) << c.available << c.hasEntry;
  }
}

// The keyring is written without waiting for it: signing in and out return before
// the keyring answers, and no other event is handled meanwhile.
TEST_F(UserInfoHelperTest, SignInAndOutDoNotWaitForTheKeyring) {
  auto helper = makeHelper();
  bool otherEventRan = false;
  // This timer would fire if signing in ran the event loop to wait for the keyring, so the flag
  // still being false afterwards shows that it did not.
  QTimer::singleShot(0, [&] { otherEventRan = true; });
  helper->setFromLoginReply(loginText());
  EXPECT_FALSE(otherEventRan);
  EXPECT_EQ(helper->pendingKeyringWrites(), 1);
  EXPECT_FALSE(keyring->hasEntry);
  ASSERT_TRUE(keyringSettled(*helper));
  EXPECT_TRUE(otherEventRan);
  EXPECT_EQ(keyring->entry, kToken);

  otherEventRan = false;
  QTimer::singleShot(0, [&] { otherEventRan = true; });
  helper->logout();
  EXPECT_FALSE(otherEventRan);
  // The removal is only queued at this point, so the old entry is still in place until events are
  // processed.
  EXPECT_TRUE(keyring->hasEntry);
  ASSERT_TRUE(keyringSettled(*helper));
  EXPECT_FALSE(keyring->hasEntry);
}

TEST_F(UserInfoHelperTest, StoredRecordForms) {
  {
    // The block ends the QSettings object, whose destructor writes the value to the file, before a
    // helper reads it.
    QSettings settings(configPath(), QSettings::IniFormat);
    settings.setValue("userInfo/userInfoStr", R"({"uid":0,"userName":"a"})");
  }
  {
    auto helper = makeHelper();
    // A uid of 0 means signed out, yet the stored user name is still loaded.
    EXPECT_EQ(helper->uid(), 0);
    EXPECT_EQ(helper->userName(), "a");
  }
  {
    QSettings settings(configPath(), QSettings::IniFormat);
    settings.setValue("userInfo/userInfoStr", "not json");
  }
  EXPECT_EQ(makeHelper()->uid(), 0);
  // A token left in Config.ini by an older form moves into the keyring.
  {
    QSettings settings(configPath(), QSettings::IniFormat);
    settings.setValue("userInfo/userInfoStr", loginText());
  }
  auto migrated = makeHelper();
  ASSERT_TRUE(keyringSettled(*migrated));
  EXPECT_EQ(migrated->token(), kToken);
  EXPECT_EQ(keyring->entry, kToken);
  // Not even the key name may remain in the record, while the check below shows that the user's
  // uid survives the rewrite.
  EXPECT_FALSE(storedText().contains("token"));
  EXPECT_EQ(QJsonDocument::fromJson(storedText().toUtf8()).object().value("uid").toInt(), 7);
}

TEST_F(UserInfoHelperTest, ChangesAndCallbacks) {
  auto helper = makeHelper();
  helper->logout();  // signed out already: still stored and reported
  EXPECT_EQ(callbacks, 1);
  EXPECT_TRUE(configText().contains("userInfoStr="));

  helper->setFromLoginReply(loginText());
  helper->setAvatarFilePath("/tmp/avatar.png");
  EXPECT_EQ(callbacks, 2);  // no callback for the avatar path
  EXPECT_EQ(helper->filePath(), "/tmp/avatar.png");
  EXPECT_TRUE(storedText().contains(R"("filePath":"/tmp/avatar.png")"));

  // Lets the first token write finish, so that the count at the end shows whether the second
  // sign-in caused another.
  ASSERT_TRUE(keyringSettled(*helper));
  // This reply also lacks token and avatar. Missing fields keep their earlier values, as the full
  // record below shows: new uid and name, old avatar and path.
  helper->setFromLoginReply(R"({"uid":8,"userName":"B\"o"})");  // no filePath: kept
  EXPECT_EQ(helper->filePath(), "/tmp/avatar.png");
  EXPECT_EQ(helper->token(), kToken);
  EXPECT_EQ(storedText(), R"({"uid":8,"userName":"B\"o","avatar":"http://127.0.0.1:1/a.png","filePath":"/tmp/avatar.png"})");
  EXPECT_EQ(keyring->writes, 1);  // the unchanged token is not written again
}

class UserInfoRefreshTest : public UserInfoHelperTest {
 protected:
  // Signs in against the local service and then resets the counter, so the tests count only what
  // happens after the sign-in.
  std::unique_ptr<QTUserInfoHelper> signedInHelper() {
    auto helper = makeHelper();
    helper->setForumSettings({QString::fromStdString(service.baseUrl()), QByteArray::fromStdString(kRequestKey),
                              QByteArray::fromStdString(kReplyKey), "com.example.phone"});
    helper->setFromLoginReply(loginText());
    callbacks = 0;
    return helper;
  }

  // Sends the refresh and waits until the stand-in has answered and the reply was handled.
  // The holder writes "status code=" or "Failed: " when it handles a reply.
  void refresh(QTUserInfoHelper* helper) {
    // Both counts are taken before sending, so refresh() can be called repeatedly against the same
    // service and message list.
    const size_t before = service.requests().size();
    const int handledBefore = repliesHandled();
    helper->requestUserInfo();
    // A failed ASSERT leaves only refresh(), not the calling test, which goes on to its own
    // checks.
    ASSERT_TRUE(test::waitFor([&] {
      QCoreApplication::processEvents();
      return service.requests().size() > before && repliesHandled() > handledBefore;
    }));
  }

  // Depends on the wording of the helper's log lines: if either prefix changes, refresh() waits in
  // vain and the tests fail.
  static int repliesHandled() {
    int count = 0;
    for (const QString& message : messages()) {
      if (message.startsWith("status code=") || message.startsWith("Failed: ")) ++count;
    }
    return count;
  }

  test::StandInWebService service{kRequestKey, kReplyKey};
};

TEST_F(UserInfoRefreshTest, RefreshUpdatesTheAvatarAddress) {
  // The forum user has the same token and name as the login text but a new avatar address, so a
  // changed avatar can only come from the reply.
  service.addForumUser({kToken.toStdString(), "Ann", "http://127.0.0.1:1/new.png"});
  auto helper = signedInHelper();
  refresh(helper.get());
  ASSERT_TRUE(test::waitFor([&] {
    QCoreApplication::processEvents();
    return callbacks == 1;
  }));
  EXPECT_EQ(helper->avatar(), "http://127.0.0.1:1/new.png");
  EXPECT_TRUE(storedText().contains("new.png"));

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/plugin.php");
  EXPECT_EQ(request.params.at("id"), "bbssdk:api");
  EXPECT_EQ(request.params.at("mod"), "member");
  EXPECT_EQ(request.params.at("action"), "getuserbyname");
  // The token travels twice, in this header and in the body. The body below is compared as a whole
  // string, so its field order counts too.
  EXPECT_EQ(request.headers.at("token"), kToken.toStdString());
  EXPECT_EQ(request.headers.at("user-agent"), "Dalvik/2.1.0 (Linux; U; Android 10; SM-G9730 Build/QP1A.190711.020)");
  EXPECT_EQ(request.headers.at("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(request.plainBody,
            R"({"apppkg":"com.example.phone","token":")" + kToken.toStdString() + R"(","userName":"Ann"})");
}

TEST_F(UserInfoRefreshTest, RepliesThatChangeNothing) {
  struct Case {
    std::string plain;      // enciphered by the stand-in when not empty
    int rawStatus;          // else this status with rawBody as it is
    std::string rawBody;
    int expectedCallbacks;
  };
  // Covers a success with an empty result, an error status inside the reply, a missing or wrongly
  // typed res, a reply that is no object, undecodable bodies and HTTP errors.
  const std::vector<Case> cases = {
      {R"({"status":200,"res":{}})", 0, "", 1},  // stored unchanged, reported
      {R"({"status":500,"message":"x"})", 0, "", 0},
      {R"({"status":200})", 0, "", 0},
      {R"({"status":200,"res":"text"})", 0, "", 0},
      {"[1,2]", 0, "", 0},
      {"", 200, "%%% not base64", 0},
      {"", 200, "QUFBQQ==", 0},  // 4 bytes: not whole blocks
      {"", 200, "", 0},
      {"", 404, "", 0},
      {"", 500, "", 0},
  };
  for (const Case& c : cases) {
    if (c.plain.empty()) {
      service.setForumRawReply(c.rawStatus, c.rawBody);
    } else {
      service.setForumPlainReply(c.plain);
    }
    // Every round signs in afresh, so each case starts from the login's avatar with the counter at
    // 0.
    auto helper = signedInHelper();
    refresh(helper.get());
    // Read without a further wait, so the first case needs its callback to have come by the time
    // refresh() returns.
    EXPECT_EQ(callbacks, c.expectedCallbacks) << c.plain << c.rawBody;
    EXPECT_EQ(helper->avatar(), "http://127.0.0.1:1/a.png");
    EXPECT_EQ(helper->uid(), 7);
  }
}

// A refresh redirected off loopback changes nothing, and nothing is sent where it
// leads: the proxy that would carry it sees nothing.
TEST_F(UserInfoRefreshTest, ARedirectOffLoopbackChangesNothingAndIsNotFollowed) {
  set_loopback_only(true);
  test::RecordingProxy proxy;
  ASSERT_TRUE(proxy.listening());
  const char* const target = "http://192.0.2.7:8080/plugin.php?action=getuserbyname";
  // Shows first that a request to the target would reach the proxy; without this the empty list at
  // the end would prove nothing.
  ASSERT_TRUE(proxy.catches(QUrl(target)));
  test::StandInWebService::Reply moved;
  // A 307 keeps the method and body, so following it would send the whole POST, token included, to
  // the new address.
  moved.status = 307;
  moved.headers["Location"] = target;
  service.script("/plugin.php?action=getuserbyname", moved);
  auto helper = signedInHelper();
  refresh(helper.get());
  EXPECT_EQ(callbacks, 0);
  EXPECT_EQ(helper->avatar(), "http://127.0.0.1:1/a.png");
  EXPECT_TRUE(proxy.targets().isEmpty()) << proxy.targets().join(", ").toStdString();
}

TEST_F(UserInfoRefreshTest, NothingIsSentWhileSignedOutOrWithoutForum) {
  auto helper = makeHelper();
  helper->setForumSettings({QString::fromStdString(service.baseUrl()), QByteArray::fromStdString(kRequestKey),
                            QByteArray::fromStdString(kReplyKey), "p"});
  // The forum is set but nobody is signed in; the later call has the opposite gap, a user but no
  // forum.
  helper->requestUserInfo();
  helper->setFromLoginReply(loginText());
  helper->setForumSettings({});  // forum host not set: no refresh
  helper->requestUserInfo();
  // There is no event to wait for when nothing should happen, so the loop is turned 50 times to
  // let a wrongly sent request arrive.
  for (int i = 0; i < 50; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(UserInfoRefreshTest, ReplyAfterSignOutIsIgnored) {
  service.addForumUser({kToken.toStdString(), "Ann", "http://127.0.0.1:1/new.png"});
  auto helper = signedInHelper();
  helper->requestUserInfo();
  // No events are processed since the request was started, so its reply can only be handled after
  // the sign-out.
  helper->logout();
  // This call comes from the sign-out itself; the count must still be 1 once the reply has had
  // time to arrive.
  EXPECT_EQ(callbacks, 1);
  ASSERT_TRUE(test::waitFor([&] {
    QCoreApplication::processEvents();
    return !service.requests().empty();
  }));
  for (int i = 0; i < 50; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_EQ(callbacks, 1);
  // A late reply must not write the user's record back after the sign-out has emptied it.
  EXPECT_TRUE(storedText().isEmpty());
}

TEST(ForumSettingsTest, ReadFromConfigFile) {
  test::TempDir dir;
  const QString path = QString::fromStdString(dir.file("Config.ini"));
  // With no file yet the host is empty, which the helper takes as having no forum to ask.
  EXPECT_TRUE(loadForumSettings(path).baseUrl.isEmpty());
  {
    QSettings settings(path, QSettings::IniFormat);
    settings.setValue("Forum/host", "http://127.0.0.1:9");
    settings.setValue("Forum/requestKey", "aaaabbbbccccdddd");
    settings.setValue("Forum/replyKey", "eeeeffffgggghhhh");
    settings.setValue("Forum/appPackage", "pkg");
  }
  const ForumSettings forum = loadForumSettings(path);
  EXPECT_EQ(forum.baseUrl, "http://127.0.0.1:9");
  EXPECT_EQ(forum.requestKey, "aaaabbbbccccdddd");
  EXPECT_EQ(forum.replyKey, "eeeeffffgggghhhh");
  EXPECT_EQ(forum.appPackage, "pkg");
}

}  // namespace
}  // namespace nimbrel
