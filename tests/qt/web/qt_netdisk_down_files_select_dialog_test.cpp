/*
 * Exercises the dialog that lists the files of a share and sends the ticked ones to
 * /pcs/selectFiles. Each test builds the dialog from a JSON object, ticks rows with real mouse
 * clicks, presses the button and then checks the recorded request and the pop-up that reports the
 * outcome. The parent window records events, which lets tests show that the dialog asks it for
 * nothing. Requests add up over a test, so helpers compare counts from before and after a press.
 */
#include "qt/web/qt_netdisk_down_files_select_dialog.h"

#include <QJsonDocument>
#include <QtTest/QTest>

#include "platform/net_policy.h"
#include "tests/qt/web/cloud_fixture.h"

namespace nimbrel::test {
namespace {

using Reply = StandInWebService::Reply;

// Text that is not a JSON object gives an empty object without any error, so a typo in a test's
// JSON would look like a share without files.
QJsonObject body(const char* json) { return QJsonDocument::fromJson(json).object(); }

class FilesSelectDialogTest : public CloudFixture {
 protected:
  // The caller owns the dialog although window is its parent, so it must be destroyed before the
  // fixture; a local variable in the test body sees to that.
  std::unique_ptr<QTNetdiskDownFilesSelectDialog> open(const QJsonObject& object) {
    auto dialog = std::make_unique<QTNetdiskDownFilesSelectDialog>(object, &window);
    dialog->show();
    return dialog;
  }
  // A click toggles the box, so a second call for the same row would untick it.
  void tick(QTNetdiskDownFilesSelectDialog* dialog, int row) {
    QTest::mouseClick(dialog->row(row)->form()->checkBox, Qt::LeftButton);
  }
  bool press(QTNetdiskDownFilesSelectDialog* dialog) {
    const size_t before = requestsTo("/pcs/selectFiles").size();
    QTest::mouseClick(dialog->form()->btnAddDown, Qt::LeftButton);
    return qtWaitFor([&] { return requestsTo("/pcs/selectFiles").size() > before; }) && waitAnswered();
  }

  EventRecorder window;
};

TEST_F(FilesSelectDialogTest, RowsShowTheFilesAndTheTickedIdsGoOutExactly) {
  // The rows cover a string id, a numeric id, an id containing a quote, and an entry that is not
  // an object. The last one still gets a row, with an empty name and size 0.
  auto dialog = open(body(R"({"code":-98,"link":"https://share.example/s/f?a=1&b=2",
      "files":[{"fs_id":"901","server_filename":"one.mkv","size":1536},
               {"fs_id":902,"server_filename":"two.srt","size":10},
               {"fs_id":"9\"03","server_filename":"three 三.mp4","size":5000000000},
               "not an object"]})"));
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("选择云下载文件"));
  EXPECT_EQ(dialog->size(), QSize(404, 300));
  ASSERT_EQ(dialog->form()->listWidget->count(), 4);
  EXPECT_EQ(dialog->row(0)->form()->labelName->text(), "one.mkv");
  // Sizes are divided by 1024 and shown to one decimal: 1536 / 1024 is 1.5, and 5000000000 /
  // 1024^3 is about 4.66, shown as 4.7 GB.
  EXPECT_EQ(dialog->row(0)->form()->labelInfo->text(), "1.5 K");
  EXPECT_EQ(dialog->row(2)->form()->labelName->text(), QStringLiteral("three 三.mp4"));
  EXPECT_EQ(dialog->row(2)->form()->labelInfo->text(), "4.7 GB");
  EXPECT_EQ(dialog->row(3)->form()->labelName->text(), "");
  EXPECT_EQ(dialog->row(3)->form()->labelInfo->text(), "0 B");
  EXPECT_FALSE(dialog->row(0)->isChecked());
  EXPECT_FALSE(dialog->row(0)->form()->labelImg->pixmap(Qt::ReturnByValue).isNull());

  // Nothing ticked: nothing sent.
  QTest::mouseClick(dialog->form()->btnAddDown, Qt::LeftButton);
  // Checked directly after the click, so a request that had been started would still be pending.
  EXPECT_EQ(client->pendingRequests(), 0);
  // A click on a row outside its tick box ticks nothing.
  QTest::mouseClick(dialog->row(1)->form()->labelName, Qt::LeftButton);
  EXPECT_FALSE(dialog->row(1)->isChecked());
  EXPECT_TRUE(dialog->form()->listWidget->selectedItems().isEmpty());

  tick(dialog.get(), 0);
  tick(dialog.get(), 1);
  tick(dialog.get(), 2);
  ASSERT_TRUE(press(dialog.get()));
  const auto request = requestsTo("/pcs/selectFiles").back();
  // Ids go out in row order as a JSON array of strings. The numeric 902 is not read as a string
  // and leaves "" in its place, and the quote in 9"03 is escaped.
  EXPECT_EQ(request.params.at("files"), R"(["901","","9\"03"])");
  EXPECT_EQ(request.params.at("link"), "https://share.example/s/f?a=1&b=2");
  EXPECT_EQ(request.params.at("uid"), "77");
  EXPECT_EQ(request.params.count("from"), 0u);
  // The encoded parameter is 48 characters long, so finding it at size - 48 means it ends the
  // target. This pins the exact percent-encoding, which the decoded params above cannot show.
  EXPECT_EQ(request.target.find("files=%5B%22901%22%2C%22%22%2C%229%5C%2203%22%5D"), request.target.size() - 48)
      << request.target;
  // The service knows no such link: failure, and the dialog stays as it was.
  EXPECT_TRUE(waitPopUp(dialog.get(), QStringLiteral("添加云下载失败")));
  EXPECT_TRUE(dialog->isVisible());
  // The ticks survive a failure, so the user can press again without choosing anew.
  EXPECT_TRUE(dialog->row(2)->isChecked());
  EXPECT_TRUE(window.events.empty());
}

TEST_F(FilesSelectDialogTest, TheCloudMakesATaskOfTheChosenFiles) {
  web.cloud().addShareLink("https://share.example/s/trip", "t1p5",
                           {cloudFile("1", "day1.jpg", 100), cloudFile("2", "day2.jpg", 200), cloudFile("3", "day3.jpg", 300)},
                           true);
  auto dialog = open(body(R"({"code":-98,"link":"https://share.example/s/trip","files":[
      {"fs_id":"1","server_filename":"day1.jpg","size":100},{"fs_id":"2","server_filename":"day2.jpg","size":200},
      {"fs_id":"3","server_filename":"day3.jpg","size":300}]})"));
  tick(dialog.get(), 0);
  tick(dialog.get(), 2);
  ASSERT_TRUE(press(dialog.get()));
  EXPECT_TRUE(waitPopUp(dialog.get(), QStringLiteral("添加云下载成功，可以去云下载页面关注下载情况。")));
  const auto tasks = web.cloud().tasks();
  ASSERT_EQ(tasks.size(), 1u);
  // Rows 0 and 2 were ticked, so the task holds day1 and day3 and leaves out day2. The size is
  // asserted first because the lines below index into the list.
  ASSERT_EQ(tasks[0].files.size(), 2u);
  EXPECT_EQ(tasks[0].files[0].second.name, "day1.jpg");
  EXPECT_EQ(tasks[0].files[1].second.name, "day3.jpg");
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(window.events.empty()) << "the list is not reloaded by this dialog";
}

TEST_F(FilesSelectDialogTest, EmptyListsAndFailedRepliesAreHandled) {
  // No "files" at all, an object where an array belongs, and an empty array all give an empty
  // list, and the button then sends nothing.
  for (const char* json : {R"({"code":-98})", R"({"files":{"fs_id":"1"}})", R"({"files":[]})"}) {
    auto dialog = open(body(json));
    EXPECT_EQ(dialog->form()->listWidget->count(), 0) << json;
    QTest::mouseClick(dialog->form()->btnAddDown, Qt::LeftButton);
    EXPECT_EQ(client->pendingRequests(), 0);
  }
  Reply notJson;
  notJson.body = "OK";
  notJson.contentType = "text/plain";
  Reply refused;
  refused.body = R"({"code":5})";
  Reply missing;
  missing.status = 404;
  auto dialog = open(body(R"({"files":[{"fs_id":"7","server_filename":"a","size":1}]})"));
  tick(dialog.get(), 0);
  // One tick serves all three rounds, because a failed reply leaves the dialog unchanged.
  for (const Reply& reply : {notJson, refused, missing}) {
    web.script("/pcs/selectFiles", reply);
    ASSERT_TRUE(press(dialog.get()));
    EXPECT_TRUE(waitPopUp(dialog.get(), QStringLiteral("添加云下载失败"))) << reply.body;
    EXPECT_FALSE(popUpTexts(dialog.get()).contains(QStringLiteral("添加云下载成功，可以去云下载页面关注下载情况。")));
    // Each round expects the same text, so old pop-ups are removed; otherwise the next wait could
    // be met by the previous one.
    qDeleteAll(dialog->findChildren<PopUp*>());
  }
  // The object had no "link", and the parameter is still sent, as an empty string.
  EXPECT_EQ(requestsTo("/pcs/selectFiles").back().params.at("link"), "");

  // A request the host redirects to a missing page, and one the loopback-only switch
  // refuses (a cloud host elsewhere), are failures the user hears of too.
  Reply moved;
  moved.status = 302;
  moved.headers["Location"] = "/gone";
  web.script("/pcs/selectFiles", moved);
  ASSERT_TRUE(press(dialog.get()));
  EXPECT_TRUE(waitPopUp(dialog.get(), QStringLiteral("添加云下载失败")));
  qDeleteAll(dialog->findChildren<PopUp*>());
  WebServiceSettings elsewhere = client->settings();
  elsewhere.cloudBaseUrl = "http://192.0.2.1:9";
  set_loopback_only(true);  // refused, never contacted
  client->setSettings(elsewhere);
  QTest::mouseClick(dialog->form()->btnAddDown, Qt::LeftButton);
  EXPECT_TRUE(waitPopUp(dialog.get(), QStringLiteral("添加云下载失败")));
}

}  // namespace
}  // namespace nimbrel::test
