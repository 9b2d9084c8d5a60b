#include "qt/web_request.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <memory>
#include <string>

#include "platform/net_policy.h"
#include "tests/support/qt/recording_proxy.h"
#include "tests/support/stand_in_web_service.h"
#include "tests/support/test_support.h"

namespace nimbrel::test {
namespace {

using Reply = StandInWebService::Reply;

// The location is passed on untouched, so it may be an absolute address, a path, or a "//host"
// form that takes its scheme from the request.
Reply movedTo(const std::string& location) {
  Reply reply;
  reply.status = 302;
  reply.body = "moved";
  reply.contentType = "text/plain";
  reply.headers["Location"] = location;
  return reply;
}

// Runs the event loop until reply has finished.
bool finished(QNetworkReply* reply) {
  // Network replies advance through this thread's event loop, so each check processes events
  // first; without that isFinished() would stay false.
  return waitFor([&] {
    QCoreApplication::processEvents();
    return reply->isFinished();
  });
}

class CheckedNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override { set_loopback_only(true); }

  std::string url(const std::string& path) const { return service.baseUrl() + path; }
  // A GET of path through the checked manager, run to its end.
  std::unique_ptr<QNetworkReply> fetch(const std::string& path) {
    // The manager leaves deleting a reply to the caller, hence the unique_ptr. Replies are locals
    // of a test, so they go before the network member.
    std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(QUrl(QString::fromStdString(url(path))))));
    EXPECT_TRUE(finished(reply.get())) << path;
    return reply;
  }

  StandInWebService service{"forum-req-key-16", "forum-rep-key-16"};
  CheckedNetworkAccessManager network{"test request"};
};

TEST(RedirectCheckTest, EveryHopPassesTheChecksOfTheFirstAddress) {
  set_loopback_only(true);
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  };
  // Another port, another loopback address and a step up to https are all fine. A step down from
  // https is refused even on loopback, and "localhost.example" shows that the host name is not
  // matched by its beginning.
  const Case cases[] = {
      {"http://127.0.0.1:81/a", "http://127.0.0.1:82/b", true},
      {"http://127.0.0.1:81/a", "https://localhost:83/b", true},
      {"https://127.0.0.1/a", "https://127.0.0.2/b", true},
      {"http://127.0.0.1/a", "http://[::1]:8080/b", true},
      {"https://127.0.0.1/a", "http://127.0.0.1/b", false},  // never down from https
      {"http://127.0.0.1/a", "http://192.0.2.7/b", false},
      {"http://127.0.0.1/a", "https://192.0.2.7/b", false},
      {"http://127.0.0.1/a", "http://offloop.example/b", false},
      {"http://127.0.0.1/a", "http://[2001:db8::7]/b", false},
      {"http://127.0.0.1/a", "http://localhost.example/b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redirectAllowed(QUrl(c.from), QUrl(c.to), "test request"), c.allowed) << c.from << " -> " << c.to;
  }
}

// A redirect, first or later in a chain, to an address off loopback ends the reply
// with a failure before anything is sent there: the proxy that every such request
// would go through never sees one.
TEST_F(CheckedNetworkTest, HopsOffLoopbackAreRefusedBeforeAnythingIsSent) {
  RecordingProxy proxy;
  ASSERT_TRUE(proxy.listening());
  service.script("/chain", movedTo("/chain-2"), -1);
  service.script("/chain-2", movedTo("http://192.0.2.7/chain-3"), -1);
  // Covers an address with a port, a host name, https, IPv6 and a target without a scheme.
  const char* const targets[] = {"http://192.0.2.7:8080/x", "http://offloop.example/x", "https://192.0.2.7/x",
                                 "http://[2001:db8::7]/x", "//192.0.2.8/x"};
  int scripted = 0;
  std::vector<std::string> paths;
  for (const char* target : targets) {
    // Should the check fail, the request goes to the proxy, not off the machine.
    ASSERT_TRUE(proxy.catches(QUrl(QString::fromStdString(url("/"))).resolved(QUrl(target)))) << target;
    const std::string path = "/moved-" + std::to_string(++scripted);
    service.script(path, movedTo(target), -1);
    paths.push_back(path);
  }
  ASSERT_TRUE(proxy.catches(QUrl("http://192.0.2.7/chain-3")));
  paths.push_back("/chain");
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    std::unique_ptr<QNetworkReply> reply = fetch(path);
    EXPECT_NE(reply->error(), QNetworkReply::NoError);
    // An error alone could also come from a failed connection; this tells a refused redirect from
    // other failures.
    EXPECT_TRUE(replyRedirectRefused(reply.get()));
    EXPECT_TRUE(proxy.targets().isEmpty()) << proxy.targets().join(", ").toStdString();
  }
  // The first hop of the chain stayed on loopback and was followed once, so the refusal came at
  // the second hop.
  EXPECT_EQ(service.requestsTo("/chain-2").size(), 1u);
}

// Redirects on loopback are followed, within the request's redirect limit.
TEST_F(CheckedNetworkTest, HopsOnLoopbackAreFollowedWithinTheLimit) {
  Reply found;
  found.body = "here";
  found.contentType = "text/plain";
  // The first hop uses a bare path and the second a full address, so both forms of Location are
  // followed.
  service.script("/start", movedTo("/next"), -1);
  service.script("/next", movedTo(url("/end")), -1);
  service.script("/end", found, -1);
  std::unique_ptr<QNetworkReply> reply = fetch("/start");
  EXPECT_EQ(reply->error(), QNetworkReply::NoError);
  EXPECT_EQ(reply->readAll(), "here");
  EXPECT_EQ(reply->url().path(), "/end");

  service.script("/loop", movedTo("/loop"), -1);
  QNetworkRequest request(QUrl(QString::fromStdString(url("/loop"))));
  request.setMaximumRedirectsAllowed(3);
  std::unique_ptr<QNetworkReply> looping(network.get(request));
  ASSERT_TRUE(finished(looping.get()));
  EXPECT_EQ(looping->error(), QNetworkReply::TooManyRedirectsError);
  EXPECT_FALSE(replyRedirectRefused(looping.get()));
  // The first request plus the three allowed redirects make four; the fourth redirect ends the
  // reply with an error that is not reported as a refusal. It also relies on the count of -1
  // keeping the scripted reply in place for repeated requests.
  EXPECT_EQ(service.requestsTo("/loop").size(), 4u);
}

}  // namespace
}  // namespace nimbrel::test
