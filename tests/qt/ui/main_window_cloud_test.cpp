// The cloud page of the main window, its rows and the cloud task detail panel,
// against the stand-in web service's cloud host.
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMouseEvent>
#include <functional>
#include <type_traits>
#include <QtTest/QTest>
#include <sys/stat.h>

#include "platform/net_policy.h"
#include "qt/ui/download_item_view.h"
#include "qt/ui/main_window.h"
#include "qt/ui/main_window_form.h"
#include "qt/ui/service_row_backend.h"
#include "qt/web/qt_add_netdisk_down_dialog.h"
#include "qt/web/qt_netdisk_down_detail_item_view.h"
#include "qt/web/qt_netdisk_down_files_select_dialog.h"
#include "qt/web/qt_netdisk_download_item_view.h"
#include "qt/web/qt_netdisk_download_sub_detail_view.h"
#include "tests/qt/web/cloud_fixture.h"
#include "tests/support/qt/message_log.h"

namespace nimbrel::test {
namespace {

using Reply = StandInWebService::Reply;
using File = StandInCloudHost::File;

// A press of the left button on widget, shown or not.
void press(QWidget* widget, Qt::MouseButton button = Qt::LeftButton) {
  // sendEvent delivers at once, so the widget's handler has run when press returns. If the handler
  // opens a modal box, press returns after that box is closed, which is why answers to boxes are
  // arranged beforehand.
  QMouseEvent event(QEvent::MouseButtonPress, QPointF(2, 2), button, button, Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &event);
}

class MainWindowCloudTest : public CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    backend = std::make_unique<ServiceRowBackend>(service.get());
    DownloadItemView::setBackend(backend.get());
    window = std::make_unique<MainWindow>(service.get());
    window->setTrayAvailableForTesting(0);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  void TearDown() override {
    // The reverse of SetUp: the window and its rows go first, then the shared backend pointer,
    // then the service that both were given.
    window.reset();
    DownloadItemView::setBackend(nullptr);
    CloudFixture::TearDown();
  }
  Ui_MainWindow& ui() { return *window->form(); }
  QListWidget* list() { return ui().listWidget; }
  QTNetdiskDownloadItemVIew* row(int i) {
    // The result is null when the item has no widget or one of another type, so tests wait for the
    // expected row count before they use a row.
    return qobject_cast<QTNetdiskDownloadItemVIew*>(list()->itemWidget(list()->item(i)));
  }
  // Opens the cloud page and waits for its list.
  bool openCloudPage(int rows) {
    // Row 3 of the left list is the cloud page, and selecting it is what sends the request for the
    // task list.
    ui().listWidgetLeft->setCurrentRow(3);
    return waitRows(rows);
  }
  bool waitRows(int rows) {
    // The count by itself could be right by chance while a reply is still on its way, so both
    // conditions have to hold in the same look.
    return qtWaitFor([&] { return list()->count() == rows && waitAnswered(); });
  }
  size_t taskRequests() { return requestsTo("/pcs/tasks").size(); }
  // A folder task of four files and three single-file tasks in the cloud.
  void addFourTasks() {
    // The last argument of cloudFile sets the file's state, as the labels checked below show: 0 is
    // queued, 1 is being fetched, 3 has failed, and a file without it is complete. The tasks
    // appear as rows in the order they are added here.
    folderHash = web.cloud().addTask("photos", {cloudFile("1", "a.jpg", 1024), cloudFile("2", "b.jpg", 2048),
                                                cloudFile("3", "c.jpg", 10, 1), cloudFile("4", "d.jpg", 20, 0)},
                                     true);
    readyHash = web.cloud().addTask("movie.mkv", {cloudFile("5", "movie.mkv", 3000)}, false);
    fetchingHash = web.cloud().addTask("show.mkv", {cloudFile("6", "show.mkv", 4000, 1)}, false);
    failedHash = web.cloud().addTask("gone.iso", {cloudFile("7", "gone.iso", 50, 3)}, false);
  }
  // The id is the file's place within its task, counted from 1, and not the first argument of
  // cloudFile: movie.mkv was added as "5" but has id 1.
  std::string fileUrl(const std::string& hash, int id) { return web.baseUrl() + "/cloudfile/" + hash + "/" + std::to_string(id); }

  std::unique_ptr<ServiceRowBackend> backend;
  std::unique_ptr<MainWindow> window;
  std::string folderHash, readyHash, fetchingHash, failedHash;
};

// Takes the page from four rows to one and then to none, checking the label texts for each kind of
// task and that a row kept across a reload is fully rewritten.
TEST_F(MainWindowCloudTest, ThePageFollowsTheCloudListAndReusesRows) {
  addFourTasks();
  ASSERT_TRUE(openCloudPage(4));
  const auto request = requestsTo("/pcs/tasks").back();
  EXPECT_EQ(request.params.at("uid"), "77");
  EXPECT_EQ(request.params.at("token"), kToken);
  EXPECT_EQ(request.params.at("from"), "pc");
  EXPECT_FALSE(ui().imgEmpty->isVisibleTo(window.get()));

  EXPECT_EQ(row(0)->form()->labelName->text(), "photos");
  // The folder's sizes are sums over its files. The total is 1024 + 2048 + 10 + 20 = 3102 bytes
  // and the fetched part 1024 + 2048 + 5 + 0 = 3077, and both round to 3.0 K.
  EXPECT_TRUE(row(0)->form()->labelDownFileSize->text().startsWith(QStringLiteral("共4文件  3.0 K/3.0 K")))
      << row(0)->form()->labelDownFileSize->text().toStdString();
  // A folder has no single file to hand on, so its row offers the file list instead of a download.
  EXPECT_FALSE(row(0)->form()->labelMenuStartOrStop->isVisibleTo(row(0)));
  EXPECT_TRUE(row(0)->form()->labelMenuDetail->isVisibleTo(row(0)->form()->horizontalWidgetMenu));
  // 3000 / 1024 is 2.93, shown as 2.9 K. The time left before the file expires changes as the test
  // runs, so the start and the end of the text are checked and the middle is left open.
  EXPECT_TRUE(row(1)->form()->labelDownFileSize->text().startsWith(QStringLiteral("云下载完成  2.9 K  ")));
  EXPECT_TRUE(row(1)->form()->labelDownFileSize->text().endsWith(QStringLiteral("后失效")));
  // A file being fetched is reported half done: 2000 of 4000 bytes, which is 1.95 K and 3.91 K
  // before rounding.
  EXPECT_EQ(row(2)->form()->labelDownFileSize->text(), QStringLiteral("云下载中  2.0 K/3.9 K  100.0 K"));
  EXPECT_EQ(row(3)->form()->labelDownFileSize->text(), QStringLiteral("云下载失败  0 B/50 B"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(row(i)->form()->labelLocalDown->text(), "") << i;

  QTNetdiskDownloadItemVIew* first = row(0);
  // The service forgets three tasks; a refresh event reloads the page.
  for (const std::string& hash : {folderHash, readyHash, fetchingHash}) ASSERT_TRUE(web.cloud().removeTask(hash));
  postMyEvent(window.get(), RefreshCloudTasks);
  ASSERT_TRUE(waitRows(1));
  EXPECT_EQ(row(0), first) << "rows are reused by position";
  EXPECT_EQ(row(0)->form()->labelName->text(), "gone.iso");
  // This widget showed a folder before and shows a single file now, so the reload has to swap its
  // menu entries as well as its texts.
  EXPECT_TRUE(row(0)->form()->labelMenuStartOrStop->isVisibleTo(row(0)->form()->horizontalWidgetMenu));
  EXPECT_FALSE(row(0)->form()->labelMenuDetail->isVisibleTo(row(0)->form()->horizontalWidgetMenu));

  ASSERT_TRUE(web.cloud().removeTask(failedHash));
  postMyEvent(window.get(), RefreshCloudTasks);
  ASSERT_TRUE(waitRows(0));
  EXPECT_TRUE(ui().imgEmpty->isVisibleTo(window.get()));
}

// Tries a body that is not JSON, JSON without a list, a non-zero code with an empty list, and an
// HTTP error. The third is the subtle one: a reader that looked at the list before the code would
// clear the page.
TEST_F(MainWindowCloudTest, AFailedReloadKeepsTheRows) {
  addFourTasks();
  ASSERT_TRUE(openCloudPage(4));
  Reply notJson;
  notJson.body = "<html>maintenance</html>";
  notJson.contentType = "text/html";
  Reply noBody;
  noBody.body = R"({"code":0})";
  Reply refused;
  refused.body = R"({"code":1,"body":[]})";
  Reply broken;
  broken.status = 502;
  for (const Reply& reply : {notJson, noBody, refused, broken}) {
    web.script("/pcs/tasks", reply);
    // The row count is 4 before and after, so it cannot show that the reload took place. A grown
    // request count with nothing left unanswered does.
    const size_t before = taskRequests();
    postMyEvent(window.get(), RefreshCloudTasks);
    ASSERT_TRUE(qtWaitFor([&] { return taskRequests() > before && waitAnswered(); }));
    EXPECT_EQ(list()->count(), 4) << reply.body;
  }
  // A signed-out user asks with uid 0 and no token; the service refuses.
  user->logout();
  const size_t before = taskRequests();
  postMyEvent(window.get(), RefreshCloudTasks);
  ASSERT_TRUE(qtWaitFor([&] { return taskRequests() > before && waitAnswered(); }));
  EXPECT_EQ(requestsTo("/pcs/tasks").back().params.at("uid"), "0");
  EXPECT_EQ(requestsTo("/pcs/tasks").back().params.at("token"), "");
  EXPECT_EQ(list()->count(), 4);
}

TEST_F(MainWindowCloudTest, AReplyAfterLeavingThePageIsDropped) {
  addFourTasks();
  Reply slow;
  // The delay leaves time to switch pages before the reply comes. Its body is a valid list of one
  // task, so accepting it late would add a visible row.
  slow.delayMs = 300;
  slow.body = R"({"code":0,"body":[{"name":"late","hash":"x"}]})";
  web.script("/pcs/tasks", slow);
  ui().listWidgetLeft->setCurrentRow(3);
  EXPECT_EQ(list()->count(), 0);
  // No answer has come yet, so the page is not known to be empty and the picture for an empty page
  // stays hidden.
  EXPECT_FALSE(ui().imgEmpty->isVisibleTo(window.get()));
  ui().listWidgetLeft->setCurrentRow(1);
  ASSERT_TRUE(waitAnswered());
  // One request did go out, so the empty list is not just that of a page that failed to ask.
  EXPECT_EQ(requestsTo("/pcs/tasks").size(), 1u);
  EXPECT_EQ(list()->count(), 0);
  // From the settings page a refresh event switches to the cloud page.
  ui().listWidgetLeft->setCurrentRow(4);
  postMyEvent(window.get(), RefreshCloudTasks);
  ASSERT_TRUE(qtWaitFor([&] { return window->currentCategory() == 3; }));
  // The scripted reply has been used up, so this list comes from the host's own four tasks.
  ASSERT_TRUE(waitRows(4));
}

TEST_F(MainWindowCloudTest, BulkDeleteSendsOnePercentEncodedJsonListAndReloadsAtTheNextTick) {
  addFourTasks();
  ASSERT_TRUE(openCloudPage(4));
  // Three of the four are selected, so the task left over shows that the delete kept to the
  // selection.
  for (int i = 0; i < 3; ++i) list()->item(i)->setSelected(true);
  EXPECT_TRUE(ui().btnDeleteAll->isEnabled());
  QString title;
  QString text;
  // Cancel sends nothing.
  answerNextMessageBox(QMessageBox::Cancel, &title, &text);
  // The box is modal and runs inside this click, so its answer was arranged first, and title and
  // text are filled in by the time the click returns.
  QTest::mouseClick(ui().btnDeleteAll, Qt::LeftButton);
  EXPECT_EQ(title, QStringLiteral("删除云下载提示"));
  // The captured text also holds the button labels and the default button, so this pins Cancel as
  // the default for a delete.
  EXPECT_TRUE(text.startsWith(QStringLiteral("是否删除选中的云下载任务?|删除|取消|cancel-default")));
  EXPECT_TRUE(requestsTo("/pcs/deletes").empty());

  MessageLog log;
  answerNextMessageBox(QMessageBox::Ok, &title, &text);
  QTest::mouseClick(ui().btnDeleteAll, Qt::LeftButton);
  // Waiting for the pending mark, not for new rows, catches the state between the delete and the
  // reload that follows it.
  ASSERT_TRUE(qtWaitFor([&] { return window->isCloudRefreshPending(); }));
  log.finish();
  const auto deletes = requestsTo("/pcs/deletes");
  ASSERT_EQ(deletes.size(), 1u);
  const std::string ids = "[\"" + folderHash + "\",\"" + readyHash + "\",\"" + fetchingHash + "\"]";
  std::string encoded;
  // Builds the expected query by hand: letters, digits and - . _ ~ stay as they are, and other
  // bytes become a percent sign and two capital hex digits, so the list starts with %5B%22. The
  // unsigned type keeps isalnum defined and the hex at two digits for bytes above 127.
  for (unsigned char c : ids) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += hex;
    }
  }
  // The raw target is compared because the decoded parameter below would look the same under a
  // different encoding. It also shows that the three ids travel in one request.
  EXPECT_EQ(deletes[0].target, "/pcs/deletes?from=pc&uid=77&taskids=" + encoded);
  EXPECT_EQ(deletes[0].params.at("taskids"), ids);
  EXPECT_FALSE(log.contains(kToken));
  // The next tick of the list timer reloads the list.
  ASSERT_TRUE(waitRows(1));
  EXPECT_FALSE(window->isCloudRefreshPending());
  // gone.iso was the one task not selected.
  EXPECT_EQ(row(0)->cloudTask()->hash.toStdString(), failedHash);
}

TEST_F(MainWindowCloudTest, ARowDownloadsOnlyAReadyFileWithItsHeaders) {
  addFourTasks();
  ASSERT_TRUE(openCloudPage(4));
  MessageLog log;
  // Still fetched by the cloud: not handed on.
  press(row(2)->form()->labelMenuStartOrStop);
  // No wait is needed: the press has run the row's handler, so a download handed on would already
  // be in the service.
  EXPECT_FALSE(service->hasDownload(fileUrl(fetchingHash, 1)));
  EXPECT_EQ(row(2)->form()->labelLocalDown->text(), "");
  EXPECT_TRUE(waitPopUp(window.get(), QStringLiteral("云端尚未下载完成，暂不能下载到本地")));

  // A right press starts the download just as the left press further down does.
  press(row(1)->form()->labelMenuStartOrStop, Qt::RightButton);
  const std::string url = fileUrl(readyHash, 1);
  ASSERT_TRUE(service->hasDownload(url));
  DownloadModel* record = service->findDownload(url);
  EXPECT_TRUE(record->isAria2);
  EXPECT_EQ(record->name, "movie.mkv");
  EXPECT_EQ(record->headers, StandInCloudHost::downloadHeaders());
  EXPECT_EQ(row(1)->form()->labelLocalDown->text(), QStringLiteral("本地已下载"));
  postMyEvent(window.get(), RefreshCloudTasks);
  // Posting only queues the event, and the request goes out once the loop runs, so this count is
  // still the one from before the reload.
  const size_t before = taskRequests();
  ASSERT_TRUE(qtWaitFor([&] { return taskRequests() > before && waitAnswered(); }));
  // The reload rewrites the row, so the mark has to be worked out again from the service's
  // downloads.
  EXPECT_EQ(row(1)->form()->labelLocalDown->text(), QStringLiteral("本地已下载"));

  // The credentials live in the owner-only database and nowhere else.
  service->waitForDatabase();
  log.finish();
  const std::string secret = StandInCloudHost::downloadHeaders().at("X-Cloud-Sign");
  EXPECT_FALSE(log.contains(QString::fromStdString(secret)));
  // Starting from false makes a missing database file fail the test, where the loop alone would
  // pass without having found it.
  bool inDatabase = false;
  for (const QFileInfo& file : QDir(QString::fromStdString(dataDir())).entryInfoList(QDir::Files)) {
    // The file is searched as raw bytes, so the secret is found wherever it lies in it, whatever
    // the file's format.
    const bool holds = readFile(file.absoluteFilePath().toStdString()).find(secret) != std::string::npos;
    if (file.fileName() == "nimbrel_download_pc.db") {
      inDatabase = holds;
      struct stat info {};
      ASSERT_EQ(stat(file.absoluteFilePath().toUtf8().constData(), &info), 0);
      // The mask keeps the nine permission bits; 0600 lets the owner read and write and gives
      // group and others nothing.
      EXPECT_EQ(info.st_mode & 0777, 0600u);
    } else {
      EXPECT_FALSE(holds) << file.fileName().toStdString();
    }
  }
  EXPECT_TRUE(inDatabase);

  // A recycled local download comes back when the file is downloaded again.
  service->recycleDownload(url);
  postMyEvent(window.get(), RefreshCloudTasks);
  // The recycled record no longer counts as a local download, so the reloaded row loses its mark.
  ASSERT_TRUE(qtWaitFor([&] { return row(1)->form()->labelLocalDown->text().isEmpty(); }));
  press(row(1)->form()->labelMenuStartOrStop);
  EXPECT_TRUE(service->hasDownload(url));
  EXPECT_EQ(row(1)->form()->labelLocalDown->text(), QStringLiteral("本地已下载"));
}

TEST_F(MainWindowCloudTest, ARowDeletesItsTaskAndTellsTheOutcome) {
  addFourTasks();
  ASSERT_TRUE(openCloudPage(4));
  QString title;
  QString text;
  answerNextMessageBox(QMessageBox::Cancel, &title, &text);
  press(row(1)->form()->labelMenuDelete);
  EXPECT_EQ(title, QStringLiteral("删除云下载提示"));
  EXPECT_TRUE(text.startsWith(QStringLiteral("是否删除该云下载任务?|删除|取消|cancel-default")));
  EXPECT_TRUE(requestsTo("/pcs/delete").empty());

  answerNextMessageBox(QMessageBox::Ok, &title, &text);
  press(row(1)->form()->labelMenuDelete);
  ASSERT_TRUE(waitPopUp(window.get(), QStringLiteral("删除成功")));
  // For a whole task the id is sent empty; a file row of the detail panel fills it in, as in id=2.
  EXPECT_EQ(requestsTo("/pcs/delete").back().target, "/pcs/delete?from=pc&uid=77&taskid=" + readyHash + "&id=");
  ASSERT_TRUE(waitRows(3));

  // Refusals and failures are no success.
  Reply notJson;
  notJson.body = "deleted!";
  notJson.contentType = "text/plain";
  Reply noCode;
  noCode.body = R"({"body":{}})";
  Reply refused;
  refused.body = R"({"code":2})";
  Reply failed;
  failed.status = 503;
  for (const Reply& reply : {notJson, noCode, refused, failed}) {
    // Pop-ups from the round before are removed first: an old failure would satisfy the wait at
    // once, and the earlier success would fail the check after it.
    qDeleteAll(window->findChildren<PopUp*>());
    web.script("/pcs/delete", reply);
    answerNextMessageBox(QMessageBox::Ok, &title, &text);
    press(row(0)->form()->labelMenuDelete);
    ASSERT_TRUE(waitPopUp(window.get(), QStringLiteral("删除失败"))) << reply.body;
    EXPECT_FALSE(popUpTexts(window.get()).contains(QStringLiteral("删除成功"))) << reply.body;
  }
  ASSERT_TRUE(waitAnswered());
  // The three rows are those left by the one delete that succeeded.
  EXPECT_EQ(list()->count(), 3);
}

// While a delete confirmation is open, does what happens during it, then confirms.
void confirmAfter(const std::function<void()>& meanwhile) {
  // The press that opens the box is held up inside the box's own event loop, so this work has to
  // come from a timer started before the press. It looks every 5 ms until a message box is the
  // active modal widget.
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [poll, meanwhile] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    // Stopped before meanwhile runs, because meanwhile processes events itself and another tick
    // would enter this handler a second time.
    poll->stop();
    // Deleting the timer outright would destroy this lambda and its captures while they are in
    // use, so the deletion is left to the event loop.
    poll->deleteLater();
    // The reload done by meanwhile may take the box away, so the pointer is checked again before
    // the click.
    QPointer<QMessageBox> guard(box);
    meanwhile();
    if (guard) guard->button(QMessageBox::Ok)->click();
  });
  poll->start(5);
}

// The list is reloaded while a row's delete confirmation is open and the row goes:
// the confirmed delete still goes out for the task that was asked about.
TEST_F(MainWindowCloudTest, ADeleteConfirmedAfterItsRowWentIsSent) {
  addFourTasks();
  ASSERT_TRUE(openCloudPage(4));
  // Copied now, since the row that holds the hash is gone by the time the request is checked.
  const std::string asked = row(3)->cloudTask()->hash.toStdString();
  QPointer<QTNetdiskDownloadItemVIew> askedRow(row(3));
  confirmAfter([&] {
    // With two tasks removed, four rows become two and the widget at position 3 is dropped. The
    // task asked about still exists, now shown at position 1. A failed ASSERT here leaves just
    // this lambda, and the box is still confirmed.
    for (const std::string& hash : {folderHash, readyHash}) ASSERT_TRUE(web.cloud().removeTask(hash));
    postMyEvent(window.get(), RefreshCloudTasks);
    ASSERT_TRUE(waitRows(2));
    // The count can change before the widget is freed, so its destruction is waited for
    // separately. The confirmation must come after it for the test to mean anything.
    ASSERT_TRUE(qtWaitFor([&] { return askedRow.isNull(); }));
  });
  press(row(3)->form()->labelMenuDelete);
  ASSERT_TRUE(waitPopUp(window.get(), QStringLiteral("删除成功")));
  ASSERT_FALSE(requestsTo("/pcs/delete").empty());
  EXPECT_EQ(requestsTo("/pcs/delete").back().target, "/pcs/delete?from=pc&uid=77&taskid=" + asked + "&id=");
  for (const auto& task : web.cloud().tasks()) EXPECT_NE(task.hash, asked);
  EXPECT_TRUE(waitRows(1));
}

TEST_F(MainWindowCloudTest, EventsOpenTheCloudDialogs) {
  // Closes the next modal dialog of type T, noting what it showed.
  auto closeNext = [](auto* typeTag, QString* seen) {
    using Dialog = std::remove_pointer_t<decltype(typeTag)>;
    auto* poll = new QTimer;
    // The dialog blocks the handler of the posted event, so it has to be closed from a timer that
    // fires inside the dialog's own loop.
    QObject::connect(poll, &QTimer::timeout, [poll, seen] {
      auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr) return;
      *seen = dialog->windowTitle();
      // The file count is put straight after the title, so a dialog listing two files gives a text
      // that ends in 2.
      if constexpr (std::is_same_v<Dialog, QTNetdiskDownFilesSelectDialog>) {
        *seen += QString::number(dialog->form()->listWidget->count());
      }
      dialog->reject();
      poll->deleteLater();
    });
    poll->start(5);
  };
  QString seen;
  // The null pointer does no more than carry the dialog type into the generic lambda, which reads
  // its type and not its value.
  closeNext(static_cast<QtAddNetdiskDownDialog*>(nullptr), &seen);
  postMyEvent(window.get(), AddCloudDownload);
  ASSERT_TRUE(qtWaitFor([&] { return !seen.isEmpty(); }));
  EXPECT_EQ(seen, QStringLiteral("添加网盘云下载"));
  for (int subType : {7, 8}) {
    seen.clear();
    closeNext(static_cast<QTNetdiskDownFilesSelectDialog*>(nullptr), &seen);
    // postEvent takes ownership of the event, so it is made on the heap and not touched after
    // posting.
    auto* event = new MyEvent(subType);
    event->json = QJsonDocument::fromJson(R"({"link":"l","files":[{"fs_id":"1"},{"fs_id":"2"}]})").object();
    QCoreApplication::postEvent(window.get(), event);
    ASSERT_TRUE(qtWaitFor([&] { return !seen.isEmpty(); })) << subType;
    EXPECT_EQ(seen, QStringLiteral("选择云下载文件2")) << subType;
  }
  EXPECT_TRUE(window->findChildren<QDialog*>().isEmpty()) << "dialogs are freed when they close";
}

// Adds the detail panel to the window tests. openDetail goes through the folder's row and returns
// null when a step times out, so a test checks the pointer before using the panel.
class CloudDetailTest : public MainWindowCloudTest {
 protected:
  // Opens the file list of the folder task from its row.
  QTNetdiskDownloadSubDetailView* openDetail(int rows) {
    if (!openCloudPage(4)) return nullptr;
    press(row(0)->form()->labelMenuDetail);
    if (!qtWaitFor([&] { return window->cloudDetailView() != nullptr; })) return nullptr;
    QTNetdiskDownloadSubDetailView* panel = window->cloudDetailView();
    if (!qtWaitFor([&] { return panel->form()->listWidget->count() == rows && waitAnswered(); })) return nullptr;
    return panel;
  }
  QListWidget* files(QTNetdiskDownloadSubDetailView* panel) { return panel->form()->listWidget; }
  bool reload(QTNetdiskDownloadSubDetailView* panel, int rows) {
    // A reload may leave the number of rows as it was, so a new request has to be seen as well as
    // the expected count.
    const size_t before = requestsTo("/pcs/subtasks").size();
    panel->requestSubtasks();
    return qtWaitFor([&] {
      return requestsTo("/pcs/subtasks").size() > before && waitAnswered() && files(panel)->count() == rows;
    });
  }
};

TEST_F(CloudDetailTest, ThePanelListsTheFilesAndFollowsTheService) {
  addFourTasks();
  QTNetdiskDownloadSubDetailView* panel = openDetail(4);
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->geometry(), QRect(0, 0, 1000, 600));
  EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(panel->form()->labelTitle->text(), "photos");
  EXPECT_EQ(panel->form()->labelDownAll->text(), QStringLiteral("下载全部文件"));
  EXPECT_EQ(requestsTo("/pcs/subtasks").back().target, "/pcs/subtasks?from=pc&uid=77&hash=" + folderHash);
  EXPECT_EQ(panel->row(0)->form()->labelName->text(), "a.jpg");
  EXPECT_TRUE(panel->row(0)->form()->labelDownFileSize->text().startsWith(QStringLiteral("云下载完成  1.0 K  ")));
  // The same halving as on the task page: state 1 shows 5 of 10 bytes, while the queued file in
  // state 0 shows none of its 20.
  EXPECT_EQ(panel->row(2)->form()->labelDownFileSize->text(), QStringLiteral("云下载中  5 B/10 B  100.0 K"));
  EXPECT_EQ(panel->row(3)->form()->labelDownFileSize->text(), QStringLiteral("云下载排队中  0 B/20 B"));

  QTNetdiskDownDetailItemView* first = panel->row(0);
  // The list shrinks to one file and then grows to six, which covers both dropping spare rows and
  // adding missing ones. The first widget survives the shrinking and must show the new file's
  // name.
  ASSERT_TRUE(web.cloud().setTaskFiles(folderHash, {cloudFile("9", "only.txt", 3)}));
  ASSERT_TRUE(reload(panel, 1));
  EXPECT_EQ(panel->row(0), first);
  EXPECT_EQ(panel->row(0)->form()->labelName->text(), "only.txt");
  std::vector<File> six;
  for (int i = 0; i < 6; ++i) six.push_back(cloudFile(std::to_string(i), "f" + std::to_string(i) + ".bin", 8));
  ASSERT_TRUE(web.cloud().setTaskFiles(folderHash, six));
  ASSERT_TRUE(reload(panel, 6));
  EXPECT_EQ(panel->row(5)->form()->labelName->text(), "f5.bin");

  // Failed reloads keep the rows; an empty list clears them.
  Reply notJson;
  notJson.body = "busy";
  notJson.contentType = "text/plain";
  Reply refused;
  // The list in this refusal is empty, so the six rows survive only if the code is looked at
  // first.
  refused.body = R"({"code":9,"body":[]})";
  Reply failed;
  failed.status = 500;
  for (const Reply& reply : {notJson, refused, failed}) {
    web.script("/pcs/subtasks", reply);
    ASSERT_TRUE(reload(panel, 6)) << reply.body;
  }
  // Here the empty list comes with a successful answer, so it does count and the rows go.
  ASSERT_TRUE(web.cloud().setTaskFiles(folderHash, {}));
  ASSERT_TRUE(reload(panel, 0));

  // Presses on the title and on "下载全部文件" keep it open; the grey margin closes it.
  press(panel->form()->labelTitle);
  press(panel->form()->labelDownAll);
  EXPECT_TRUE(panel->isVisible());
  // The panel hides at once but is freed later; the guard shows when that has happened. The window
  // must have let go of its own pointer by then.
  QPointer<QTNetdiskDownloadSubDetailView> guard(panel);
  press(panel->form()->label_2);
  EXPECT_FALSE(panel->isVisible());
  ASSERT_TRUE(qtWaitFor([&] { return guard.isNull(); }));
  EXPECT_EQ(window->cloudDetailView(), nullptr);
}

// Files 1 and 2 are complete, 3 is being fetched and 4 is queued, so two are handed on and two are
// held back.
TEST_F(CloudDetailTest, DownloadAllHandsOnOnlyReadyFiles) {
  addFourTasks();
  QTNetdiskDownloadSubDetailView* panel = openDetail(4);
  ASSERT_NE(panel, nullptr);
  // One file first, from its own row.
  press(panel->row(1)->form()->labelMenuStartOrStop);
  EXPECT_TRUE(service->hasDownload(fileUrl(folderHash, 2)));
  EXPECT_EQ(panel->row(1)->form()->labelLocalDown->text(), QStringLiteral("本地已下载"));
  // A download marks just the row it belongs to, although the rows share one task hash.
  EXPECT_EQ(panel->row(0)->form()->labelLocalDown->text(), "");

  press(panel->form()->labelDownAll);
  for (int id : {1, 2}) EXPECT_TRUE(service->hasDownload(fileUrl(folderHash, id))) << id;
  for (int id : {3, 4}) EXPECT_FALSE(service->hasDownload(fileUrl(folderHash, id))) << id;
  const QString marks[] = {QStringLiteral("本地已下载"), QStringLiteral("本地已下载"), "", ""};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(panel->row(i)->form()->labelLocalDown->text(), marks[i]) << i;
  // The 2 stands for c.jpg and d.jpg. The file b.jpg, already downloaded from its own row, is not
  // counted among those held back.
  EXPECT_TRUE(waitPopUp(window.get(), QStringLiteral("2个文件云端尚未下载完成，暂不能下载到本地")));
  DownloadModel* record = service->findDownload(fileUrl(folderHash, 1));
  EXPECT_EQ(record->name, "a.jpg");
  EXPECT_EQ(record->headers, StandInCloudHost::downloadHeaders());

  // The cloud finishes a file: the next download-all takes it.
  ASSERT_TRUE(web.cloud().setFileStatus(folderHash, 3, 200));
  // The new state, 200 for a finished file, reaches the panel through this reload.
  ASSERT_TRUE(reload(panel, 4));
  press(panel->form()->labelDownAll);
  EXPECT_TRUE(service->hasDownload(fileUrl(folderHash, 3)));
}

TEST_F(CloudDetailTest, FileRowsDeleteTheirOwnFileAndOverlappingRepliesStayApart) {
  addFourTasks();
  QTNetdiskDownloadSubDetailView* panel = openDetail(4);
  ASSERT_NE(panel, nullptr);
  QString title;
  QString text;
  answerNextMessageBox(QMessageBox::Ok, &title, &text);
  press(panel->row(1)->form()->labelMenuDelete);
  EXPECT_EQ(title, QStringLiteral("删除云下载提示"));
  ASSERT_TRUE(waitPopUp(window.get(), QStringLiteral("删除成功")));
  EXPECT_EQ(requestsTo("/pcs/delete").back().target, "/pcs/delete?from=pc&uid=77&taskid=" + folderHash + "&id=2");
  ASSERT_TRUE(qtWaitFor([&] { return files(panel)->count() == 3 && waitAnswered(); }));
  // The rows after the deleted file move up, so position 1 changes from b.jpg to c.jpg.
  EXPECT_EQ(panel->row(1)->form()->labelName->text(), "c.jpg");

  // Two rows delete at once, both answers late: each row hears its own answer only.
  qDeleteAll(window->findChildren<PopUp*>());
  Reply slow;
  slow.delayMs = 200;
  slow.body = R"({"code":0,"body":{}})";
  // The script serves two requests, one for each of the deletes below.
  web.script("/pcs/delete", slow, 2);
  answerNextMessageBox(QMessageBox::Ok, &title, &text);
  press(panel->row(0)->form()->labelMenuDelete);
  answerNextMessageBox(QMessageBox::Ok, &title, &text);
  press(panel->row(2)->form()->labelMenuDelete);
  // Both requests have to be open at the same time for the answers to overlap; the 200 ms delay
  // leaves room for the second press before the first answer.
  EXPECT_EQ(client->pendingRequests(), 2);
  // Replies are delivered as they finish: once none is pending, every pop-up is up.
  ASSERT_TRUE(waitAnswered());
  // Two deletes must give exactly two messages. A row that also heard its neighbour's answer would
  // add more.
  EXPECT_EQ(popUpTexts(window.get()), (QStringList{QStringLiteral("删除成功"), QStringLiteral("删除成功")}));
}

}  // namespace
}  // namespace nimbrel::test

namespace nimbrel::test {
namespace {

// The file list is reloaded while a file row's delete confirmation is open and the
// row goes: the confirmed delete still goes out for the file that was asked about.
TEST_F(CloudDetailTest, AFileDeleteConfirmedAfterItsRowWentIsSent) {
  addFourTasks();
  QTNetdiskDownloadSubDetailView* panel = openDetail(4);
  ASSERT_NE(panel, nullptr);
  QPointer<QTNetdiskDownDetailItemView> askedRow(panel->row(3));
  confirmAfter([&] {
    // The scripted list names one file, so rows 1 to 3 are dropped while the host itself still
    // holds four files.
    Reply one;
    one.body = R"({"code":0,"body":[{"id":1,"fname":"a.jpg","status":200}]})";
    web.script("/pcs/subtasks", one);
    ASSERT_TRUE(reload(panel, 1));
    ASSERT_TRUE(qtWaitFor([&] { return askedRow.isNull(); }));
  });
  press(panel->row(3)->form()->labelMenuDelete);
  ASSERT_TRUE(waitPopUp(window.get(), QStringLiteral("删除成功")));
  ASSERT_FALSE(requestsTo("/pcs/delete").empty());
  EXPECT_EQ(requestsTo("/pcs/delete").back().target, "/pcs/delete?from=pc&uid=77&taskid=" + folderHash + "&id=4");
  // The reload after the delete comes from the host again: its four files less the deleted one
  // make three, though the panel showed one row just before.
  EXPECT_TRUE(qtWaitFor([&] { return files(panel)->count() == 3 && waitAnswered(); }));
}

// Each cloud receiver hears of a request that fails before or after it leaves, and
// says so: no cloud host set, a host the loopback-only switch refuses, and a host
// that redirects to a missing page. The page keeps its rows, the panel its files.
TEST_F(CloudDetailTest, EveryCloudReceiverTellsAFailedRequest) {
  addFourTasks();
  QTNetdiskDownloadSubDetailView* panel = openDetail(4);
  ASSERT_NE(panel, nullptr);
  // Each case starts from this copy and replaces the cloud host alone, so no setting carries over
  // from one case to the next.
  const WebServiceSettings standIn = client->settings();
  set_loopback_only(true);  // the host off loopback is refused, never contacted
  const QString notConfigured = QStringLiteral("未设置云下载服务，云下载不可用");
  struct Case {
    const char* name;
    QString cloudHost;
    bool redirect;
  };
  const Case cases[] = {{"redirected", standIn.cloudBaseUrl, true},
                        {"refused", "http://192.0.2.1:9", false},
                        {"no host", QString(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebServiceSettings settings = standIn;
    settings.cloudBaseUrl = c.cloudHost;
    client->setSettings(settings);
    // Replies are scripted just for the case that reaches the host. In the others they would stay
    // unused and answer some later request.
    if (c.redirect) {
      Reply moved;
      moved.status = 302;
      moved.headers["Location"] = "/gone";
      for (const char* route : {"/pcs/tasks", "/pcs/deletes", "/pcs/subtasks"}) web.script(route, moved);
      web.script("/pcs/delete", moved, 2);  // a task row's and a file row's
    }
    // Waits for the message and then clears the pop-ups, so that one request's message cannot pass
    // for the next one's. Without a cloud host the text is the same whichever request was made.
    auto told = [&](const QString& failure) {
      const QString text = c.cloudHost.isEmpty() ? notConfigured : failure;
      const bool shown = waitPopUp(window.get(), text) && waitAnswered();
      qDeleteAll(window->findChildren<PopUp*>());
      return shown;
    };
    postMyEvent(window.get(), RefreshCloudTasks);
    EXPECT_TRUE(told(QStringLiteral("获取云下载列表失败")));
    EXPECT_EQ(list()->count(), 4);
    QString title, text;
    answerNextMessageBox(QMessageBox::Ok, &title, &text);
    press(row(1)->form()->labelMenuDelete);
    EXPECT_TRUE(told(QStringLiteral("删除失败")));
    // Called directly, this skips the confirmation box of the delete button, so no answer is
    // arranged for it.
    window->deleteCloudTasks({QString::fromStdString(readyHash)});
    EXPECT_TRUE(told(QStringLiteral("删除失败")));
    panel->requestSubtasks();
    EXPECT_TRUE(told(QStringLiteral("获取文件列表失败")));
    EXPECT_EQ(files(panel)->count(), 4);
    answerNextMessageBox(QMessageBox::Ok, &title, &text);
    press(panel->row(0)->form()->labelMenuDelete);
    EXPECT_TRUE(told(QStringLiteral("删除失败")));
    // The bulk delete's reload at the next tick.
    ASSERT_TRUE(qtWaitFor([&] { return !window->isCloudRefreshPending() && waitAnswered(); }));
    // That reload may leave a message of its own, which the next case could take for the answer to
    // its first request.
    qDeleteAll(window->findChildren<PopUp*>());
  }
  // The failed deletes of the three cases must have left the host's tasks as they were.
  EXPECT_EQ(web.cloud().tasks().size(), 4u);
}

}  // namespace
}  // namespace nimbrel::test
