/*
 * Drives a QTLoginDialog with simulated clicks and typed text against a StandInWebService, through
 * password login, registration and QR-code login, including their failures. The fixture holds the
 * service, the user helper, the settings and a parent widget; open() builds a dialog from them, so
 * a test that alters the settings does it before open(). Replies arrive asynchronously, so tests
 * click first, then wait for a pop-up, a poll timer or a closed dialog before they look at
 * results. Those results are read from the user helper, the pop-up texts and the requests the
 * service recorded. After each test the log and Config.ini are searched for tokens and passwords.
 */
#include "qt/web/qt_login_dialog.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QtTest/QTest>
#include <memory>
#include <vector>

#include "qt/ui/desktop_utilities.h"
#include "qt/ui/pop_up.h"
#include "qt/web/qt_login_dialog_form.h"
#include "platform/net_policy.h"
#include "tests/qt/ui/ui_test_helpers.h"
#include "tests/support/qt/memory_credential_store.h"
#include "tests/support/qt/message_log.h"
#include "tests/support/qt/recording_proxy.h"
#include "tests/support/stand_in_web_service.h"
#include "tests/support/test_support.h"

namespace nimbrel::test {
namespace {

// The two directions use different keys, so a request enciphered with the reply key would fail the
// forumEncode comparison in the password test.
const std::string kRequestKey = "forum-req-key-16";
const std::string kReplyKey = "forum-rep-key-16";
// TearDown searches the log and Config.ini for these values, so they must be distinctive: a short
// common string could turn up there by chance.
const std::string kToken = "tok-ann-SECRET-77";
const std::string kPassword = "pw-SECRET-9";

using Reply = StandInWebService::Reply;

// The status argument is the HTTP status, separate from the "status" field inside the JSON body. A
// case can therefore carry a forum error of 500 under HTTP 200, or under HTTP 500. The body is
// handed over as plain text with only the flag set.
Reply enciphered(const std::string& plain, int status = 200) {
  Reply reply;
  reply.status = status;
  reply.body = plain;
  reply.encipher = true;
  return reply;
}

class LoginDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.forum.baseUrl = QString::fromStdString(service.baseUrl());
    settings.forum.requestKey = QByteArray::fromStdString(kRequestKey);
    settings.forum.replyKey = QByteArray::fromStdString(kReplyKey);
    settings.forum.appPackage = "com.example.phone";
    settings.appBaseUrl = QString::fromStdString(service.baseUrl());
    // The space, '#' and '&' have to be percent-encoded in a query. Sent raw, '#' would start the
    // fragment and the service would see no more than "host one-" of the uuid.
    settings.deviceName = "host one-#dev&7";
    // Short enough for several QR polls within one test; the default of 1500 is checked separately
    // in the first test.
    settings.pollIntervalMs = 50;
    service.addForumUser({kToken, "ann", "http://127.0.0.1:1/ann.png", 77, kPassword, "ann@example.cn"});
  }
  // The dialog is destroyed before the log is finished and searched, so whatever it writes on its
  // way out is covered too. The third secret is the token that the registration test receives; it
  // is looked for after every test.
  void TearDown() override {
    dialog.reset();
    log.finish();
    for (const std::string& secret : {kToken, kPassword, std::string("tok-1002-registered")}) {
      EXPECT_FALSE(log.contains(QString::fromStdString(secret))) << secret;
      EXPECT_EQ(readFile(dir.file("Config.ini")).find(secret), std::string::npos) << secret;
    }
  }

  // A second call replaces the earlier dialog, but the new one is constructed before the old one
  // is destroyed. A test that needs the old one gone first resets the pointer itself.
  QTLoginDialog* open() {
    dialog = std::make_unique<QTLoginDialog>(&parent, settings, &user);
    dialog->show();
    return dialog.get();
  }
  Ui_QTLoginDialog& ui() { return *dialog->form(); }
  void click(QWidget* widget) { QTest::mouseClick(widget, Qt::LeftButton); }
  // Leaving out the email clears that field, so nothing from an earlier fill stays behind.
  void fill(const QString& name, const QString& password, const QString& email = QString()) {
    ui().inputUserName->setText(name);
    ui().inputPassword->setText(password);
    ui().inputEmail->setText(email);
  }
  // Texts of the pop-ups shown on the parent, oldest first.
  QStringList popUps() {
    QStringList texts;
    for (PopUp* popUp : parent.findChildren<PopUp*>()) {
      // The waits call this repeatedly while a pop-up is still on screen; the set keeps the same
      // one from being added twice. Its text is copied at first sight, so it stays available after
      // the widget is gone.
      if (!shownPopUps.contains(popUp)) {
        shownPopUps.insert(popUp);
        popUpTexts << popUp->findChild<QLabel*>()->text();
      }
    }
    return popUpTexts;
  }
  // Waits for the next pop-up and returns its text.
  QString nextPopUp() {
    // Counts the texts recorded so far without scanning again, so a pop-up that appeared between
    // the click and this call still counts as new. With three texts recorded, the wait ends at the
    // fourth. On a timeout "(none)" makes the caller's comparison fail with a readable value.
    const int before = popUpTexts.size();
    if (!qtWaitFor([&] { return popUps().size() > before; })) return "(none)";
    return popUpTexts.last();
  }
  // Both conditions are needed: a dialog that was merely closed or rejected is hidden as well, but
  // its result is not Accepted.
  bool closedSignedIn() {
    return qtWaitFor([&] { return !dialog->isVisible() && dialog->result() == QDialog::Accepted; });
  }

  TempDir dir;
  StandInWebService service{kRequestKey, kReplyKey};
  // Declared after dir, so the folder holding Config.ini outlives the helper that uses it.
  QTUserInfoHelper user{QString::fromStdString(dir.file("Config.ini")), std::make_unique<MemoryCredentialStore>()};
  LoginSettings settings;
  QWidget parent;
  // Declared after parent, user and settings, so it is destroyed before them. If the parent went
  // first, it would delete a child dialog that this pointer then deletes again.
  std::unique_ptr<QTLoginDialog> dialog;
  QSet<PopUp*> shownPopUps;
  QStringList popUpTexts;
  MessageLog log;
};

TEST_F(LoginDialogTest, ModesShowTheirWidgetsAndTexts) {
  open();
  EXPECT_EQ(dialog->size(), QSize(265, 273));
  EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
  EXPECT_EQ(LoginSettings().pollIntervalMs, 1500);
  // Steps build on each other: each press starts from the mode the previous step left, so their
  // order matters.
  struct Step {
    QWidget* press;  // null: the initial state
    const char* title;
    const char* shown;  // which of: T(itle) U(ser) E(mail) P(assword) B(utton) R(egister) Q(R link) C(ode) L(inks)
    const char* button;
    const char* placeholder;
  };
  // labelRegister is a toggle: it leads from login to registration and, in the last step, back
  // again. QR mode leaves the hidden button and name field with their registration texts, and
  // labelGoLogin returns to registration, the mode that was left, not to login.
  const Step steps[] = {
      {nullptr, "用户登录", "TUPBRQ", "登录", "用户名/邮箱"},
      {ui().labelRegister, "用户注册", "TUEPBRQ", "注册", "用户名"},
      {ui().labelGoQrCodeLogin, "扫码登录", "CL", "注册", "用户名"},
      {ui().labelGoLogin, "用户注册", "TUEPBRQ", "注册", "用户名"},
      {ui().labelRegister, "用户登录", "TUPBRQ", "登录", "用户名/邮箱"},
  };
  for (const Step& step : steps) {
    if (step.press != nullptr) click(step.press);
    QString shown;
    // The letters are appended in this order, so each step's "shown" string must list them the
    // same way: registration gives "TUEPBRQ", with E between U and P. isVisible() is also false
    // for a widget whose parent is hidden.
    const std::pair<char, QWidget*> widgets[] = {
        {'T', ui().labelTitle},    {'U', ui().inputUserName},      {'E', ui().inputEmail},
        {'P', ui().inputPassword}, {'B', ui().btnLogin},           {'R', ui().labelRegister},
        {'Q', ui().labelGoQrCodeLogin}, {'C', ui().imgQrCode},     {'L', ui().widgetBottomLabel}};
    for (const auto& [letter, widget] : widgets) {
      if (widget->isVisible()) shown += letter;
    }
    EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8(step.title));
    EXPECT_EQ(shown, step.shown) << step.title;
    EXPECT_EQ(ui().btnLogin->text(), QString::fromUtf8(step.button));
    EXPECT_EQ(ui().inputUserName->placeholderText(), QString::fromUtf8(step.placeholder));
  }
  EXPECT_EQ(ui().labelRegister->text(), QStringLiteral("请使用Android版账号登录，还没有？\n点击注册"));
  EXPECT_TRUE(ui().labelGoDownApp->text().contains(QString::fromStdString(service.baseUrl()) + "/download.html"));
  // Escape does not close the dialog; Return runs the button's action.
  QTest::keyClick(dialog.get(), Qt::Key_Escape);
  // The last step left the dialog in login mode with empty fields, so Return ends in the
  // empty-input message and no request is started.
  EXPECT_TRUE(dialog->isVisible());
  QTest::keyClick(dialog.get(), Qt::Key_Return);
  EXPECT_EQ(nextPopUp(), QStringLiteral("输入不能为空"));
  EXPECT_FALSE(dialog->isBusy());
}

TEST_F(LoginDialogTest, PasswordLoginSendsTheForumFormAndSignsIn) {
  struct Case {
    QString identity;
    const char* sentUnder;
  };
  // The same account signs in by name and by address; an identity that is an address goes out
  // under "email" instead of "userName".
  for (const Case& c : {Case{"ann", "userName"}, Case{"ann@example.cn", "email"}}) {
    // Without the logout, the second pass could find the uid and token of the first and pass
    // without signing in.
    user.logout();
    open();
    fill(c.identity, QString::fromStdString(kPassword));
    click(ui().btnLogin);
    // Checked straight after the click, before the event loop can deliver the reply. The disabled
    // button keeps a second click from sending another request.
    EXPECT_TRUE(dialog->isBusy());
    EXPECT_FALSE(ui().btnLogin->isEnabled());
    ASSERT_TRUE(closedSignedIn()) << c.identity.toStdString();
    EXPECT_EQ(user.uid(), 77);
    EXPECT_EQ(user.token().toStdString(), kToken);
    EXPECT_EQ(user.userName(), "ann");

    const auto sent = service.requestsTo("/plugin.php?action=login");
    ASSERT_FALSE(sent.empty());
    // The service keeps requests from both passes, so the newest one belongs to this case.
    const StandInWebService::Request& request = sent.back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/plugin.php?id=bbssdk:api&mod=member&action=login");
    // The body is the whole Base64 text; deciphered with the test key it is the form.
    EXPECT_EQ(request.body.find('\n'), std::string::npos);
    // Enciphering the recovered plain text again must give the sent body exactly, which shows both
    // the key and the encoding.
    EXPECT_EQ(StandInWebService::forumEncode(request.plainBody, kRequestKey), request.body);
    const QJsonObject form = QJsonDocument::fromJson(QByteArray::fromStdString(request.plainBody)).object();
    const std::pair<const char*, QString> fields[] = {
        {"factory", "samsung"},     {"duid", "5f2c8e71a94b03d6e8f1c27a5b90d43e6a1f7c28"}, {"os", "Android"},
        {"appver", "1.2.2.3"},      {"sysver", "10"},          {"version", "2.5.0"},      {"deviceName", "SM-G9730"},
        {"apppkg", "com.example.phone"}, {"token", ""},        {"clientip", "192.168.0.109"}, {"sdkver", "2.5.0"},
        {"model", "SM-G9730"},      {"appkey", "6d04c3b95e7f2"}, {"plat", "1"},           {"networkType", "wifi"},
        {"brand", "samsung"},       {c.sentUnder, c.identity}, {"password", QString::fromStdString(kPassword)}};
    for (const auto& [name, value] : fields) EXPECT_EQ(form.value(name).toString(), value) << name;
    // value() of a missing key also reads as an empty string, so the loop alone cannot show that
    // "token" is present; the count does. It also rules out sending both "userName" and "email":
    // 16 fixed fields, one identity and the password make 18.
    EXPECT_EQ(form.size(), 18);
    // The forum headers (their order is the form's, tested there; the empty "token"
    // header is not kept by the stand-in's parser).
    const std::pair<const char*, const char*> headers[] = {
        {"factory", "samsung"}, {"duid", "5f2c8e71a94b03d6e8f1c27a5b90d43e6a1f7c28"}, {"os", "Android"},
        {"networktype", "wifi"}, {"devicename", "SM-G9730"}, {"version", "2.5.0"}};
    for (const auto& [name, value] : headers) EXPECT_EQ(request.headers.at(name), value) << name;
    // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
    // value is left open.
    EXPECT_EQ(request.headers.at("user-identity").rfind("APP/com.example.phone;1.2.2.3 SYS/Android;29 SDI/", 0), 0u);
    EXPECT_EQ(request.headers.at("i").rfind("duid=5f2c8e71a94b03d6e8f1c27a5b90d43e6a1f7c28;appver=1.2.2.3;", 0), 0u);
    EXPECT_EQ(request.headers.at("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request.headers.at("user-agent"), "Dalvik/2.1.0 (Linux; U; Android 10; SM-G9730 Build/QP1A.190711.020)");
    EXPECT_EQ(request.headers.at("appkey"), "6d04c3b95e7f2");
  }
}

// One dialog serves all the cases, because a failed attempt must leave it open and usable in
// registration mode. The successful case closes it and so has to stay last.
TEST_F(LoginDialogTest, RegistrationChecksItsFieldsAndSignsIn) {
  struct Case {
    const char* name;
    const char* email;
    const char* password;
    const char* message;  // null: signed in
  };
  const Case cases[] = {
      {"bob", "", "pw", "输入不能为空"},
      {"", "bob@example.cn", "pw", "输入不能为空"},
      {"bob", "bob@example.cn", "", "输入不能为空"},
      {"bob", "bob", "pw", "邮箱格式不正确"},
      {"bob", "bob@example.c", "pw", "邮箱格式不正确"},
      {"bob", " bob@example.cn", "pw", "邮箱格式不正确"},
      {"ann", "other@example.cn", "pw", "用户名或邮箱已被注册"},  // the forum's own message
      {"bob", "bob@example.cn", "pw", nullptr},
  };
  open();
  click(ui().labelRegister);
  for (const Case& c : cases) {
    // fill() takes the password before the email, the reverse of the order in Case.
    fill(QString::fromUtf8(c.name), QString::fromUtf8(c.password), QString::fromUtf8(c.email));
    const size_t sentBefore = service.requestsTo("/plugin.php?action=register").size();
    click(ui().btnLogin);
    if (c.message == nullptr) {
      ASSERT_TRUE(closedSignedIn());
      EXPECT_EQ(user.userName(), "bob");
      EXPECT_EQ(user.token(), "tok-1002-registered");
      continue;
    }
    EXPECT_EQ(nextPopUp(), QString::fromUtf8(c.message)) << c.name << "/" << c.email;
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(ui().btnLogin->isEnabled());
    EXPECT_EQ(user.uid(), 0);
    // Cases stopped by the local checks must leave the request count unchanged; only the forum's
    // own refusal adds one.
    const bool reachedForum = std::string(c.message) == "用户名或邮箱已被注册";
    EXPECT_EQ(service.requestsTo("/plugin.php?action=register").size(), sentBefore + (reachedForum ? 1 : 0));
  }
  const auto sent = service.requestsTo("/plugin.php?action=register");
  const QJsonObject form = QJsonDocument::fromJson(QByteArray::fromStdString(sent.back().plainBody)).object();
  EXPECT_EQ(form.value("email").toString(), "bob@example.cn");
  EXPECT_EQ(form.value("userName").toString(), "bob");
  EXPECT_EQ(form.value("password").toString(), "pw");
}

TEST_F(LoginDialogTest, FailedRepliesAreShownAndTheDialogStaysUsable) {
  // Far below the 5000 ms delay of the slow reply, so that case ends by timeout.
  settings.requestTimeoutMs = 300;
  Reply notBase64;
  notBase64.body = "%%% not the form";
  Reply serverError;
  serverError.status = 500;
  serverError.body = "oops";
  // Carries a complete sign-in record, so a dialog that waited past its timeout would show up as
  // uid 5.
  Reply slow = enciphered(R"({"status":200,"res":{"uid":5,"token":"t"}})");
  slow.delayMs = 5000;
  // Off loopback: never followed; the proxy that would carry it sees nothing.
  set_loopback_only(true);
  RecordingProxy proxy;
  ASSERT_TRUE(proxy.listening());
  Reply movedOff;
  // A 307 repeats the method and the body, so following it would post the login form, password
  // included, to the other host.
  movedOff.status = 307;
  movedOff.headers["Location"] = "http://192.0.2.7:8080/plugin.php?action=login";
  ASSERT_TRUE(proxy.catches(QUrl("http://192.0.2.7:8080/plugin.php?action=login")));
  struct Case {
    Reply reply;
    const char* message;
  };
  // A message inside a readable reply wins, even under HTTP 500; an HTTP 500 with an unreadable
  // body names the status, and a refusal without a message gets the general text. Success needs a
  // numeric 200 plus both uid and token, so the string "200" and a record without a token both
  // count as unrecognisable, as does "[1]", which is valid JSON but not an object.
  const Case cases[] = {
      {enciphered(R"({"status":500,"message":"密码错误次数过多"})"), "密码错误次数过多"},
      {enciphered(R"({"status":500,"message":"维护中"})", 500), "维护中"},
      {serverError, "服务器错误(500)，请稍后重试"},
      {enciphered(R"({"status":401})"), "登录失败"},
      {enciphered("[1]"), "登录失败：服务器回复无法识别"},
      {enciphered(R"({"status":200,"res":{}})"), "登录失败：服务器回复无法识别"},
      {enciphered(R"({"status":200,"res":{"uid":5}})"), "登录失败：服务器回复无法识别"},
      {enciphered(R"({"status":"200","res":{"uid":5,"token":"t"}})"), "登录失败：服务器回复无法识别"},
      {notBase64, "登录失败：服务器回复无法识别"},
      {slow, "连接服务器超时，请稍后重试"},
      {movedOff, "网络错误，请稍后重试"},
  };
  open();
  fill("ann", QString::fromStdString(kPassword));
  for (const Case& c : cases) {
    // A scripted reply is used up by the one request that follows. That is why the last click
    // after the loop gets the service's normal answer and signs in.
    service.script("/plugin.php?action=login", c.reply);
    click(ui().btnLogin);
    EXPECT_TRUE(dialog->isBusy());
    EXPECT_EQ(nextPopUp(), QString::fromUtf8(c.message)) << c.reply.body;
    EXPECT_FALSE(dialog->isBusy());
    EXPECT_TRUE(ui().btnLogin->isEnabled());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(user.uid(), 0);
  }
  EXPECT_TRUE(proxy.targets().isEmpty()) << proxy.targets().join(", ").toStdString();
  // Once the forum answers properly again, the same dialog signs in.
  click(ui().btnLogin);
  ASSERT_TRUE(closedSignedIn());
  EXPECT_EQ(user.uid(), 77);
}

TEST_F(LoginDialogTest, QrCodeLoginPollsUntilConfirmed) {
  open();
  click(ui().labelGoQrCodeLogin);
  // A poll timer exists only once a code has arrived, so its presence marks the end of the code
  // request.
  ASSERT_TRUE(qtWaitFor([&] { return dialog->pollTimer() != nullptr; }));
  EXPECT_EQ(dialog->pollTimer()->interval(), 50);
  const std::string loginId = service.lastLoginId();
  EXPECT_EQ(dialog->currentLoginId().toStdString(), loginId);
  const QPixmap shown = ui().imgQrCode->pixmap(Qt::ReturnByValue);
  // The expected picture is drawn by the same function at the same size, so the images can be
  // compared pixel by pixel.
  EXPECT_EQ(shown.toImage(), makeQrPixmap(StandInWebService::qrCodeText(loginId).c_str(), 100).toImage());
  const auto asked = service.requestsTo("/pc/qrCodeLoginPC");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].params.at("uuid"), "host one-#dev&7");

  // The phone confirms after two polls.
  ASSERT_TRUE(qtWaitFor([&] { return service.requestsTo("/pc/qrCodeLoginPCCheck").size() >= 2; }));
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(user.uid(), 0);
  ASSERT_TRUE(service.confirmQrLogin({kToken, "ann", "http://127.0.0.1:1/ann.png", 77}));
  ASSERT_TRUE(closedSignedIn());
  EXPECT_EQ(user.uid(), 77);
  EXPECT_EQ(user.token().toStdString(), kToken);
  EXPECT_EQ(dialog->pollTimer(), nullptr);
  for (const auto& check : service.requestsTo("/pc/qrCodeLoginPCCheck")) EXPECT_EQ(check.params.at("loginId"), loginId);
}

TEST_F(LoginDialogTest, QrFailuresAreShownAndAClickAsksAgain) {
  Reply notJson;
  notJson.body = "<html>";
  Reply serverError;
  serverError.status = 500;
  Reply slow;
  slow.body = R"({"code":0,"body":{"loginId":"x","url":"y"}})";
  slow.delayMs = 5000;
  settings.requestTimeoutMs = 300;
  struct Case {
    Reply reply;
    const char* message;
  };
  Reply refused;
  refused.body = R"({"code":5,"body":{}})";
  Reply noId;
  noId.body = R"({"code":0,"body":{"url":"y"}})";
  // noId reports code 0 but gives no login id, so there would be nothing to poll for; it counts as
  // a failure like a refusal. A timeout has a text of its own.
  const Case cases[] = {
      {refused, "获取二维码失败\n点击重试"}, {notJson, "获取二维码失败\n点击重试"},
      {serverError, "获取二维码失败\n点击重试"}, {noId, "获取二维码失败\n点击重试"},
      {slow, "连接服务器超时\n点击重试"},
  };
  open();
  click(ui().labelGoQrCodeLogin);
  ASSERT_TRUE(qtWaitFor([&] { return dialog->pollTimer() != nullptr; }));
  for (const Case& c : cases) {
    // Scripted before the click on the shown code: if that click did ask for a new one, it would
    // use up this reply, and the wait for the failure text below would not succeed.
    service.script("/pc/qrCodeLoginPC", c.reply);
    click(ui().imgQrCode);  // a shown code is not renewed by a click
    click(ui().labelGoLogin);
    click(ui().labelGoQrCodeLogin);
    // Set as soon as QR mode is entered, before any reply can arrive.
    EXPECT_EQ(ui().imgQrCode->text(), QStringLiteral("正在获取二维码…"));
    ASSERT_TRUE(qtWaitFor([&] { return ui().imgQrCode->text() == QString::fromUtf8(c.message); })) << c.reply.body;
    EXPECT_EQ(dialog->pollTimer(), nullptr);
    // In the failed state the same widget does react to a click. The scripted reply is spent, so
    // the service hands out a working code and the next case starts from a shown one.
    click(ui().imgQrCode);
    ASSERT_TRUE(qtWaitFor([&] { return dialog->pollTimer() != nullptr; })) << c.reply.body;
  }
  // A confirmation that carries no usable user record is a failure too.
  Reply noUser;
  noUser.body = R"({"code":0,"body":{"uid":0}})";
  // Polling is already running here, so the next check picks this up. Code 0 claims success, but
  // uid 0 is no user, so polling stops and nobody is signed in.
  service.script("/pc/qrCodeLoginPCCheck", noUser);
  ASSERT_TRUE(qtWaitFor([&] { return dialog->pollTimer() == nullptr; }));
  EXPECT_EQ(ui().imgQrCode->text(), QStringLiteral("登录失败：服务器回复无法识别\n点击重试"));
  EXPECT_EQ(user.uid(), 0);
  EXPECT_TRUE(dialog->isVisible());
}

TEST_F(LoginDialogTest, LeavingQrModeStopsThePollAndReenteringAsksAgain) {
  open();
  click(ui().labelGoQrCodeLogin);
  ASSERT_TRUE(qtWaitFor([&] { return dialog->pollTimer() != nullptr; }));
  click(ui().labelGoLogin);
  // No wait here: the timer must be gone as soon as the click has been handled.
  EXPECT_EQ(dialog->pollTimer(), nullptr);
  click(ui().labelGoQrCodeLogin);
  ASSERT_TRUE(qtWaitFor([&] { return dialog->pollTimer() != nullptr; }));
  EXPECT_EQ(service.requestsTo("/pc/qrCodeLoginPC").size(), 2u);
  const std::string second = service.lastLoginId();
  // Checks keep coming (the code is not confirmed), for the second code only.
  const size_t checks = service.requestsTo("/pc/qrCodeLoginPCCheck").size();
  // Requires three more checks beyond the baseline, then compares the newest one, so a late check
  // for the first code does not disturb the result.
  ASSERT_TRUE(qtWaitFor([&] { return service.requestsTo("/pc/qrCodeLoginPCCheck").size() >= checks + 3; }));
  EXPECT_EQ(service.requestsTo("/pc/qrCodeLoginPCCheck").back().params.at("loginId"), second);
  dialog->close();
  EXPECT_EQ(dialog->pollTimer(), nullptr);
}

TEST_F(LoginDialogTest, HostsThatAreNotSetSaySo) {
  settings.appBaseUrl.clear();
  settings.forum.baseUrl.clear();
  open();
  EXPECT_TRUE(ui().labelGoDownApp->text().isEmpty());
  // Both fields are filled so that the message comes from the missing host and not from the
  // empty-input check.
  fill("ann", "pw");
  click(ui().btnLogin);
  EXPECT_EQ(nextPopUp(), QStringLiteral("未设置论坛服务地址，无法登录"));
  EXPECT_FALSE(dialog->isBusy());
  click(ui().labelGoQrCodeLogin);
  EXPECT_EQ(ui().imgQrCode->text(), QStringLiteral("未设置应用服务地址，无法扫码登录"));
  EXPECT_EQ(dialog->pollTimer(), nullptr);
  // Covers the password attempt and the QR attempt together: neither sent anything.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(LoginDialogTest, ADialogDestroyedMidRequestIsLeftAlone) {
  Reply slow = enciphered(R"({"status":200,"res":{"uid":5,"token":"t5","userName":"early"}})");
  slow.delayMs = 200;
  service.script("/plugin.php?action=login", slow);
  open();
  fill("ann", QString::fromStdString(kPassword));
  click(ui().btnLogin);
  // The dialog must be destroyed while its request is under way, so the test waits until the
  // service has received it.
  ASSERT_TRUE(qtWaitFor([&] { return !service.requestsTo("/plugin.php?action=login").empty(); }));
  dialog.reset();
  // A later login, answered after the first one would have been, signs in alone.
  Reply later = enciphered(R"({"status":200,"res":{"uid":6,"token":"t6","userName":"later"}})");
  // The first reply is due after 200 ms and this one after 400 ms, so the first would land while
  // the second dialog is still waiting. Both dialogs share the user helper, where a stray "early"
  // sign-in would show.
  later.delayMs = 400;
  service.script("/plugin.php?action=login", later);
  open();
  fill("ann", QString::fromStdString(kPassword));
  click(ui().btnLogin);
  ASSERT_TRUE(closedSignedIn());
  EXPECT_EQ(user.uid(), 6);
  EXPECT_EQ(user.userName(), "later");
}

}  // namespace
}  // namespace nimbrel::test
