/*
 * Drives one DownloadItemView, the row of a single download, and checks its texts, icons, clicks
 * and drawing. A test changes the fixture's DownloadModel and calls show(), which hands the record
 * to updateView; it then reads the labels of the form or presses one. What a press causes shows up
 * in FakeService, which logs backend calls as text, or in FakeMainWindow, which collects posted
 * events. The backend is set for the class as a whole, so the fixture installs it before it
 * creates the row and takes it away after the row is gone.
 */
#include "qt/ui/download_item_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QHelpEvent>
#include <QHoverEvent>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolTip>
#include <QUrl>
#include <QtTest/QTest>
#include <functional>
#include <memory>

#include "qt/download_model.h"
#include "qt/ui/my_event.h"
#include "qt/ui/service_row_backend.h"
#include "tests/support/test_support.h"
#include "ui_download_item_view.h"

namespace nimbrel {

namespace {

// Points the record's getLocalPath at path.
void setLocalPath(DownloadModel& task, const std::string& path) {
  // Splits at the last slash: "/downloads/movie.mp4" gives savePath "/downloads" and name
  // "movie.mp4". The path needs a slash, since without one both fields would receive the whole
  // text.
  task.savePath = path.substr(0, path.rfind('/'));
  task.name = path.substr(path.rfind('/') + 1);
}

// Copies field by field, with downStatus going through load(). isMulti, isDeleted and isSubItem
// are left out, so the caller has to set them.
void copyRecord(DownloadModel& to, const DownloadModel& from) {
  to.name = from.name;
  to.url = from.url;
  to.savePath = from.savePath;
  to.fileSize = from.fileSize;
  to.downSize = from.downSize;
  to.speed = from.speed;
  to.isSingle = from.isSingle;
  to.downStatus = from.downStatus.load();
}

// Logs each command as "verb argument" in order of arrival, so one comparison covers which calls
// were made, with what and in which order. The commands leave the record alone: a task keeps its
// status after "pause" until the test changes it.
struct FakeService : DownloadRowBackend {
  DownloadRowRecord read(const DownloadModel* task) override { return readRowRecord(task); }
  bool isVideoFile(const std::string& name) override {
    // The length check comes first because size() - 4 is unsigned and would wrap around for
    // shorter names. The comparison respects case, and a bare ".mp4" does not count as a video.
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".mp4") == 0;
  }
  void pauseDownload(const std::string& url) override { calls.push_back("pause " + url); }
  void resumeDownload(const std::string& url) override { calls.push_back("resume " + url); }
  void recycleDownload(const std::string& url) override { calls.push_back("recycle " + url); }
  void deleteDownload(const std::string& url) override { calls.push_back("delete " + url); }
  void recoverDownload(const std::string& url) override { calls.push_back("recover " + url); }
  std::string torrentInfoHash(const std::string& path) override {
    calls.push_back("hash " + path);
    // One path has a hash; the empty answer for the others plays a torrent whose hash cannot be
    // had.
    return path == "/t/good.torrent" ? "0123456789ABCDEF0123456789ABCDEF01234567" : "";
  }
  void addHandledClipboardText(QWidget*, const QString& text) override {
    // The clipboard must not hold the text yet: the watcher learns of it first.
    calls.push_back("handled " + text.toStdString() +
                    (QApplication::clipboard()->text() == text ? " (late)" : ""));
  }
  void showTorrentFileList(QWidget* parent, const QString& path) override {
    // A missing parent is written into the log, so an exact comparison fails on it.
    calls.push_back("file list " + path.toStdString() + (parent != nullptr ? "" : " (no parent)"));
  }
  void refreshTaskList(QWidget*) override { calls.push_back("refresh"); }
  std::vector<std::string> calls;
};

// The main window: records the MyEvents posted to it.
class FakeMainWindow : public QWidget {
 public:
  bool event(QEvent* event) override {
    // The type check is what makes the cast valid. Events are kept as subtype and record pointer,
    // so tests can compare the identity of the task; other events take the normal way.
    if (event->type() == MyEvent::kType) {
      auto* myEvent = static_cast<MyEvent*>(event);
      events.emplace_back(myEvent->subType, myEvent->task);
      return true;
    }
    return QWidget::event(event);
  }
  std::vector<std::pair<int, DownloadModel*>> events;
};

// Answers the next modal message box with the button of the given role, noting its texts.
void answerNextMessageBox(QMessageBox::StandardButton answer, QString* title, QString* text) {
  // A modal box runs its own event loop and holds up the code that opened it, so the answer has to
  // come from a timer started beforehand. title and text are filled in later and must outlive the
  // box.
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [poll, answer, title, text] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // No box is open yet, so the timer tries again 5 ms later.
    if (box == nullptr) return;
    *title = box->windowTitle();
    *text = box->text() + "|" + box->button(QMessageBox::Ok)->text() + "|" +
            box->button(QMessageBox::Cancel)->text() + "|" +
            (box->defaultButton() == box->button(QMessageBox::Cancel) ? "cancel-default" : "ok-default");
    box->button(answer)->click();
    // The timer is still emitting its own signal here, so it may only be deleted once control is
    // back in the event loop.
    poll->deleteLater();
  });
  poll->start(5);
}

class DownloadItemViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DownloadItemView::setBackend(&service);
    // The row has the window as its parent and is also held by a unique_ptr. That works as long as
    // the row goes first, because a widget being destroyed removes itself from its parent.
    row = std::make_unique<DownloadItemView>(&window);
    task.name = "movie.mp4";
    task.url = "http://127.0.0.1/movie.mp4";
    setLocalPath(task, "/downloads/movie.mp4");
    task.fileSize = 1024;
    task.downSize = 512;
    task.isSingle = true;
  }
  void TearDown() override {
    // The row is destroyed while the window and the service still exist. Clearing the backend
    // afterwards keeps the class from holding a pointer to this test's service.
    row.reset();
    DownloadItemView::setBackend(nullptr);
  }
  Ui_DownloadItemView& f() { return *row->form(); }
  // Other fields of task are set before this call, so that one updateView takes them in together
  // with the status.
  void show(int status) {
    task.downStatus = status;
    row->updateView(&task);
  }
  // Sends the press without a release: the icons act on the press alone. The event goes straight
  // to the label, so the window need not be on screen.
  void press(QWidget* label) { QTest::mousePress(label, Qt::LeftButton); }

  FakeService service;
  FakeMainWindow window;
  std::unique_ptr<DownloadItemView> row;
  DownloadModel task;
};

TEST_F(DownloadItemViewTest, FormMatchesTheLayout) {
  EXPECT_EQ(row->size(), QSize(820, 76));
  EXPECT_EQ(row->minimumSize(), QSize(80, 0));
  EXPECT_EQ(f().labelName->geometry(), QRect(20, 10, 551, 31));
  EXPECT_EQ(f().labelName->font().pointSize(), 13);
  EXPECT_EQ(f().labelName->locale().language(), QLocale::Chinese);
  EXPECT_EQ(f().progressBar->geometry(), QRect(20, 74, 820, 1));
  EXPECT_EQ(f().horizontalWidget->geometry(), QRect(20, 39, 820, 31));
  EXPECT_EQ(f().horizontalWidgetMenu->geometry(), QRect(530, 5, 301, 45));
  // isVisibleTo tells whether the strip would appear if the row were shown. Plain isVisible would
  // be false for everything here, as the window is not shown.
  EXPECT_FALSE(f().horizontalWidgetMenu->isVisibleTo(row.get()));
  EXPECT_EQ(f().labelSpeed->font().pointSize(), 12);
  EXPECT_EQ(f().labelDownFileSize->font().pointSize(), 11);
  const struct {
    QLabel* label;
    int maximum;
    const char* tip;
  } icons[] = {
      {f().labelMenuStartOrStop, 22, "开始/暂停任务"}, {f().labelMenuDelete, 22, "删除任务"},
      {f().labelMenuPlay, 22, "边下边播"},             {f().labelMenuDetail, 21, "子任务详情"},
      {f().labelMenuFolder, 20, "在文件夹显示"},       {f().labelOpenMagnet, 21, "子任务详情"},
      {f().labelMenuCopyLink, 22, "复制下载链接"},     {f().labelMenuRecover, 22, "恢复下载"},
  };
  for (const auto& icon : icons) {
    EXPECT_EQ(icon.label->maximumSize(), QSize(icon.maximum, icon.maximum)) << icon.tip;
    EXPECT_EQ(icon.label->toolTip(), QString::fromUtf8(icon.tip));
    // A picture path missing from the resources gives a null pixmap without any error, so it has
    // to be looked for.
    EXPECT_FALSE(icon.label->pixmap(Qt::ReturnByValue).isNull()) << icon.tip;
  }
}

// Each icon's tool tip shows the icon's text in the tool-tip style: the label carries
// the style sheet from its first tip on (none before, so that rows without a tip
// shown cost no style of their own).
TEST_F(DownloadItemViewTest, IconToolTipsCarryTheirStyle) {
  const QString style =
      "QToolTip{border:1px solid rgb(118, 118, 118); background-color: #ffffff; color:#484848; font-size:12px;}";
  window.resize(840, 80);
  row->resize(840, 80);
  window.show();
  // The tip opens at a global screen position, so the window has to be on screen before the events
  // are sent.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  show(0);
  QHoverEvent enter(QEvent::HoverEnter, QPointF(5, 5), QPointF(-1, -1));
  QApplication::sendEvent(row.get(), &enter);
  for (QLabel* icon : {f().labelMenuStartOrStop, f().labelMenuDelete, f().labelMenuPlay, f().labelMenuDetail,
                       f().labelMenuFolder, f().labelOpenMagnet, f().labelMenuCopyLink, f().labelMenuRecover}) {
    SCOPED_TRACE(icon->objectName().toStdString());
    EXPECT_TRUE(icon->styleSheet().isEmpty());
    icon->show();  // this state hides some of them
    // Built by hand, which spares the test the delay before Qt shows a tip under a resting mouse.
    QHelpEvent tip(QEvent::ToolTip, QPoint(2, 2), icon->mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(icon, &tip);
    EXPECT_EQ(icon->styleSheet(), style);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), icon->toolTip());
    QToolTip::hideText();
  }
}

// Which icons each state offers: start/stop, its icon, play, detail, delete, recover,
// open-magnet, copy, folder.
TEST_F(DownloadItemViewTest, IconsFollowTheState) {
  // Status 0 is paused, 1 running, 2 completed, 3 failed and 4 waiting in the queue. Play needs a
  // video that is running or completed. A recycled task offers delete and recover out of the icons
  // checked here, and a sub-item only play, even with isMulti set.
  const struct {
    int status;
    // magnet and video are not fields of the record; they choose the url and the name given to it
    // below.
    bool isMulti, isDeleted, isSubItem, magnet, video;
    bool startStop;
    const char* startStopIcon;  // "" = not checked
    bool play, detail, del, recover, openMagnet, copy;
  } cases[] = {
      {0, false, false, false, false, true, true, "start", false, false, true, false, false, true},
      {3, false, false, false, false, true, true, "start", false, false, true, false, false, true},
      {1, false, false, false, false, true, true, "stop", true, false, true, false, false, true},
      {1, false, false, false, false, false, true, "stop", false, false, true, false, false, true},
      {4, false, false, false, false, true, true, "stop", false, false, true, false, false, true},
      {2, false, false, false, false, true, false, "", true, false, true, false, false, true},
      {2, false, false, false, false, false, false, "", false, false, true, false, false, true},
      {0, true, false, false, false, false, true, "start", false, true, true, false, false, true},
      {2, false, false, false, true, false, false, "", false, false, true, false, true, true},
      {1, false, false, false, true, false, true, "stop", false, false, true, false, true, true},
      {0, false, true, false, true, true, false, "", false, false, true, true, false, false},
      {1, true, false, true, false, true, false, "", true, false, false, false, false, false},
  };
  const QImage start = QPixmap(":/image/menu/icon_menu_start.png").toImage();
  const QImage stop = QPixmap(":/image/menu/icon_menu_stop.png").toImage();
  int index = 0;
  for (const auto& c : cases) {
    // Each case gets a new record, so no flag of an earlier case can carry over.
    DownloadModel fresh;
    copyRecord(fresh, task);
    fresh.isMulti = c.isMulti;
    fresh.isDeleted = c.isDeleted;
    fresh.isSubItem = c.isSubItem;
    fresh.url = c.magnet ? "magnet:?xt=urn:btih:0123" : "http://127.0.0.1/x";
    fresh.name = c.video ? "movie.mp4" : "notes.txt";
    fresh.downStatus = c.status;
    row->updateView(&fresh);
    SCOPED_TRACE(index++);
    // isHidden asks for the icon's own state. The strip around the icons stays hidden until the
    // mouse is over the row, so isVisible would be false for all of them.
    EXPECT_EQ(!f().labelMenuStartOrStop->isHidden(), c.startStop);
    if (std::string(c.startStopIcon) == "start") {
      EXPECT_EQ(f().labelMenuStartOrStop->pixmap(Qt::ReturnByValue).toImage(), start);
    } else if (std::string(c.startStopIcon) == "stop") {
      EXPECT_EQ(f().labelMenuStartOrStop->pixmap(Qt::ReturnByValue).toImage(), stop);
    }
    EXPECT_EQ(!f().labelMenuPlay->isHidden(), c.play);
    EXPECT_EQ(!f().labelMenuDetail->isHidden(), c.detail);
    EXPECT_EQ(!f().labelMenuDelete->isHidden(), c.del);
    EXPECT_EQ(!f().labelMenuRecover->isHidden(), c.recover);
    EXPECT_EQ(!f().labelOpenMagnet->isHidden(), c.openMagnet);
    EXPECT_EQ(!f().labelMenuCopyLink->isHidden(), c.copy);
  }
}

TEST_F(DownloadItemViewTest, ProgressTexts) {
  // Remaining time is the missing bytes divided by the speed: 512 / 256 gives 2 seconds, and
  // 10485760 / 1024 gives 10240 seconds, shown as 2 hours 50 minutes with the rest dropped. With
  // bytes missing and a speed of 0 it reads "more than 1 hour"; with nothing missing, or a size of
  // 0, no time follows the caption. Negative counts and speeds are shown as 0.
  const struct {
    int status;
    int64_t down, size;
    int32_t speed;
    const char *percent, *sizes, *remain, *speedText;
    int bar;
  } cases[] = {
      {1, 1023, 1024, 0, "下载进度:99.9%", "1023 B/1.0 K", "剩余时间:>1小时", "0 B/s", 99},
      {1, 512, 1024, 256, "下载进度:50.0%", "512 B/1.0 K", "剩余时间:2秒", "256 B/s", 50},
      {1, 0, 1048576 * 10, 1024, "下载进度:0.0%", "0 B/10.0 M", "剩余时间:2小时50分", "1.0 K/s", 0},
      {1, 0, 0, 100, "下载进度:0.0%", "0 B/0 B", "剩余时间:", "100 B/s", 0},
      {1, 2048, 1024, 100, "下载进度:99.9%", "2.0 K/1.0 K", "剩余时间:", "100 B/s", 99},
      {1, -5, 1024, -3, "下载进度:0.0%", "0 B/1.0 K", "剩余时间:>1小时", "0 B/s", 0},
      {1, 1024, 1024, 7, "下载进度:100.0%", "1.0 K/1.0 K", "剩余时间:", "7 B/s", 100},
      {0, 256, 1024, 0, "下载进度:25.0%", "256 B/1.0 K", "", "已暂停", 25},
      {4, 256, 1024, 0, "下载进度:25.0%", "256 B/1.0 K", "", "队列等待中", 25},
      {3, 256, 1024, 0, "下载进度:25.0%", "256 B/1.0 K", "", "下载失败", 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.percent + std::string(" ") + c.sizes);
    task.downSize = c.down;
    task.fileSize = c.size;
    task.speed = c.speed;
    show(c.status);
    EXPECT_EQ(f().labelDownPercent->text(), QString::fromUtf8(c.percent));
    EXPECT_EQ(f().labelDownFileSize->text(), QString::fromUtf8(c.sizes));
    EXPECT_EQ(f().labelRemainTime->text(), QString::fromUtf8(c.remain));
    EXPECT_EQ(f().labelSpeed->text(), QString::fromUtf8(c.speedText));
    EXPECT_TRUE(f().progressBar->isVisibleTo(row.get()));
    // The bar takes whole percents, cut and not rounded: 99.9 becomes 99, so it is full only when
    // the download is.
    EXPECT_EQ(f().progressBar->value(), c.bar);
  }
  EXPECT_EQ(f().labelName->text(), "movie.mp4");
}

TEST_F(DownloadItemViewTest, CompletedShowsOnlyTheTotal) {
  // 5 * 1024^3 bytes, shown as "5.0 GB". The value does not fit into 32 bits, so a narrowed size
  // would show up here.
  task.downSize = 5368709120;
  task.fileSize = 5368709120;
  show(2);
  EXPECT_EQ(f().labelSpeed->text(), "已完成");
  EXPECT_TRUE(f().labelDownPercent->text().isEmpty());
  EXPECT_TRUE(f().labelRemainTime->text().isEmpty());
  EXPECT_EQ(f().labelDownFileSize->text(), "5.0 GB");
  EXPECT_FALSE(f().progressBar->isVisibleTo(row.get()));
}

TEST_F(DownloadItemViewTest, PercentNeverShowsAnUnfinishedHundred) {
  // 1023 / 1024 is 99.902 percent.
  EXPECT_FLOAT_EQ(downloadPercent(1023, 1024), 99.9f);
  EXPECT_FLOAT_EQ(downloadPercent(1024, 1024), 100.0f);
  // A size that is not known yet gives 0 instead of a division by zero.
  EXPECT_FLOAT_EQ(downloadPercent(5, 0), 0.0f);
  // More bytes than the size still counts as unfinished and stops at 99.9; only equal values reach
  // 100. Multiplying such an extreme by 100 in 64-bit integers would overflow.
  EXPECT_FLOAT_EQ(downloadPercent(INT64_MAX, 1), 99.9f);
  EXPECT_FLOAT_EQ(downloadPercent(INT64_MIN, 1), 0.0f);
  EXPECT_FLOAT_EQ(downloadPercent(1, -1), 0.0f);
}

TEST_F(DownloadItemViewTest, HoverShowsAndHidesTheIconStrip) {
  show(1);
  // Sent directly to the row, so the result does not depend on where the real mouse pointer is.
  QHoverEvent enter(QEvent::HoverEnter, QPointF(5, 5), QPointF(-1, -1));
  QApplication::sendEvent(row.get(), &enter);
  EXPECT_TRUE(f().horizontalWidgetMenu->isVisibleTo(row.get()));
  QHoverEvent leave(QEvent::HoverLeave, QPointF(-1, -1), QPointF(5, 5));
  QApplication::sendEvent(row.get(), &leave);
  EXPECT_FALSE(f().horizontalWidgetMenu->isVisibleTo(row.get()));
  // Qt creates hover events only for widgets with this attribute. The events sent by hand above
  // arrive without it, so it needs a check of its own.
  EXPECT_TRUE(row->testAttribute(Qt::WA_Hover));
}

TEST_F(DownloadItemViewTest, StartOrStopPausesRunningAndWaitingAndResumesTheRest) {
  const struct {
    int status;
    const char* call;
  } cases[] = {{1, "pause"}, {4, "pause"}, {0, "resume"}, {3, "resume"}};
  for (const auto& c : cases) {
    // The log is emptied for each case, so the size check below proves that one press makes
    // exactly one call.
    service.calls.clear();
    show(c.status);
    press(f().labelMenuStartOrStop);
    ASSERT_EQ(service.calls.size(), 1u);
    EXPECT_EQ(service.calls[0], std::string(c.call) + " http://127.0.0.1/movie.mp4");
  }
}

TEST_F(DownloadItemViewTest, DeleteOutsideTheRecycleBinRecycles) {
  show(0);
  QString title, text;
  // Has to be armed before the press, because the press does not return until the box is closed.
  answerNextMessageBox(QMessageBox::Ok, &title, &text);
  press(f().labelMenuDelete);
  EXPECT_EQ(title, "删除任务提示");
  // The parts are the question, the two button texts and the default button. Cancel is the
  // default, so a stray Enter key deletes nothing.
  EXPECT_EQ(text, "是否删除该任务? 删除任务会放在回收站中，如需清理文件，请前往回收站删除。|删除|取消|cancel-default");
  EXPECT_EQ(service.calls, (std::vector<std::string>{"recycle http://127.0.0.1/movie.mp4"}));

  service.calls.clear();
  // The same press answered with Cancel must not reach the service.
  answerNextMessageBox(QMessageBox::Cancel, &title, &text);
  press(f().labelMenuDelete);
  EXPECT_TRUE(service.calls.empty());
}

TEST_F(DownloadItemViewTest, DeleteFromTheRecycleBinDeletesForGoodAndLetsGoOfTheRecord) {
  // This flag alone turns the same icon from recycling into deleting for good.
  task.isDeleted = true;
  show(0);
  QString title, text;
  answerNextMessageBox(QMessageBox::Ok, &title, &text);
  press(f().labelMenuDelete);
  EXPECT_EQ(title, "彻底删除任务提示");
  // Only the start is compared, which leaves the default button out of this check.
  EXPECT_TRUE(text.startsWith("是否彻底删除该任务? 由于Windows系统版本兼容性，需手动去文件夹删除文件！|删除|取消"));
  // An exact comparison: right after the press the refresh is not in the log yet, as it arrives
  // through the event loop.
  EXPECT_EQ(service.calls, (std::vector<std::string>{"delete http://127.0.0.1/movie.mp4"}));
  // The row gives up its pointer during the press, so nothing later can reach a record that the
  // service may have removed.
  EXPECT_EQ(row->task(), nullptr);
  // The owner's list is redrawn at once, and further presses on this row do nothing.
  QCoreApplication::processEvents();
  EXPECT_EQ(service.calls.back(), "refresh");
  service.calls.clear();
  press(f().labelMenuRecover);
  press(f().labelMenuStartOrStop);
  EXPECT_TRUE(service.calls.empty());
}

TEST_F(DownloadItemViewTest, RecoverOnlyFromTheRecycleBin) {
  show(0);
  // The icon is not offered in this state, but the press still reaches the label, so the row has
  // to check the state itself before it acts.
  press(f().labelMenuRecover);
  EXPECT_TRUE(service.calls.empty());
  task.isDeleted = true;
  show(0);
  press(f().labelMenuRecover);
  EXPECT_EQ(service.calls, (std::vector<std::string>{"recover http://127.0.0.1/movie.mp4"}));
}

TEST_F(DownloadItemViewTest, DetailAndPlayPostEventsToTheMainWindow) {
  task.isMulti = true;
  show(1);
  press(f().labelMenuDetail);
  press(f().labelMenuPlay);
  EXPECT_TRUE(window.events.empty());  // posted, not sent
  // Delivers the events waiting for this window only, in the order they were posted.
  QCoreApplication::sendPostedEvents(&window);
  ASSERT_EQ(window.events.size(), 2u);
  // Subtype 1 comes from the detail icon and 2 from the play icon. The pointer must be the test's
  // own record, not a copy.
  EXPECT_EQ(window.events[0], std::make_pair(1, &task));
  EXPECT_EQ(window.events[1], std::make_pair(2, &task));
}

TEST_F(DownloadItemViewTest, CopyLinkOfALinkTaskAndOfATorrentTask) {
  show(1);
  press(f().labelMenuCopyLink);
  EXPECT_EQ(QApplication::clipboard()->text(), "http://127.0.0.1/movie.mp4");
  // Also proves the order: had the clipboard been filled first, the entry would end in " (late)".
  EXPECT_EQ(service.calls, (std::vector<std::string>{"handled http://127.0.0.1/movie.mp4"}));

  const struct {
    const char* torrent;
    const char* text;
  } cases[] = {{"/t/good.torrent", "magnet:?xt=urn:btih:0123456789ABCDEF0123456789ABCDEF01234567"},
               {"/t/broken.torrent", "magnet:?xt=urn:btih:"}};
  for (const auto& c : cases) {
    service.calls.clear();
    // A task that is not single and has a torrent file as its url has no link to copy, so a magnet
    // link is built from the info hash.
    task.isSingle = false;
    task.url = c.torrent;
    show(1);
    press(f().labelMenuCopyLink);
    // With an empty hash the bare magnet prefix is still copied and reported, with nothing after
    // it.
    EXPECT_EQ(QApplication::clipboard()->text(), c.text);
    EXPECT_EQ(service.calls,
              (std::vector<std::string>{std::string("hash ") + c.torrent, std::string("handled ") + c.text}));
  }
}

TEST_F(DownloadItemViewTest, OpenMagnetShowsTheFetchedTorrentsFileList) {
  task.url = "magnet:?xt=urn:btih:0123";
  // The finished download of a magnet link is the torrent file itself, and the list is opened from
  // that local path rather than from the url.
  setLocalPath(task, "/downloads/0123.torrent");
  show(2);
  press(f().labelOpenMagnet);
  EXPECT_EQ(service.calls, (std::vector<std::string>{"file list /downloads/0123.torrent"}));
}

// Without a session bus file manager, the folder of the file is opened.
class UrlCatcher : public QObject {
  Q_OBJECT
 public slots:
  // QDesktopServices calls the handler by its name through the meta-object, so this has to be a
  // slot in a Q_OBJECT class. That is also why the moc file is included at the end.
  void open(const QUrl& url) { urls.push_back(url); }

 public:
  std::vector<QUrl> urls;
};

TEST_F(DownloadItemViewTest, FolderIconShowsTheFile) {
  test::TempDir dir;
  test::writeRandomFile(dir.file("movie.mp4"), 10, 1);
  UrlCatcher catcher;
  // Catches the request inside the test, so no real file manager opens. The registration holds for
  // the whole process.
  QDesktopServices::setUrlHandler("file", &catcher, "open");
  // Without the address of a session bus the row cannot ask a file manager to select the file and
  // falls back to opening the folder. The variable stays unset for the tests that run later in
  // this process.
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  setLocalPath(task, dir.file("movie.mp4"));
  show(2);
  press(f().labelMenuFolder);
  EXPECT_TRUE(test::waitFor([&] {
    // The request may come only after the press has returned, so the event loop has to run while
    // waiting.
    QCoreApplication::processEvents();
    return !catcher.urls.empty();
  }));
  // Undone before catcher goes out of scope, and before an assertion can leave the test early.
  QDesktopServices::unsetUrlHandler("file");
  ASSERT_EQ(catcher.urls.size(), 1u);
  EXPECT_EQ(catcher.urls[0], QUrl::fromLocalFile(QString::fromStdString(dir.path())));
}

// The 1-pixel progress line reads as a filled line from its left end to the percent,
// whatever the platform's default style draws for a bar that thin.
TEST_F(DownloadItemViewTest, TheProgressLineIsFilledUpToThePercent) {
  window.resize(840, 80);
  row->show();
  for (int percent : {10, 50, 99}) {
    SCOPED_TRACE(percent);
    task.downSize = percent;
    task.fileSize = 100;
    show(1);
    // grab() paints into a picture of its own, so the window does not have to be on screen.
    const QImage image = row->grab().toImage();
    const QRect bar = f().progressBar->geometry();
    // With the bar at 20 and 820 wide, 10 percent ends at 20 + 82 = 102 and 50 percent at 430.
    const int end = bar.left() + bar.width() * percent / 100;  // first pixel past the percent
    // Drawn: unlike the row's background just above the line.
    auto drawn = [&](int x) { return image.pixelColor(x, bar.top()) != image.pixelColor(x, bar.top() - 3); };
    int inside = 0, outside = 0, beyond = 0;
    // The bar reaches past the right edge of the row, so 99 percent ends outside the picture and
    // the loop has to stop at its width.
    for (int x = bar.left(); x < std::min(end, image.width()); ++x) {
      ++inside;
      // Adds 1 for each pixel left blank. One is tolerated, for instance at the edge of the fill.
      outside += !drawn(x);
    }
    // Starts one pixel later, because the pixel at the boundary may be drawn or not.
    for (int x = end + 1; x < image.width(); ++x) beyond += drawn(x);
    EXPECT_LE(outside, 1) << "of " << inside << " pixels up to the percent";
    EXPECT_EQ(beyond, 0);
  }
}

// The texts of a row never touch or overlap, and a name too long for its label ends
// in "…" after whole characters.
TEST_F(DownloadItemViewTest, TextsNeverOverlapAndLongNamesEndInAnEllipsis) {
  window.resize(840, 80);
  row->resize(840, 80);  // as the main window's list sizes its rows
  window.show();
  const QString cjk = QString::fromUtf8("\xE7\xA4\xBA\xE4\xBE\x8B\xE8\xA7\x86\xE9\xA2\x91");  // "示例视频"
  const QString emoji = QString::fromUtf8("\xF0\x9F\x8E\xAC");                                   // 🎬, two UTF-16 units
  // The names cover one that fits, very wide Latin letters, Chinese, and emoji that take two
  // UTF-16 units. The "a" in front of the second emoji name shifts every pair by one unit, so
  // between them the two names catch a cut made at a fixed even or odd position.
  const struct {
    QString name;
    int status;
    int64_t down, size;
    int32_t speed;
  } cases[] = {
      {"movie.mp4", 1, 124256000, 524288000, 3 * 1048576},
      {QString(300, 'W') + ".iso", 1, 1073741823, 1073741824, 1023},
      {cjk.repeated(40) + ".mkv", 4, 999 * 1048576, 1000 * 1048576, 0},
      {emoji.repeated(120), 0, 5, 7, 0},
      {"a" + emoji.repeated(100), 3, 123456789, 987654321, 0},
      {"x.bin", 2, 5368709120, 5368709120, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.left(20).toStdString());
    task.name = c.name.toStdString();
    task.downSize = c.down;
    task.fileSize = c.size;
    task.speed = c.speed;
    show(c.status);
    QCoreApplication::processEvents();  // the row's layout follows its texts

    QLabel* name = f().labelName;
    const QString shown = name->text();
    // Measured in the label's own font against the room inside its margins, so this holds with
    // other fonts too.
    EXPECT_LE(name->fontMetrics().horizontalAdvance(shown), name->contentsRect().width());
    if (shown != c.name) {
      ASSERT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
      // The ellipsis is a single UTF-16 unit, so removing one unit leaves just the kept part of
      // the name.
      const QString kept = shown.chopped(1);
      EXPECT_TRUE(c.name.startsWith(kept));
      // A high surrogate at the end means that its second half was cut off, leaving a broken
      // character.
      EXPECT_FALSE(!kept.isEmpty() && kept.back().isHighSurrogate()) << "cut inside a character";
      EXPECT_EQ(name->toolTip(), c.name);
    }

    // Left to right: where each text starts and ends in the row's strip.
    struct Extent {
      // left is the first pixel of the text in the strip's coordinates and right the one after its
      // last, so the gap between two neighbours is a plain subtraction.
      QLabel* label;
      int left, right;
    };
    std::vector<Extent> extents;
    // Listed in their order from left to right, which the comparison of neighbours below relies
    // on.
    for (QLabel* label : {f().labelDownFileSize, f().labelDownPercent, f().labelRemainTime, f().labelSpeed}) {
      if (label->text().isEmpty()) continue;
      // contentsRect() is relative to the label; adding the label's position puts all four texts
      // into the coordinates of the strip.
      const QRect area = label->contentsRect().translated(label->pos());
      const int width = label->fontMetrics().horizontalAdvance(label->text());
      EXPECT_LE(width, area.width()) << label->objectName().toStdString() << " is cut";
      // QRect::right() is the last pixel inside, hence the + 1. In an area from 100 to 149, a
      // right-aligned text 30 wide starts at 149 + 1 - 30 = 120.
      const int left = label->alignment() & Qt::AlignRight ? area.right() + 1 - width : area.left();
      extents.push_back({label, left, left + width});
      // mapTo wants a point relative to the label, so the label's x is taken off again before the
      // end of the text is mapped to the row.
      EXPECT_LE(label->mapTo(row.get(), QPoint(left - label->x() + width, 0)).x(), row->width())
          << label->objectName().toStdString() << " runs past the row";
    }
    // Neighbouring texts need 8 pixels between them. Empty ones were left out above, so with a
    // single text there is nothing to compare.
    for (size_t i = 1; i < extents.size(); ++i) {
      EXPECT_GE(extents[i].left - extents[i - 1].right, 8)
          << extents[i - 1].label->text().toStdString() << " runs into " << extents[i].label->text().toStdString();
    }
  }
  // A row without a record must not keep the name or the tool tip of the one before.
  row->updateView(nullptr);
  EXPECT_TRUE(f().labelName->text().isEmpty());
  EXPECT_TRUE(f().labelName->toolTip().isEmpty());
}

// The icon strip of a hovered row: each offered icon is drawn in the picture, the
// others are not there. The picture is kept in the test's temporary folder.
TEST_F(DownloadItemViewTest, AHoveredRowDrawsItsIconStrip) {
  window.resize(840, 80);
  row->resize(840, 80);
  task.name = "示例视频文件.mp4";
  task.downSize = 734003200;
  task.fileSize = 1073741824;
  task.speed = 3 * 1048576;
  show(1);
  // Sent before the window appears, so the strip is already switched on when the window is shown
  // and laid out.
  QHoverEvent enter(QEvent::HoverEnter, QPointF(5, 5), QPointF(-1, -1));
  QApplication::sendEvent(row.get(), &enter);
  window.show();
  QCoreApplication::processEvents();
  const QImage picture = row->grab().toImage();
  // Only for looking at by eye: the result of save() is ignored, so a picture that cannot be
  // written does not fail the test.
  picture.save(QString::fromStdString(::testing::TempDir()) + "download_item_view.png");

  // An icon is drawn when its label's area in the picture is not one flat colour.
  auto drawn = [&](QLabel* label) {
    // The labels sit inside the strip, so their position has to be mapped to the row before it can
    // be used in the picture.
    const QRect area(label->mapTo(row.get(), QPoint(0, 0)), label->size());
    // The corner pixel serves as the background, and one pixel of another colour is enough to
    // count as drawn.
    const QColor first = picture.pixelColor(area.topLeft());
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x)
        if (picture.pixelColor(x, y) != first) return true;
    return false;
  };
  // Expected for a running, single video with a web link: detail needs a task with several files,
  // recover a recycled task and open-magnet a magnet link.
  const struct {
    QLabel* label;
    bool shown;
  } icons[] = {
      {f().labelMenuStartOrStop, true}, {f().labelMenuDelete, true},   {f().labelMenuPlay, true},
      {f().labelMenuFolder, true},      {f().labelMenuCopyLink, true}, {f().labelMenuDetail, false},
      {f().labelMenuRecover, false},    {f().labelOpenMagnet, false},
  };
  for (const auto& icon : icons) {
    SCOPED_TRACE(icon.label->toolTip().toStdString());
    EXPECT_EQ(icon.label->isVisible(), icon.shown);
    // Hidden icons are not looked for in the picture, since other things may be drawn where they
    // would be.
    if (icon.shown) {
      EXPECT_TRUE(drawn(icon.label));
      // The whole icon has to lie within the row, or part of it would be clipped and could not be
      // pressed.
      EXPECT_TRUE(row->rect().contains(QRect(icon.label->mapTo(row.get(), QPoint(0, 0)), icon.label->size())));
    }
  }
  EXPECT_EQ(f().labelName->text(), "示例视频文件.mp4");
}

}  // namespace
}  // namespace nimbrel

#include "download_item_view_test.moc"
