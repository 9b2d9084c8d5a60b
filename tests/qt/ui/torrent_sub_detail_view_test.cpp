#include "qt/ui/torrent_sub_detail_view.h"

#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <cstdio>
#include <QTimer>

#include "tests/qt/ui/torrent_window_fixture.h"
#include "tests/support/qt/message_log.h"

namespace nimbrel::test {
namespace {

using TorrentSubDetailViewTest = TorrentWindowFixture;

TEST_F(TorrentSubDetailViewTest, CoversTheWindowWithTheSelectedFiles) {
  QTTorrentSubDetailView* view = openView();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->parentWidget(), window.get());
  EXPECT_EQ(view->geometry(), QRect(0, 0, 1000, 600));
  EXPECT_EQ(view->minimumSize(), QSize(1000, 600));
  EXPECT_EQ(view->maximumSize(), QSize(1000, 600));
  EXPECT_EQ(view->form()->labelTitle->text(), "Five");
  EXPECT_EQ(view->form()->labelSelectFiles->text(), QStringLiteral("更新下载文件"));
  ASSERT_NE(view->timer(), nullptr);
  EXPECT_EQ(view->timer()->interval(), 1000);
  EXPECT_TRUE(view->timer()->isActive());
  EXPECT_EQ(rowNames(view), (std::vector<std::string>{"a.mkv", "c.mp3", "e.jpg"}));
  QListWidget* list = view->form()->listWidget;
  EXPECT_EQ(list->item(0)->sizeHint(), QSize(840, 80));
  // A file row offers neither start/stop, delete, sub-tasks nor the link.
  auto* row = static_cast<DownloadItemView*>(list->itemWidget(list->item(0)));
  EXPECT_EQ(row->task(), task->subItems[0]);
  EXPECT_TRUE(row->form()->labelMenuStartOrStop->isHidden());
  EXPECT_TRUE(row->form()->labelMenuDelete->isHidden());
  EXPECT_TRUE(row->form()->labelMenuDetail->isHidden());
}

// The view's translucent grey lies over the window, not over its rows: a row shows
// its item's colour.
TEST_F(TorrentSubDetailViewTest, RowsShowTheirItemColour) {
  QTTorrentSubDetailView* view = openView();
  ASSERT_NE(view, nullptr);
  QListWidget* list = view->form()->listWidget;
  ASSERT_EQ(list->count(), 3);
  QCoreApplication::processEvents();
  QWidget* viewport = list->viewport();
  const QImage picture = viewport->grab().toImage();
  for (int i = 0; i < 3; ++i) {
    QWidget* row = list->itemWidget(list->item(i));
    // Right of the name, left of the icon strip, and beside the size texts.
    for (QPoint point : {QPoint(450, 12), QPoint(450, 55)}) {
      EXPECT_EQ(picture.pixelColor(row->mapTo(viewport, point)), QColor(0xF1, 0xF1, 0xF1)) << i;
    }
  }
}

// 3 rows, then 1, then 5, then none, as the selection changes.
TEST_F(TorrentSubDetailViewTest, RowsFollowTheSelection) {
  QTTorrentSubDetailView* view = openView();
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(rowNames(view).size(), 3u);
  QListWidget* list = view->form()->listWidget;
  QWidget* firstRow = list->itemWidget(list->item(0));

  chooseFiles(view, {2});  // only c.mp3
  EXPECT_EQ(task->selectedIndexes, (std::vector<int32_t>{2}));
  EXPECT_TRUE(qtWaitFor([&] { return rowNames(view) == std::vector<std::string>{"c.mp3"}; }, 3000));
  EXPECT_EQ(list->itemWidget(list->item(0)), firstRow);  // rows are reused by position

  chooseFiles(view, {0, 1, 2, 3, 4});
  EXPECT_TRUE(qtWaitFor(
      [&] { return rowNames(view) == std::vector<std::string>{"a.mkv", "b.txt", "c.mp3", "d.zip", "e.jpg"}; }, 3000));

  // No file left: the list empties at the next refresh.
  service->addTorrentDownload(torrent, "Five", {}, true);
  EXPECT_TRUE(qtWaitFor([&] { return list->count() == 0; }, 3000));
  EXPECT_TRUE(view->isVisible());
}

TEST_F(TorrentSubDetailViewTest, RowsShowTheFilesProgress) {
  ASSERT_TRUE(waitStatus(torrent, DOWN_STATUS_RUNNING));
  engine->setStatus(task->taskId, 9000, 4000, 10, TASK_STATE_RUNNING);
  engine->setSubStatus(task->taskId, 0, 1000, 1000, TASK_STATE_COMPLETE);
  engine->setSubStatus(task->taskId, 2, 3000, 3000, TASK_STATE_COMPLETE);
  service->pollDownloads();
  MessageLog log;
  QTTorrentSubDetailView* view = openView();
  ASSERT_NE(view, nullptr);
  // The diagnostic line the end-to-end run reads, written when the counts change.
  EXPECT_TRUE(log.contains(QString::fromStdString("Sub-task view of \"" + torrent + "\": 3 files, 2 complete")));
  QListWidget* list = view->form()->listWidget;
  auto speedOf = [&](int i) {
    return static_cast<DownloadItemView*>(list->itemWidget(list->item(i)))->form()->labelSpeed->text();
  };
  EXPECT_EQ(speedOf(0), QStringLiteral("已完成"));
  EXPECT_EQ(speedOf(1), QStringLiteral("已完成"));
  EXPECT_EQ(speedOf(2), QStringLiteral("队列等待中"));  // not started by the engine yet
  engine->setSubStatus(task->taskId, 4, 5000, 2500, TASK_STATE_RUNNING);
  service->pollDownloads();
  EXPECT_TRUE(qtWaitFor([&] { return speedOf(2) != QStringLiteral("队列等待中"); }, 3000));
}

TEST_F(TorrentSubDetailViewTest, TheBackdropClosesTheViewAndTheListDoesNot) {
  QPointer<QTTorrentSubDetailView> view = openView();
  ASSERT_FALSE(view.isNull());
  QListWidget* list = view->form()->listWidget;
  QTest::mousePress(list->viewport(), Qt::LeftButton, {}, QPoint(400, 400));
  QTest::mousePress(view->form()->labelTitle, Qt::LeftButton);
  EXPECT_TRUE(view->isVisible());
  EXPECT_NE(view->timer(), nullptr);

  // The grey area left of the list.
  QTest::mousePress(view->form()->label_2, Qt::LeftButton, {}, QPoint(60, 300));
  EXPECT_FALSE(view.isNull());
  EXPECT_FALSE(view->isVisible());
  EXPECT_EQ(view->timer(), nullptr);
  EXPECT_TRUE(qtWaitFor([&] { return view.isNull(); }, 3000));

  // A new view each time.
  QPointer<QTTorrentSubDetailView> again = openView();
  ASSERT_FALSE(again.isNull());
  EXPECT_EQ(rowNames(again).size(), 3u);
}

// A torrent of many files: only the rows that have been in view hold a row widget,
// and a row scrolled into view shows its own file, at once and at later refreshes.
TEST_F(TorrentSubDetailViewTest, RowsOfManyFilesAreMadeAsTheyComeIntoView) {
  constexpr int kFiles = 300;
  std::filesystem::create_directories(files.file("Many"));
  std::vector<int> all;
  char name[32];
  for (int i = 0; i < kFiles; ++i) {
    std::snprintf(name, sizeof name, "Many/f%03d.bin", i);
    writeRandomFile(files.file(name), 100, static_cast<uint32_t>(i + 1));
    all.push_back(i);
  }
  const std::string many = mktorrentOf(files, "Many");
  service->addTorrentDownload(many, "Many", all, true);
  DownloadModel* manyTask = service->findDownload(many);
  ASSERT_NE(manyTask, nullptr);
  postMyEvent(window.get(), ShowSubTaskDetail, manyTask);
  QCoreApplication::processEvents();
  QTTorrentSubDetailView* view = shownView();
  ASSERT_NE(view, nullptr);
  QListWidget* list = view->form()->listWidget;
  ASSERT_EQ(list->count(), kFiles);
  const int inView = list->viewport()->height() / 80 + 2;
  auto rowsMade = [&] {
    int made = 0;
    for (int i = 0; i < list->count(); ++i) made += list->itemWidget(list->item(i)) != nullptr;
    return made;
  };
  auto nameOf = [&](int i) {
    auto* row = static_cast<DownloadItemView*>(list->itemWidget(list->item(i)));
    return row != nullptr ? row->form()->labelName->text().toStdString() : std::string("(no row)");
  };
  EXPECT_EQ(nameOf(0), "f000.bin");
  EXPECT_GE(rowsMade(), 1);
  EXPECT_LE(rowsMade(), inView);
  EXPECT_EQ(list->itemWidget(list->item(kFiles - 1)), nullptr);

  list->scrollToItem(list->item(250));
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(nameOf(250), "f250.bin");
  EXPECT_EQ(static_cast<DownloadItemView*>(list->itemWidget(list->item(250)))->task(), manyTask->subItems[250]);
  EXPECT_LE(rowsMade(), 2 * inView);
  view->slot_updateListView();
  EXPECT_EQ(nameOf(250), "f250.bin");
  EXPECT_EQ(list->count(), kFiles);
}

}  // namespace
}  // namespace nimbrel::test
