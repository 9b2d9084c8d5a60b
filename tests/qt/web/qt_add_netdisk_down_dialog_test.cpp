/*
 * Drives the dialog that sends a cloud share link to the service, from the button press to what
 * the user and the main window get to see. A press disables the dialog and starts a spinner until
 * the reply, a refusal or the timeout arrives. Success closes the dialog and posts an event to the
 * window, whereas failure brings the dialog back with a pop-up and posts nothing. The local web
 * service supplies the replies, and the event recorder stands where the main window would be.
 */
#include "qt/web/qt_add_netdisk_down_dialog.h"

#include <QJsonArray>
#include <QtTest/QTest>

#include "platform/net_policy.h"
#include "qt/ui/waiting_spinner_widget.h"
#include "tests/qt/web/cloud_fixture.h"

namespace nimbrel::test {
namespace {

using Reply = StandInWebService::Reply;

class AddCloudDialogTest : public CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    dialog = std::make_unique<QtAddNetdiskDownDialog>(&window);
    dialog->show();
  }
  void TearDown() override {
    // The dialog is a child of the window and is also held by a unique_ptr, so it must be
    // destroyed first; otherwise the window would delete it and the pointer would delete it again.
    dialog.reset();
    CloudFixture::TearDown();
  }
  // Enters link and code and presses the button.
  void send(const QString& link, const QString& code) {
    dialog->setLinkAndCode(link, code);
    QTest::mouseClick(dialog->form()->btnAddDownload, Qt::LeftButton);
  }
  // Call this after a send: before the first request there is no spinner, and the wait would run
  // out and return false.
  bool waitIdle() {
    return qtWaitFor([&] { return dialog->spinner() != nullptr && !dialog->spinner()->isSpinning(); });
  }

  // Declared before the dialog so that it is destroyed after it, even if TearDown has not reset
  // the pointer.
  EventRecorder window;
  std::unique_ptr<QtAddNetdiskDownDialog> dialog;
};

TEST_F(AddCloudDialogTest, FormTextsAndEmptyLinkSendsNothing) {
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("添加网盘云下载"));
  EXPECT_EQ(dialog->size(), QSize(469, 234));
  EXPECT_EQ(dialog->form()->inputDDownLink->placeholderText(), QStringLiteral("输入云盘分享链接"));
  EXPECT_EQ(dialog->form()->plainTextEdit->placeholderText(), QStringLiteral("输入分享链接密码，可为空"));
  EXPECT_EQ(dialog->form()->btnAddDownload->text(), QStringLiteral("添加云下载"));
  EXPECT_TRUE(dialog->form()->labelTip->toPlainText().startsWith(QStringLiteral("添加网盘云下载后")));
  send(QString(), QStringLiteral("abcd"));
  // A null spinner shows that the press ended before the waiting state began.
  EXPECT_EQ(dialog->spinner(), nullptr);
  EXPECT_EQ(client->pendingRequests(), 0);
  EXPECT_TRUE(web.requests().empty());
}

TEST_F(AddCloudDialogTest, LinkAndCodeReachTheServiceWhole) {
  struct Case {
    QString link;
    QString code;
  };
  // These links hold the characters that would cut a query short or split it if sent raw, plus a
  // trailing newline and non-ASCII text. They must arrive unchanged.
  const Case cases[] = {
      {QStringLiteral("https://share.example/s/1a?x=1&y=2#frag+%20"), QStringLiteral("a&b=")},
      {QStringLiteral("https://share.example/s/2b\n"), QString()},
      {QStringLiteral("https://share.example/s/云盘"), QStringLiteral("提取 码")},
  };
  for (const Case& c : cases) {
    // Requests pile up over the cases, so the count before the press is what tells this case's
    // request from earlier ones.
    const size_t before = requestsTo("/pcs/parseShareLink").size();
    send(c.link, c.code);
    // Checked before the event loop runs again: the dialog is locked by the press itself, not by
    // the reply.
    EXPECT_FALSE(dialog->isEnabled());
    ASSERT_TRUE(waitIdle());
    const auto requests = requestsTo("/pcs/parseShareLink");
    ASSERT_EQ(requests.size(), before + 1);
    const auto& request = requests.back();
    EXPECT_EQ(request.params.at("link"), c.link.toStdString());
    EXPECT_EQ(request.params.at("pwd"), c.code.toStdString());
    EXPECT_EQ(request.params.at("uid"), "77");
    EXPECT_EQ(request.params.at("from"), "pc");
    // A raw & in the link or code would have shown up as an extra parameter.
    EXPECT_EQ(request.params.size(), 4u) << request.target;
    // Unknown links fail: the dialog stays, enabled, with its texts.
    EXPECT_TRUE(dialog->isEnabled());
    EXPECT_EQ(dialog->form()->inputDDownLink->toPlainText(), c.link);
  }
  EXPECT_TRUE(window.events.empty());
}

TEST_F(AddCloudDialogTest, TheThreeOutcomesPostTheirEventsAndClose) {
  // The trailing flags pick the outcome: the first makes the share a folder, which leads to a
  // choice of files, and the second makes the service report success at once.
  web.cloud().addShareLink("https://share.example/s/folder", "f0ld", {cloudFile("11", "a.mkv", 10), cloudFile("12", "b.srt", 5)},
                           true);
  web.cloud().addShareLink("https://share.example/s/new", "n3w1", {cloudFile("21", "new.iso", 30)}, false);
  web.cloud().addShareLink("https://share.example/s/held", "h0ld", {cloudFile("31", "held.iso", 30)}, false, true);

  send("https://share.example/s/folder", "f0ld");
  // The dialog posts its event, so the test waits for delivery to the window and not for the
  // spinner.
  ASSERT_TRUE(qtWaitFor([&] { return !window.events.empty(); }));
  ASSERT_EQ(window.events.size(), 1u);
  EXPECT_EQ(window.events[0].subType, SelectCloudFiles);
  EXPECT_EQ(window.events[0].json.value("code").toInt(), -98);
  EXPECT_EQ(window.events[0].json.value("link").toString(), "https://share.example/s/folder");
  EXPECT_EQ(window.events[0].json.value("files").toArray().size(), 2);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_TRUE(popUpTexts(&window).isEmpty());
  EXPECT_TRUE(web.cloud().tasks().empty()) << "a folder waits for the choice of files";

  const struct {
    const char* link;
    const char* code;
    QString popUp;
  } added[] = {{"https://share.example/s/new", "n3w1", QStringLiteral("添加云下载成功，可以去云下载页面关注下载情况。")},
               {"https://share.example/s/held", "h0ld", QStringLiteral("云下载秒下成功，可以去云下载页面下载会本地")}};
  for (const auto& c : added) {
    // Without this the wait below would end at once on the event of the previous round.
    window.events.clear();
    // The same dialog is used again after closing, so it must come back ready for input.
    dialog->show();
    send(c.link, c.code);
    ASSERT_TRUE(qtWaitFor([&] { return !window.events.empty(); })) << c.link;
    EXPECT_EQ(window.events.size(), 1u);
    EXPECT_EQ(window.events[0].subType, RefreshCloudTasks);
    EXPECT_TRUE(window.events[0].json.isEmpty());
    EXPECT_TRUE(popUpTexts(&window).contains(c.popUp)) << popUpTexts(&window).join('|').toStdString();
    EXPECT_FALSE(dialog->isVisible());
  }
  // One task for each of the two added links; the folder created none.
  EXPECT_EQ(web.cloud().tasks().size(), 2u);
}

TEST_F(AddCloudDialogTest, FailuresShowFailedAndKeepTheDialog) {
  // Four ways to fail: a body that is no JSON, a nonzero outer code around a good inner one, an
  // outer code given as text, and an error status. They must look the same to the user.
  Reply notJson;
  notJson.body = "<html>welcome</html>";
  notJson.contentType = "text/html";
  Reply refused;
  refused.body = R"({"code":3,"body":{"code":0}})";
  Reply codeAsText;
  codeAsText.body = R"({"code":"0","body":{"code":0}})";
  Reply serverError;
  serverError.status = 500;
  serverError.body = "{}";
  for (const Reply& reply : {notJson, refused, codeAsText, serverError}) {
    // A scripted reply serves one request, so it is set anew for each round, and the last send
    // below reaches the normal share handling.
    web.script("/pcs/parseShareLink", reply);
    send("https://share.example/s/x", "abcd");
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(dialog->isVisible()) << reply.body;
    EXPECT_TRUE(dialog->isEnabled()) << reply.body;
    EXPECT_TRUE(dialog->form()->btnAddDownload->isEnabled());
    EXPECT_TRUE(popUpTexts(dialog.get()).contains(QStringLiteral("添加云下载失败"))) << reply.body;
    // Old pop-ups are removed so that the next round cannot pass on the text of this one.
    qDeleteAll(dialog->findChildren<PopUp*>());
  }
  EXPECT_TRUE(window.events.empty());
  // Pressing again sends a fresh request with the texts as they now stand.
  web.cloud().addShareLink("https://share.example/s/x", "efgh", {cloudFile("41", "x.bin", 3)}, false);
  send("https://share.example/s/x", "efgh");
  ASSERT_TRUE(qtWaitFor([&] { return !window.events.empty(); }));
  EXPECT_EQ(window.events[0].subType, RefreshCloudTasks);
}

TEST_F(AddCloudDialogTest, ASilentServiceTimesOutAndTheDialogComesBack) {
  // The reply comes after 5000 ms and would mean success, so with a limit of 300 ms the failure
  // can only stem from the timeout.
  client->setRequestTimeout(300);
  Reply slow;
  slow.delayMs = 5000;
  slow.body = R"({"code":0,"body":{"code":0}})";
  web.script("/pcs/parseShareLink", slow);
  send("https://share.example/s/slow", "abcd");
  EXPECT_TRUE(dialog->spinner()->isVisible());
  EXPECT_FALSE(dialog->form()->btnAddDownload->isEnabled());
  ASSERT_TRUE(waitIdle());
  EXPECT_TRUE(dialog->isEnabled());
  EXPECT_FALSE(dialog->spinner()->isVisible());
  EXPECT_TRUE(waitPopUp(dialog.get(), QStringLiteral("添加云下载失败")));
  EXPECT_TRUE(window.events.empty());
}

// No cloud host is set (the default): the dialog says so at once and sends nothing.
// A request the loopback-only switch refuses (a cloud host elsewhere) and one the
// host redirects to a missing page end the wait with "添加云下载失败".
TEST_F(AddCloudDialogTest, NoHostRefusedAndRedirectedRequestsEndTheWait) {
  // Kept so that the last part can go back to the local service after two changes of settings.
  const WebServiceSettings stand_in = client->settings();
  client->setSettings(WebServiceSettings{});
  send("https://share.example/s/x", "abcd");
  EXPECT_TRUE(waitPopUp(dialog.get(), QStringLiteral("未设置云下载服务，云下载不可用")));
  // Either state is right here: a dialog that sends nothing may not have made its spinner at all.
  EXPECT_TRUE(dialog->spinner() == nullptr || !dialog->spinner()->isSpinning());
  EXPECT_TRUE(dialog->isEnabled());
  EXPECT_EQ(client->pendingRequests(), 0);
  qDeleteAll(dialog->findChildren<PopUp*>());

  WebServiceSettings elsewhere = stand_in;
  elsewhere.cloudBaseUrl = "http://192.0.2.1:9";
  set_loopback_only(true);  // refused, never contacted
  client->setSettings(elsewhere);
  send("https://share.example/s/x", "abcd");
  ASSERT_TRUE(waitIdle());
  EXPECT_TRUE(dialog->isEnabled());
  EXPECT_TRUE(waitPopUp(dialog.get(), QStringLiteral("添加云下载失败")));
  qDeleteAll(dialog->findChildren<PopUp*>());

  client->setSettings(stand_in);
  Reply moved;
  moved.status = 302;
  // A relative target stays on the same service, which has no such page, so the redirect ends in
  // an error.
  moved.headers["Location"] = "/gone";
  web.script("/pcs/parseShareLink", moved);
  send("https://share.example/s/x", "abcd");
  ASSERT_TRUE(waitIdle());
  EXPECT_TRUE(dialog->isEnabled());
  EXPECT_TRUE(waitPopUp(dialog.get(), QStringLiteral("添加云下载失败")));
  // The redirected request is the single one that arrived; the two earlier presses did not reach
  // the service.
  EXPECT_TRUE(web.requestsTo("/pcs/parseShareLink").size() == 1u);
  EXPECT_TRUE(window.events.empty());
}

TEST_F(AddCloudDialogTest, RepliesOfOtherRequestsAreIgnored) {
  // The service does not know this link, so the dialog's own reply will be a failure.
  send("https://share.example/s/none", "abcd");
  ASSERT_TRUE(dialog->spinner()->isSpinning());
  // Another request's reply handed to the slot changes nothing.
  dialog->slot_networkRequestFinish(QString::fromStdString(web.baseUrl() + "/pcs/tasks?from=pc"), 200,
                                    R"({"code":0,"body":{"code":200}})");
  // The longer path begins with the right one, which shows that the match covers the whole path.
  // Both foreign replies carry success bodies, so taking either would stop the spinner or post an
  // event.
  dialog->slot_networkRequestFinish(QString::fromStdString(web.baseUrl() + "/pcs/parseShareLinkX?a=1"), 200,
                                    R"({"code":0,"body":{"code":200}})");
  EXPECT_TRUE(dialog->spinner()->isSpinning());
  EXPECT_TRUE(window.events.empty());
  // The foreign replies must not have broken the wait for the dialog's own reply.
  ASSERT_TRUE(waitIdle());
}

}  // namespace
}  // namespace nimbrel::test
