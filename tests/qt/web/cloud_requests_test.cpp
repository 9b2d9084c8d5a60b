/*
 * Exercises the helpers behind cloud requests: building an address, telling which path a reply
 * belongs to, judging a reply's status and JSON, and turning a finished cloud file into a
 * download. Most helpers are called directly; the fixture's web, client and service objects serve
 * the tests that need settings, a real request or a download record. The client's settings decide
 * what cloudUrl and isCloudHostSet return, although neither takes the client as an argument.
 */
#include "qt/web/cloud_requests.h"

#include <QJsonArray>

#include "qt/web/cloud_download.h"
#include "tests/qt/web/cloud_fixture.h"
#include "tests/support/qt/message_log.h"

namespace nimbrel::test {
namespace {

using CloudRequestsTest = CloudFixture;

TEST_F(CloudRequestsTest, RepliesAreAcceptedOnlyWhenTheyReportSuccess) {
  struct Case {
    int status;
    QByteArray body;
    bool accepted;
    bool acceptedWithCodeRequired;
  };
  // Acceptance needs status 200 and a JSON object whose code, if present, is the number 0; the
  // text "0" and 0.5 are refused, not converted. A missing code passes unless the third argument
  // demands one. In the second row the bytes from the NUL on do not spoil the JSON before them.
  const Case cases[] = {
      {200, R"({"code":0,"body":[]})", true, true},
      {200, QByteArray(R"({"code":0})") + '\0' + "trailing", true, true},
      {200, R"({"body":[]})", true, false},
      {200, R"({"code":1})", false, false},
      {200, R"({"code":"0"})", false, false},
      {200, R"({"code":0.5})", false, false},
      {200, "[0]", false, false},
      {200, "not json", false, false},
      {200, "", false, false},
      {-1, "", false, false},
      {201, R"({"code":0})", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readCloudReply(c.status, c.body).accepted, c.accepted) << c.body.constData();
    EXPECT_EQ(readCloudReply(c.status, c.body, true).accepted, c.acceptedWithCodeRequired) << c.body.constData();
  }
  QJsonArray list;
  EXPECT_TRUE(readCloudList(200, R"({"code":0,"body":[1,2]})", &list));
  EXPECT_EQ(list.size(), 2);
  // A refused reply leaves the list alone: neither an object body nor a missing one clears the two
  // entries read above.
  EXPECT_FALSE(readCloudList(200, R"({"code":0,"body":{}})", &list));
  EXPECT_FALSE(readCloudList(200, R"({"code":0})", &list));
  EXPECT_EQ(list.size(), 2);
}

TEST_F(CloudRequestsTest, UrlsEncodeTheirValuesAndMatchTheirOwnPath) {
  // Names and values alternate in the list. The last value holds characters that would end or
  // split a query, so & = # / become %26 %3D %23 %2F, and the Chinese character becomes its three
  // UTF-8 bytes.
  const QString url = cloudUrl("/pcs/subtasks", {"from", "pc", "hash", "a&b=c#d e/云"});
  EXPECT_EQ(url, QString::fromStdString(web.baseUrl()) + "/pcs/subtasks?from=pc&hash=a%26b%3Dc%23d%20e%2F%E4%BA%91");
  EXPECT_TRUE(isCloudReplyTo(url, "/pcs/subtasks"));
  EXPECT_TRUE(isCloudReplyTo("http://127.0.0.1:1/pcs/delete?from=pc&taskid=x&id=", "/pcs/delete"));
  // The path must match whole and in its place: a longer path with the same start does not count,
  // nor does the same text inside a query.
  EXPECT_FALSE(isCloudReplyTo("http://127.0.0.1:1/pcs/deletes?taskids=%5B%5D", "/pcs/delete"));
  EXPECT_FALSE(isCloudReplyTo("http://127.0.0.1:1/pcs/tasks?x=/pcs/delete", "/pcs/delete"));
  // Without a cloud host the feature is off: the path and query alone, which the
  // client refuses (no host) and answers under that address.
  EXPECT_TRUE(isCloudHostSet());
  WebServiceSettings none;
  client->setSettings(none);
  EXPECT_FALSE(isCloudHostSet());
  EXPECT_EQ(cloudUrl("/pcs/tasks", {"uid", "1"}), "/pcs/tasks?uid=1");
  EXPECT_TRUE(isCloudReplyTo(cloudUrl("/pcs/tasks", {"uid", "1"}), "/pcs/tasks"));
}

TEST_F(CloudRequestsTest, AFailedRequestNeverLogsItsQuery) {
  MessageLog log;
  QObject receiver;
  bool answered = false;
  QObject::connect(client.get(), &QTAppManager::sig_networkRequestFinish, &receiver, [&] { answered = true; });
  // The observers' signal is enough here; the reply goes to a slot of the window-less client.
  client->request(cloudUrl("/pcs/missing", {"uid", "77", "token", kToken}), client.get(),
                  SLOT(slot_networkRequestFinish(const QString&, const int, const QByteArray&)));
  ASSERT_TRUE(qtWaitFor([&] { return answered && waitAnswered(); }));
  log.finish();
  EXPECT_FALSE(log.contains(kToken));
  bool failedLine = false;
  for (const QString& line : MessageLog::lines()) failedLine = failedLine || line.contains("/pcs/missing");
  EXPECT_TRUE(failedLine) << "the failure names the path";
}

TEST_F(CloudRequestsTest, CloudFileNamesStayInTheirFolder) {
  const std::string url = "http://127.0.0.1:1/cloudfile/h/1";
  // Slash, backslash and newline each turn into an underscore, which leaves a single path
  // component. For an empty name or "..", the last segment of the address, here 1, is used.
  EXPECT_EQ(cloudLocalFileName("movie.mkv", url), "movie.mkv");
  EXPECT_EQ(cloudLocalFileName("../../.bashrc", url), ".._.._.bashrc");
  EXPECT_EQ(cloudLocalFileName("a\\b/c\nd", url), "a_b_c_d");
  EXPECT_EQ(cloudLocalFileName("..", url), "1");
  EXPECT_EQ(cloudLocalFileName("", url), "1");
  EXPECT_EQ(cloudLocalFileName(QStringLiteral("照片.jpg"), url), "照片.jpg");
}

TEST_F(CloudRequestsTest, OnlyReadyFilesAtWebAddressesAreHandedOn) {
  auto file = [](int status, const char* url) {
    CloudSubtask subtask;
    subtask.status = status;
    subtask.down_url = url;
    subtask.fname = "f.bin";
    subtask.headers.insert("Cookie", "c=1");
    return subtask;
  };
  // A hand-over needs status 200 and an http or https address with a host, so a finished file at a
  // file: address is refused like an unfinished one.
  EXPECT_EQ(downloadCloudFile(service.get(), file(0, "http://127.0.0.1:1/a")), CloudHandOver::notReady);
  EXPECT_EQ(downloadCloudFile(service.get(), file(1, "http://127.0.0.1:1/a")), CloudHandOver::notReady);
  EXPECT_EQ(downloadCloudFile(service.get(), file(5, "http://127.0.0.1:1/a")), CloudHandOver::notReady);
  EXPECT_EQ(downloadCloudFile(service.get(), file(200, "")), CloudHandOver::notReady);
  EXPECT_EQ(downloadCloudFile(service.get(), file(200, "file:///etc/passwd")), CloudHandOver::notReady);
  EXPECT_EQ(downloadCloudFile(service.get(), file(200, "http:///nohost")), CloudHandOver::notReady);
  EXPECT_FALSE(service->hasDownload("http://127.0.0.1:1/a"));
  EXPECT_EQ(downloadCloudFile(service.get(), file(200, "https://127.0.0.1:1/a")), CloudHandOver::added);
  DownloadModel* record = service->findDownload("https://127.0.0.1:1/a");
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->isAria2);
  // The subtask's headers must reach the record, because the download is made from the record and
  // not from the subtask.
  EXPECT_EQ(record->headers, (std::map<std::string, std::string>{{"Cookie", "c=1"}}));
}

}  // namespace
}  // namespace nimbrel::test
