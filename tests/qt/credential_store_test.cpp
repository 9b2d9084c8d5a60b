#include "qt/credential_store.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <chrono>
#include <memory>

#include "qt/user_info_helper.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

const char* const kSessionFlag = "NIMBREL_KEYRING_SESSION";
const QString kToken = "keyring-token-5c1d";

bool inPrivateSession() { return qEnvironmentVariableIsSet(kSessionFlag); }

// Outside the private session this program must never reach the desktop's real
// keyring: the session bus address points at a socket that does not exist.
class IsolatedBus : public ::testing::Environment {
 public:
  void SetUp() override {
    if (inPrivateSession()) return;
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/nimbrel-test-bus");
    qunsetenv("DISPLAY");
  }
};
[[maybe_unused]] ::testing::Environment* const isolatedBus = ::testing::AddGlobalTestEnvironment(new IsolatedBus);

QString loginText() { return QString(R"({"uid":21,"token":"%1","userName":"Kim"})").arg(kToken); }

std::unique_ptr<QTUserInfoHelper> keyringHelper(const test::TempDir& dir) {
  return std::make_unique<QTUserInfoHelper>(QString::fromStdString(dir.file("Config.ini")),
                                            std::make_unique<KeychainCredentialStore>("NimbrelTest", "userToken", 5000));
}

// Runs the event loop until the holder's keyring writes are answered.
bool keyringSettled(const QTUserInfoHelper& helper) {
  return test::waitFor([&] {
    QCoreApplication::processEvents();
    return helper.pendingKeyringWrites() == 0;
  }, std::chrono::seconds(20));
}

// What the store answered, once it has.
struct Answer {
  bool given = false;
  bool stored = false;
};

// Without a keyring the token is held for this run only: the next start is signed
// out. Signing in and out hand the token to the keyring without waiting for it:
// nothing else of the interface runs inside those calls.
TEST(KeychainStoreTest, NoKeyringSignsOutAtTheNextStart) {
  if (inPrivateSession()) GTEST_SKIP() << "runs outside the private keyring session";
  test::TempDir dir;
  KeychainCredentialStore store("NimbrelTest", "userToken", 5000);
  QString secret;
  EXPECT_EQ(store.read(&secret), CredentialStore::ReadResult::kUnavailable);
  Answer answer;
  store.write(kToken, [&](bool stored) { answer = {true, stored}; });
  ASSERT_TRUE(test::waitFor([&] {
    QCoreApplication::processEvents();
    return answer.given;
  }));
  EXPECT_FALSE(answer.stored);
  {
    auto helper = keyringHelper(dir);
    EXPECT_FALSE(helper->isTokenRemembered());
    bool otherEventRan = false;
    QTimer::singleShot(0, [&] { otherEventRan = true; });
    helper->setFromLoginReply(loginText());
    EXPECT_FALSE(otherEventRan) << "signing in waited for the keyring in an event loop";
    EXPECT_EQ(helper->token(), kToken);
    EXPECT_EQ(helper->uid(), 21);
    ASSERT_TRUE(keyringSettled(*helper));
  }
  EXPECT_EQ(test::readFile(dir.file("Config.ini")).find(kToken.toStdString()), std::string::npos);
  auto restarted = keyringHelper(dir);
  EXPECT_EQ(restarted->uid(), 0);
  EXPECT_TRUE(restarted->token().isEmpty());
}

// The keyring holder signs out without waiting either, also when a keyring answers
// (the private session below).
void signOutWithoutWaiting(QTUserInfoHelper* helper) {
  bool otherEventRan = false;
  QTimer::singleShot(0, [&] { otherEventRan = true; });
  helper->logout();
  EXPECT_FALSE(otherEventRan) << "signing out waited for the keyring in an event loop";
  ASSERT_TRUE(keyringSettled(*helper));
}

// Runs this program again inside a private D-Bus session with an unlocked
// gnome-keyring, where KeychainSessionTest does the round trip.
TEST(KeychainStoreTest, RoundTripThroughGnomeKeyring) {
  if (inPrivateSession()) GTEST_SKIP() << "the parent of the private session";
  if (QStandardPaths::findExecutable("dbus-run-session").isEmpty() ||
      QStandardPaths::findExecutable("gnome-keyring-daemon").isEmpty()) {
    GTEST_SKIP() << "no dbus-run-session or gnome-keyring-daemon; the in-memory fallback is tested above";
  }
  test::TempDir home;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  const QString homePath = QString::fromStdString(home.path());
  environment.insert("HOME", homePath);
  environment.insert("XDG_DATA_HOME", homePath + "/data");
  environment.insert("XDG_CONFIG_HOME", homePath + "/config");
  environment.insert("XDG_RUNTIME_DIR", homePath);
  environment.insert(kSessionFlag, "1");
  environment.remove("DBUS_SESSION_BUS_ADDRESS");
  QProcess child;
  child.setProcessEnvironment(environment);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start("dbus-run-session",
              {"--", "sh", "-c",
               "printf 'test-only-keyring' | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
               "exec \"$0\" --gtest_filter='KeychainSessionTest.*'",
               QCoreApplication::applicationFilePath()});
  ASSERT_TRUE(child.waitForFinished(120000));
  const QString output = QString::fromUtf8(child.readAll());
  EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
  EXPECT_FALSE(output.contains(kToken)) << output.toStdString();
}

TEST(KeychainSessionTest, SignInRestartSignOut) {
  if (!inPrivateSession()) GTEST_SKIP() << "runs inside the private keyring session only";
  test::TempDir dir;
  KeychainCredentialStore store("NimbrelTest", "userToken", 20000);
  QString secret;
  ASSERT_EQ(store.read(&secret), CredentialStore::ReadResult::kNotFound);
  {
    auto helper = keyringHelper(dir);
    EXPECT_TRUE(helper->isTokenRemembered());
    bool otherEventRan = false;
    QTimer::singleShot(0, [&] { otherEventRan = true; });
    helper->setFromLoginReply(loginText());
    EXPECT_FALSE(otherEventRan) << "signing in waited for the keyring in an event loop";
    ASSERT_TRUE(keyringSettled(*helper));
    EXPECT_TRUE(helper->isTokenRemembered());
  }
  ASSERT_EQ(store.read(&secret), CredentialStore::ReadResult::kFound);
  EXPECT_TRUE(secret == kToken);
  EXPECT_EQ(test::readFile(dir.file("Config.ini")).find(kToken.toStdString()), std::string::npos);
  auto restarted = keyringHelper(dir);
  EXPECT_EQ(restarted->uid(), 21);
  EXPECT_TRUE(restarted->token() == kToken);
  signOutWithoutWaiting(restarted.get());
  EXPECT_EQ(store.read(&secret), CredentialStore::ReadResult::kNotFound);
  EXPECT_TRUE(restarted->token().isEmpty());
}

}  // namespace
}  // namespace nimbrel
