/*
 * Exercises the web client against a local service: how a request is sent, how its outcome reaches
 * the sender's slot, and how the update check uses the same machinery with a callback. A sender
 * passes an address, a receiver and a slot signature, and gets the address back with a status and
 * a body; failures arrive through the same slot with -1 and an empty body. Tests wait on the event
 * loop until replies are in or no request is pending. The log is examined as well, because tokens
 * must not show up in it.
 */
#include "qt/web/qt_app_manager.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QPointer>
#include <memory>
#include <vector>

#include "platform/net_policy.h"
#include "qt/web_request.h"
#include "tests/qt/ui/ui_test_helpers.h"
#include "tests/support/qt/message_log.h"
#include "tests/support/qt/recording_proxy.h"
#include "tests/support/stand_in_web_service.h"
#include "tests/support/test_support.h"

namespace nimbrel::test {

// The arguments of one slot call, copied because the slot receives references.
struct Delivery {
  QString url;
  int code;
  QByteArray body;
};

// A receiver that notes every reply its slot gets.
class Receiver : public QObject {
  Q_OBJECT

 public:
  std::vector<Delivery> replies;

 public slots:
  // The client finds slots by signature at run time, which needs the Q_OBJECT macro above and the
  // moc include at the end of the file.
  void onReply(const QString& url, const int code, const QByteArray& body) { replies.push_back({url, code, body}); }
  // Stores 0 as the code, a value the other tests do not expect from the client, since this slot
  // is not given one.
  void onUrlOnly(const QString& url) { replies.push_back({url, 0, QByteArray()}); }
};

namespace {

// SLOT makes a string, so a misspelt signature still compiles and fails only when the request is
// made.
const char* const kSlot = SLOT(onReply(const QString&, const int, const QByteArray&));

using Reply = StandInWebService::Reply;

Reply json(const std::string& body) {
  Reply reply;
  reply.body = body;
  return reply;
}

struct UpdateCall {
  int calls = 0;
  QJsonObject update;
  QJsonObject config;
  // These flags tell a null pointer from an empty object, which the copies alone could not.
  bool hadUpdate = false;
  bool hadConfig = false;
};

// A plain function with a context pointer, as the client's callback takes no capturing lambda.
// Either object may be null, so both are checked before they are copied for use after the call.
void noteUpdate(void* context, const QJsonObject* update, const QJsonObject* config) {
  auto* call = static_cast<UpdateCall*>(context);
  ++call->calls;
  call->hadUpdate = update != nullptr;
  call->hadConfig = config != nullptr;
  if (update != nullptr) call->update = *update;
  if (config != nullptr) call->config = *config;
}

class AppManagerTest : public ::testing::Test {
 protected:
  QString url(const std::string& pathAndQuery) const { return QString::fromStdString(service.baseUrl() + pathAndQuery); }
  // Sends one request and waits for its single reply.
  Delivery fetch(const std::string& pathAndQuery) {
    Receiver receiver;
    client.request(url(pathAndQuery), &receiver, kSlot);
    EXPECT_TRUE(qtWaitFor([&] { return !receiver.replies.empty(); }));
    EXPECT_TRUE(qtWaitFor([&] { return client.pendingRequests() == 0; }));
    EXPECT_EQ(receiver.replies.size(), 1u);
    return receiver.replies.empty() ? Delivery{QString(), -2, QByteArray()} : receiver.replies.front();
  }
  // Both conditions count: the service logs a request before the client has read the answer, and a
  // pending count of 0 alone would also hold if nothing had been sent.
  bool updateCheckAnswered(int before) {
    return qtWaitFor([&] {
      return static_cast<int>(service.requestsTo("/nimbrel/checkUpdate").size()) > before && client.pendingRequests() == 0;
    });
  }

  // Must stay above the client, whose initializer asks it for its address.
  StandInWebService service{"forum-req-key-16", "forum-rep-key-16"};
  QTAppManager client{appSettings(service.baseUrl())};

  // Static because it runs while the members are still being set up. Only the host for the update
  // check is given here; the other tests pass full addresses.
  static WebServiceSettings appSettings(const std::string& baseUrl) {
    WebServiceSettings settings;
    settings.appBaseUrl = QString::fromStdString(baseUrl);
    settings.desktopPackage = "org.example.desktop";
    return settings;
  }
};

TEST_F(AppManagerTest, StatusAndBodyReachTheSender) {
  struct Case {
    Reply reply;
    int code;
    QByteArray body;
  };
  Reply notFound;
  notFound.status = 404;
  notFound.body = R"({"code":404})";
  Reply serverError;
  serverError.status = 500;
  serverError.body = "oops";
  Reply empty;
  // A status of 404 or 500 becomes -1 and its body is dropped, even if it is good JSON. An empty
  // body with 200 is still a success.
  const std::vector<Case> cases = {
      {json(R"({"code":0,"body":[1,2]})"), 200, R"({"code":0,"body":[1,2]})"},
      {empty, 200, ""},
      {notFound, -1, ""},
      {serverError, -1, ""},
  };
  for (const Case& c : cases) {
    service.script("/pcs/tasks", c.reply);
    const Delivery got = fetch("/pcs/tasks?from=pc&uid=7");
    EXPECT_EQ(got.code, c.code) << c.reply.status;
    EXPECT_EQ(got.body, c.body) << c.reply.status;
    EXPECT_EQ(got.url, url("/pcs/tasks?from=pc&uid=7"));
  }
  // Nothing listens on a dead port.
  Receiver receiver;
  // The port is picked for refusing connections, which covers a failure without any HTTP status.
  DeadLoopbackPort dead;
  client.request(QString("http://127.0.0.1:%1/x").arg(dead.port()), &receiver, kSlot);
  ASSERT_TRUE(qtWaitFor([&] { return !receiver.replies.empty(); }));
  EXPECT_EQ(receiver.replies[0].code, -1);
}

TEST_F(AppManagerTest, RedirectsAreFollowedWithinLimits) {
  Reply moved;
  moved.status = 302;
  moved.headers["Location"] = "/v2/pcs/tasks?from=pc";
  service.script("/pcs/tasks", moved);
  service.script("/v2/pcs/tasks", json(R"({"code":0,"body":[]})"));
  const Delivery got = fetch("/pcs/tasks?from=pc");
  EXPECT_EQ(got.code, 200);
  EXPECT_EQ(got.body, R"({"code":0,"body":[]})");
  // The sender hears under the address it asked for: it tells its replies by their path.
  EXPECT_EQ(got.url, url("/pcs/tasks?from=pc"));

  Reply loop;
  loop.status = 302;
  loop.headers["Location"] = "/loop";
  // A count of -1 repeats the reply without end, so the client's own redirect limit has to stop
  // the loop.
  service.script("/loop", loop, -1);
  EXPECT_EQ(fetch("/loop").code, -1);
}

// Requests that never leave (no scheme, nothing at all, a host the loopback-only
// switch refuses) and one redirected to a missing page are answered once, with -1,
// under the address the sender asked for.
TEST_F(AppManagerTest, FailuresReachTheSenderUnderTheAddressItAskedFor) {
  set_loopback_only(true);  // the host off loopback is refused, never contacted
  Reply moved;
  moved.status = 302;
  moved.headers["Location"] = "/gone";
  service.script("/pcs/subtasks", moved);
  // In order: a path without scheme or host, an empty address, a host off loopback, and an address
  // that redirects to a missing page.
  const QString asked[] = {"/pcs/tasks?from=pc&uid=1", "", "http://192.0.2.1:9/pcs/tasks?from=pc",
                           url("/pcs/subtasks?hash=h")};
  for (const QString& address : asked) {
    Receiver receiver;
    client.request(address, &receiver, kSlot);
    // Waiting for the pending count, not for the first reply, lets a duplicate delivery show up in
    // the size check that follows.
    ASSERT_TRUE(qtWaitFor([&] { return client.pendingRequests() == 0; })) << address.toStdString();
    ASSERT_EQ(receiver.replies.size(), 1u) << address.toStdString();
    EXPECT_EQ(receiver.replies[0].url, address);
    EXPECT_EQ(receiver.replies[0].code, -1) << address.toStdString();
    EXPECT_TRUE(receiver.replies[0].body.isEmpty());
  }
  EXPECT_EQ(service.requestsTo("/pcs/tasks").size(), 0u);
}

// A redirect off loopback reaches the sender as a failure like a refused request,
// and nothing is sent where it leads: the proxy that would carry it sees nothing.
TEST_F(AppManagerTest, ARedirectOffLoopbackFailsWithoutBeingFollowed) {
  set_loopback_only(true);
  RecordingProxy proxy;
  ASSERT_TRUE(proxy.listening());
  for (const char* target : {"http://192.0.2.7:8080/pcs/tasks?from=pc", "http://offloop.example/pcs/tasks"}) {
    SCOPED_TRACE(target);
    // Proves that the proxy would see traffic to this target; without it, the empty list at the
    // end would say nothing.
    ASSERT_TRUE(proxy.catches(QUrl(target)));
    Reply moved;
    moved.status = 302;
    moved.headers["Location"] = target;
    service.script("/pcs/tasks", moved);
    const Delivery got = fetch("/pcs/tasks?from=pc");
    EXPECT_EQ(got.code, -1);
    EXPECT_TRUE(got.body.isEmpty());
    EXPECT_EQ(got.url, url("/pcs/tasks?from=pc"));
  }
  // One request per target reached the service, so both rounds really went as far as the redirect.
  EXPECT_EQ(service.requestsTo("/pcs/tasks").size(), 2u);
  EXPECT_TRUE(proxy.targets().isEmpty()) << proxy.targets().join(", ").toStdString();
}

TEST_F(AppManagerTest, ASlowReplyTimesOutWithMinusOne) {
  // The limit of 200 ms lies far below the delay of 5000 ms, and the check against 4000 ms shows
  // that the client did not wait for the late reply.
  client.setRequestTimeout(200);
  Reply slow = json("{}");
  slow.delayMs = 5000;
  service.script("/slow", slow);
  QElapsedTimer clock;
  clock.start();
  const Delivery got = fetch("/slow");
  EXPECT_EQ(got.code, -1);
  EXPECT_TRUE(got.body.isEmpty());
  EXPECT_LT(clock.elapsed(), 4000);
}

TEST_F(AppManagerTest, RepliesReachOnlyTheirSenderOnce) {
  Reply slowA = json("a");
  // The delay keeps both /a requests open while /b is answered, so a mix-up of receivers would be
  // seen.
  slowA.delayMs = 150;
  service.script("/a", slowA, -1);
  service.script("/b", json("b"), -1);
  Receiver first;
  Receiver second;
  client.request(url("/a?n=1"), &first, kSlot);
  client.request(url("/b"), &second, kSlot);
  // Two requests of one receiver and slot in flight at once.
  client.request(url("/a?n=2"), &first, kSlot);
  ASSERT_TRUE(qtWaitFor([&] { return client.pendingRequests() == 0; }));
  ASSERT_EQ(second.replies.size(), 1u);
  EXPECT_EQ(second.replies[0].body, "b");
  ASSERT_EQ(first.replies.size(), 2u);
  QStringList urls = {first.replies[0].url, first.replies[1].url};
  // Two requests in flight may finish in either order, so the addresses are sorted before they are
  // compared.
  urls.sort();
  EXPECT_EQ(urls, QStringList({url("/a?n=1"), url("/a?n=2")}));

  // A slot taking fewer arguments gets the ones it takes.
  client.request(url("/b"), &first, SLOT(onUrlOnly(QString)));
  ASSERT_TRUE(qtWaitFor([&] { return first.replies.size() == 3; }));
  EXPECT_EQ(first.replies[2].url, url("/b"));
}

TEST_F(AppManagerTest, AReceiverDestroyedMidRequestGetsNothing) {
  Reply slow = json("late");
  slow.delayMs = 200;
  service.script("/late", slow, -1);
  auto gone = std::make_unique<Receiver>();
  Receiver staying;
  int observed = 0;
  // The signal fires for each finished request, including one whose receiver is gone, so a count
  // of 2 marks the end of both.
  QObject::connect(&client, &QTAppManager::sig_networkRequestFinish, [&](const QString&, int, const QByteArray&) {
    ++observed;
  });
  client.request(url("/late"), gone.get(), kSlot);
  client.request(url("/late?other"), &staying, kSlot);
  // The event loop has not run since the request was made, so the receiver dies before its reply
  // can be delivered.
  gone.reset();
  ASSERT_TRUE(qtWaitFor([&] { return observed == 2; }));
  EXPECT_EQ(client.pendingRequests(), 0);
  ASSERT_EQ(staying.replies.size(), 1u);
  EXPECT_EQ(staying.replies[0].body, "late");
}

TEST_F(AppManagerTest, HeadersAreSentAndBodiesAreNotLogged) {
  const QString token = "tok-secret-4411";
  service.script("/pcs/tasks", json(R"({"code":0,"body":{"token":"tok-secret-4411"}})"));
  // Capturing begins before the request so that lines written while sending are covered as well.
  MessageLog log;
  Receiver receiver;
  // The token is joined with "&x=1" and encoded; the service must get both as one value and not as
  // a second parameter.
  client.request(url("/pcs/tasks?from=pc&uid=7&token=") + queryValue(token + "&x=1"), &receiver, kSlot,
                 {{"zeta", "last"}, {"alpha", "first"}});
  ASSERT_TRUE(qtWaitFor([&] { return !receiver.replies.empty(); }));
  log.finish();
  // Makes sure the token really came back in the body, which gives the log check below its
  // meaning.
  EXPECT_TRUE(receiver.replies[0].body.contains(token.toUtf8()));
  EXPECT_FALSE(log.contains(token));
  // The log names the size of the body in bytes in place of its content.
  EXPECT_TRUE(MessageLog::lines().contains("network=" + QString::number(receiver.replies[0].body.size())));
  const auto sent = service.requestsTo("/pcs/tasks");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].params.at("token"), token.toStdString() + "&x=1");
  EXPECT_EQ(sent[0].headers.at("alpha"), "first");
  EXPECT_EQ(sent[0].headers.at("zeta"), "last");
}

TEST_F(AppManagerTest, AnUnknownSlotSendsNothing) {
  Receiver receiver;
  MessageLog log;
  client.request(url("/x"), &receiver, SLOT(noSuchSlot(QString, int, QByteArray)));
  client.request(url("/x"), &receiver, SLOT(onReply(int)));  // exists with other arguments: no
  client.request(url("/x"), nullptr, kSlot);
  log.finish();
  // An unknown slot, a slot with other arguments and a null receiver each leave one message. With
  // no way to deliver a reply, nothing is sent.
  EXPECT_EQ(MessageLog::lines().filter("no usable slot").size(), 3);
  EXPECT_EQ(client.pendingRequests(), 0);
}

TEST_F(AppManagerTest, UpdateCheckSendsPackageTwiceAndHandsTheAnswerOver) {
  UpdateCall call;
  // The context pointer comes back unchanged in noteUpdate, which is how the result lands in this
  // local record.
  client.setUpdateCallback(&noteUpdate, &call);
  service.setUpdateReply(
      R"({"code":0,"body":{"update":{"updateInfo":"1.7","downloadurl":"http://127.0.0.1:1/n.deb"},"config":{"k":1}}})");
  client.checkUpdate();
  ASSERT_TRUE(qtWaitFor([&] { return call.calls == 1; }));
  EXPECT_EQ(call.update.value("updateInfo").toString(), "1.7");
  EXPECT_EQ(call.update.value("downloadurl").toString(), "http://127.0.0.1:1/n.deb");
  EXPECT_EQ(call.config.value("k").toInt(), 1);
  const auto sent = service.requestsTo("/nimbrel/checkUpdate");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  // The whole target is compared, so the order of the parameters and the version number 164 are
  // fixed here and change together with the client.
  EXPECT_EQ(sent[0].target,
            "/nimbrel/checkUpdate?package=org.example.desktop&vcode=164&pcode=0&update=true&config=true");
  // The package goes out a second time as a header.
  EXPECT_EQ(sent[0].headers.at("package"), "org.example.desktop");
}

TEST_F(AppManagerTest, UpdateRepliesThatCallNothingAndOnesThatDo) {
  struct Case {
    std::string body;
    int status;
    int calls;
    bool update;
  };
  // The callback runs only for status 200 with a numeric code of 0 and an object as body. Within
  // that, an update or config that is missing or no object is passed as null, so the first two
  // rows still count one call.
  const std::vector<Case> cases = {
      {R"({"code":0,"body":{}})", 200, 1, false},
      {R"({"code":0,"body":{"update":"text","config":null}})", 200, 1, false},
      {R"({"code":1,"body":{"update":{}}})", 200, 0, false},
      {R"({"body":{"update":{}}})", 200, 0, false},
      {R"({"code":"0","body":{"update":{}}})", 200, 0, false},
      {R"({"code":0})", 200, 0, false},
      {R"({"code":0,"body":[1]})", 200, 0, false},
      {"not json", 200, 0, false},
      {"[0]", 200, 0, false},
      {R"({"code":0,"body":{"update":{}}})", 503, 0, false},
  };
  for (const Case& c : cases) {
    UpdateCall call;
    // Each round registers its own record, which replaces the pointer to the previous one.
    client.setUpdateCallback(&noteUpdate, &call);
    Reply reply = json(c.body);
    reply.status = c.status;
    service.script("/nimbrel/checkUpdate", reply);
    const int before = static_cast<int>(service.requestsTo("/nimbrel/checkUpdate").size());
    client.checkUpdate();
    // Most rows expect no call, so the end of the request is the one thing to wait for before
    // checking the count.
    ASSERT_TRUE(updateCheckAnswered(before)) << c.body;
    EXPECT_EQ(call.calls, c.calls) << c.body;
    EXPECT_EQ(call.hadUpdate, c.update) << c.body;
    EXPECT_FALSE(call.hadConfig) << c.body;
  }
  // Without a callback the reply is read and dropped.
  client.setUpdateCallback(nullptr, nullptr);
  const int before = static_cast<int>(service.requestsTo("/nimbrel/checkUpdate").size());
  client.checkUpdate();
  ASSERT_TRUE(updateCheckAnswered(before));
}

TEST_F(AppManagerTest, UpdateCheckFollowsARedirectAndStaysOffWithoutHost) {
  UpdateCall call;
  client.setUpdateCallback(&noteUpdate, &call);
  Reply moved;
  moved.status = 301;
  // The target is relative and on another path, so the update object can only have come through
  // the redirect.
  moved.headers["Location"] = "/mirror/nimbrel/checkUpdate?package=x";
  service.script("/nimbrel/checkUpdate", moved);
  service.script("/mirror/nimbrel/checkUpdate", json(R"({"code":0,"body":{"update":{"updateInfo":"u"}}})"));
  client.checkUpdate();
  ASSERT_TRUE(qtWaitFor([&] { return call.calls == 1; }));
  EXPECT_EQ(call.update.value("updateInfo").toString(), "u");

  // Empty settings name no host, which turns the check off; the pending count can be read at once
  // because there is nothing to wait for.
  client.setSettings(WebServiceSettings{});
  client.checkUpdate();
  EXPECT_EQ(client.pendingRequests(), 0);  // nothing was sent
}

TEST(WebRequestPolicyTest, LoopbackOnlyRefusesOtherHosts) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/a", true}, {"http://127.3.4.5/a", true},    {"http://[::1]:80/", true},
      {"http://localhost/", true},       {"http://LOCALHOST/", true},     {"http://192.0.2.1/", false},
      {"http://example.invalid/", false}, {"http://127.0.0.1.example.invalid/", false}, {"http://[::2]/", false},
  };
  MessageLog log;
  for (const Case& c : cases) EXPECT_EQ(webRequestAllowed(QUrl(c.url), "test"), c.allowed) << c.url;
  // A refusal must leave a trace in the log, so that a blocked request can be told from a network
  // failure.
  EXPECT_NE(log.finish().find("loopback only"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::test

#include "qt_app_manager_test.moc"
