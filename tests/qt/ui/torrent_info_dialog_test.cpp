/*
 * Checks the dialog that lists a torrent's files and turns the ticks into a download task. The
 * first fixture builds a torrent in a temporary folder, opens the dialog on it, clicks boxes, and
 * reads the outcome from the labels, the file entries, the service's task record and the calls
 * logged by the test engine. The entries hold the selection, and the boxes and summary show it.
 * Row numbers and positions in the torrent differ, because padding files are not listed. The last
 * fixture drives the same dialog against the real engine with local seeders.
 */
#include "qt/ui/torrent_info_dialog.h"

#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QtTest/QTest>
#include <filesystem>

#include "engine/common/engine_config.h"
#include "engine/common/file_names.h"
#include "qt/ui/torrent_info_item_view.h"
#include "tests/engine/bittorrent/torrent_test_helpers.h"
#include "tests/qt/service_fixture.h"
#include "tests/qt/ui/ui_test_helpers.h"
#include "tests/support/qt/torrent_builder.h"
#include "ui_torrent_info_dialog.h"
#include "ui_torrent_info_item_view.h"

namespace nimbrel::test {
namespace {

// The mktorrent fixture, files in name order (index: name, bytes, category):
// 0 ___padding_file_0 300 (left out), 1 cover.jpg 500 picture, 2 empty.nfo 0 other,
// 3 ep1.mkv 3000 video, 4 ep2.MP4 2000 video, 5 extras/archive.zip 900 archive,
// 6 notes.txt 100 document, 7 theme.mp3 700 music. Row i shows file i + 1.
class TorrentInfoDialogTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    makeService(true, torrentFileHelpers());
    std::filesystem::create_directories(files.file("Show/extras"));
    const std::pair<const char*, int> content[] = {
        {"Show/___padding_file_0", 300}, {"Show/cover.jpg", 500},  {"Show/empty.nfo", 0},
        {"Show/ep1.mkv", 3000},          {"Show/ep2.MP4", 2000},   {"Show/extras/archive.zip", 900},
        {"Show/notes.txt", 100},         {"Show/theme.mp3", 700}};
    uint32_t seed = 1;
    // Each file gets its own seed, so no two files are filled from the same one.
    for (const auto& [name, size] : content) writeRandomFile(files.file(name), static_cast<uint64_t>(size), seed++);
    torrent = mktorrentOf(files, "Show");
  }
  // The dialog was given a plain pointer to the service, so it goes before the base fixture is
  // torn down.
  void TearDown() override {
    dialog.reset();
    ServiceFixture::TearDown();
  }

  // Replaces any dialog opened before; the returned pointer stays owned by the fixture and ends
  // with the next call.
  QTTorrentInfoDialog* open(const std::string& path) {
    dialog = std::make_unique<QTTorrentInfoDialog>(nullptr, service.get());
    dialog->fillFileList(QString::fromStdString(path));
    return dialog.get();
  }
  Ui_QTTorrentInfoDialog& ui() { return *dialog->form(); }
  // Needs the row's widget to exist, which in a long list is so only once the row has come into
  // view.
  QCheckBox* box(int row) { return dialog->row(row)->form()->checkBox; }
  // "1010110": the ticked state of every row's box, and of every entry, which must agree.
  std::string ticks() {
    std::string text;
    for (int i = 0; i < ui().listWidget->count(); ++i) {
      const bool shown = box(i)->isChecked();
      // List row i and entry i describe the same file, so one index serves both.
      EXPECT_EQ(shown, dialog->getFileList()->files[static_cast<size_t>(i)]->selected) << i;
      text += shown ? '1' : '0';
    }
    return text;
  }
  // One digit per box in the order all, video, music, picture, others, the order used by the
  // expected strings in the tests.
  std::string categoryBoxes() {
    std::string text;
    for (QCheckBox* b : {ui().checkBoxSelectAll, ui().checkBoxSelectVideo, ui().checkBoxSelectMusic,
                         ui().checkBoxSelectPicture, ui().checkBoxSelectOthers}) {
      text += b->isChecked() ? '1' : '0';
    }
    return text;
  }
  QString summary() { return ui().labelSelectStatus->text(); }
  // A click on the box's tick mark, as the user makes it.
  void clickBox(int row) { QTest::mouseClick(box(row), Qt::LeftButton, {}, QPoint(8, box(row)->height() / 2)); }
  std::vector<DownloadModel*> records() {
    std::vector<DownloadModel*> all;
    for (int view : {1, 2, 3}) service->getDownloadList(all, view);
    return all;
  }

  // Holds both the content and the .torrent files made from it.
  TempDir files;
  std::string torrent;
  std::unique_ptr<QTTorrentInfoDialog> dialog;
};

// Covers the placeholders a dialog shows between its construction and fillFileList.
TEST_F(TorrentInfoDialogTest, FormBeforeFilling) {
  dialog = std::make_unique<QTTorrentInfoDialog>(nullptr, service.get());
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("种子详情"));
  EXPECT_EQ(dialog->size(), QSize(522, 621));
  // Equal minimum and maximum sizes mean the user can't resize the dialog.
  EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
  EXPECT_EQ(ui().labelName->text(), QStringLiteral("无种子信息"));
  EXPECT_EQ(ui().labelTotalFileSize->text(), "0G");
  EXPECT_EQ(summary(), QStringLiteral("已选：0文件 0G"));
  EXPECT_EQ(ui().btnDownload->text(), QStringLiteral("立即下载"));
  EXPECT_FALSE(ui().label->pixmap(Qt::ReturnByValue).isNull());
  // There is no file list until fillFileList has run, so callers can't assume one.
  EXPECT_EQ(dialog->getFileList(), nullptr);
}

TEST_F(TorrentInfoDialogTest, NewMultiFileTorrentListsEveryFileButThePaddingUnticked) {
  open(torrent);
  EXPECT_EQ(ui().labelName->text(), "Show");
  EXPECT_EQ(dialog->getTorrentName(), "Show");
  // The total counts the padding file although it has no row: 7500 bytes / 1024 = 7.3 K. Ticking
  // every row adds up to 7200 bytes, which the summary shows as 7.0 K.
  EXPECT_EQ(ui().labelTotalFileSize->text(), "7.3 K");
  EXPECT_EQ(ui().listWidget->selectionMode(), QAbstractItemView::NoSelection);
  // The untouched summary has its own wording; after the first tick it changes to the short form
  // with an ASCII colon, and it does not come back when the count returns to 0.
  EXPECT_EQ(summary(), QStringLiteral("已选：0文件 0G"));
  struct Row {
    const char* name;
    const char* type;
    const char* size;
  } rows[] = {{"cover.jpg", "图片", "500 B"}, {"empty.nfo", "其他", "0 B"},     {"ep1.mkv", "视频", "2.9 K"},
              {"ep2.MP4", "视频", "2.0 K"},  {"archive.zip", "压缩", "900 B"}, {"notes.txt", "文档", "100 B"},
              {"theme.mp3", "音乐", "700 B"}};
  ASSERT_EQ(ui().listWidget->count(), 7);
  for (int i = 0; i < 7; ++i) {
    const Ui_QTTorrentInfoItemView& row = *dialog->row(i)->form();
    EXPECT_EQ(row.checkBox->text(), QString::fromUtf8(rows[i].name)) << i;
    EXPECT_EQ(row.labelType->text(), QString::fromUtf8(rows[i].type)) << i;
    EXPECT_EQ(row.labelSize->text(), rows[i].size) << i;
    // The row points at the dialog's own entry, not at a copy, so a tick made in the row is what
    // confirming reads.
    EXPECT_EQ(dialog->row(i)->fileEntry(), dialog->getFileList()->files[static_cast<size_t>(i)].get());
    EXPECT_EQ(ui().listWidget->item(i)->sizeHint(), QSize(495, 40));
  }
  EXPECT_EQ(ticks(), "0000000");
}

TEST_F(TorrentInfoDialogTest, SingleFileTorrentIsNamedAfterItsFile) {
  writeRandomFile(files.file("one.iso"), 4096, 9);
  open(mktorrentOf(files, "one.iso"));
  EXPECT_EQ(ui().labelName->text(), "one.iso");
  EXPECT_EQ(dialog->getTorrentName(), "one.iso");
  EXPECT_EQ(ui().labelTotalFileSize->text(), "4.0 K");
  ASSERT_EQ(ui().listWidget->count(), 1);
  EXPECT_EQ(box(0)->text(), "one.iso");
  EXPECT_EQ(summary(), QStringLiteral("已选：0文件 0G"));
  // click() emits the clicked signal as a user's click does, which setChecked() would not.
  box(0)->click();
  ui().btnDownload->click();
  DownloadModel* record = service->findDownload(dialog->getTorrentPath());
  ASSERT_NE(record, nullptr);
  EXPECT_FALSE(record->isMulti);
  EXPECT_EQ(record->name, "one.iso");
  // A single file lands directly in the download folder; a torrent of many files gets a folder of
  // its own below it.
  EXPECT_EQ(record->savePath, downloadDir());
  EXPECT_EQ(std::vector<int32_t>(record->selectedIndexes), std::vector<int32_t>{0});
}

// Each category box sets its own files to its new state and leaves the others; "全选"
// sets every file, and unticking it unticks the four category boxes too.
TEST_F(TorrentInfoDialogTest, CategoryBoxesTickTheirFiles) {
  open(torrent);
  // The steps run in order on one dialog, each starting from the state the previous one left. The
  // box is a member pointer, so the table can name it before it is applied to the form.
  struct Step {
    QCheckBox* Ui_QTTorrentInfoDialog::*box;
    const char* ticks;
    const char* boxes;  // all, video, music, picture, others
    const char* summary;
  } steps[] = {
      {&Ui_QTTorrentInfoDialog::checkBoxSelectVideo, "0011000", "01000", "已选:2 4.9 K"},
      {&Ui_QTTorrentInfoDialog::checkBoxSelectMusic, "0011001", "01100", "已选:3 5.6 K"},
      {&Ui_QTTorrentInfoDialog::checkBoxSelectVideo, "0000001", "00100", "已选:1 700 B"},
      {&Ui_QTTorrentInfoDialog::checkBoxSelectOthers, "0100111", "00101", "已选:4 1.7 K"},
      {&Ui_QTTorrentInfoDialog::checkBoxSelectPicture, "1100111", "00111", "已选:5 2.1 K"},
      {&Ui_QTTorrentInfoDialog::checkBoxSelectMusic, "1100110", "00011", "已选:4 1.5 K"},
      {&Ui_QTTorrentInfoDialog::checkBoxSelectAll, "1111111", "10011", "已选:7 7.0 K"},
      {&Ui_QTTorrentInfoDialog::checkBoxSelectAll, "0000000", "00000", "已选:0 0 B"},
      {&Ui_QTTorrentInfoDialog::checkBoxSelectAll, "1111111", "10000", "已选:7 7.0 K"},
      {&Ui_QTTorrentInfoDialog::checkBoxSelectOthers, "1111111", "10001", "已选:7 7.0 K"},
      {&Ui_QTTorrentInfoDialog::checkBoxSelectOthers, "1011001", "10000", "已选:4 6.1 K"},
  };
  int n = 0;
  for (const Step& step : steps) {
    (ui().*step.box)->click();
    // "Others" takes in every type without a box of its own: here the other, archive and document
    // files, rows 1, 4 and 5. Ticking "全选" leaves the category boxes as they were, and unticking a
    // category later leaves "全选" ticked although some files are now off.
    EXPECT_EQ(ticks(), step.ticks) << n;
    EXPECT_EQ(categoryBoxes(), step.boxes) << n;
    // Sizes are sums over the ticked files divided by 1024. Video gives 3000 + 2000 = 5000 bytes,
    // 4.9 K; with music it is 5700 bytes, 5.6 K. Below 1024 the plain byte count is shown, as in
    // 700 B.
    EXPECT_EQ(summary(), QString::fromUtf8(step.summary)) << n;
    ++n;
  }
}

TEST_F(TorrentInfoDialogTest, RowBoxesTickTheirFileAndTheSummaryFollows) {
  open(torrent);
  dialog->show();
  // The mouse clicks aim at a point inside the box, so the window must be laid out and on screen
  // first.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
  clickBox(2);
  EXPECT_EQ(ticks(), "0010000");
  EXPECT_EQ(summary(), QStringLiteral("已选:1 2.9 K"));
  // A file of no bytes is ticked like any other.
  clickBox(1);
  EXPECT_EQ(ticks(), "0110000");
  // The count rises while the size stays, since empty.nfo adds 0 bytes.
  EXPECT_EQ(summary(), QStringLiteral("已选:2 2.9 K"));
  clickBox(2);
  EXPECT_EQ(ticks(), "0100000");
  // One ticked file of no bytes still counts as a selection, and its size reads 0 B, not the 0G
  // placeholder.
  EXPECT_EQ(summary(), QStringLiteral("已选:1 0 B"));
  // Ticking state from code is no user action: nothing follows.
  box(0)->setChecked(true);
  // setChecked() emits no clicked signal, so the entry keeps its old value and box and entry
  // disagree for the moment.
  EXPECT_FALSE(dialog->getFileList()->files[0]->selected);
  // Brings the box back in line with its entry.
  box(0)->setChecked(false);
}

// Confirming hands over each file's position in the torrent, not its row number.
TEST_F(TorrentInfoDialogTest, ConfirmingCreatesATorrentTaskWithExactlyTheTickedFiles) {
  open(torrent);
  QPointer<QTTorrentInfoDialog> shown(dialog.get());
  dialog->show();
  ui().btnDownload->click();  // nothing ticked: nothing happens, the dialog stays
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(records().empty());

  // The rows are clicked out of order on purpose: the task must list its files in torrent order
  // all the same.
  box(2)->click();  // ep1.mkv, index 3
  box(1)->click();  // empty.nfo, index 2
  box(5)->click();  // notes.txt, index 6
  ui().btnDownload->click();
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(dialog->result(), QDialog::Accepted);

  ASSERT_EQ(records().size(), 1u);
  DownloadModel* record = service->findDownload(torrent);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->name, "Show");
  EXPECT_TRUE(record->isMulti);
  EXPECT_FALSE(record->isSingle);
  EXPECT_EQ(record->savePath, downloadDir() + "/Show");
  // Rows 2, 1 and 5 become positions 3, 2 and 6, because the padding file holds position 0; the
  // result is sorted.
  EXPECT_EQ(record->selectedIndexes, (std::vector<int32_t>{2, 3, 6}));
  // Every listed file gets a sub-item, ticked or not; isSelected tells them apart. Sub-items
  // follow the row numbers, so subItems[4] is the file at position 5.
  ASSERT_EQ(record->subItems.size(), 7u);
  std::string selected;
  for (DownloadModel* sub : record->subItems) selected += sub->isSelected ? '1' : '0';
  EXPECT_EQ(selected, "0110010");
  // The file's folder inside the torrent becomes part of its save path.
  EXPECT_EQ(record->subItems[4]->savePath, downloadDir() + "/Show/extras");
  ASSERT_TRUE(waitStatus(torrent, DOWN_STATUS_RUNNING));
  const auto calls = engine->calls();
  // The first call the engine saw must be the one that adds the torrent, with the same positions
  // as the record.
  ASSERT_EQ(calls.front().operation, "addTorrent");
  EXPECT_EQ(calls.front().indexes, (std::vector<int>{2, 3, 6}));
}

TEST_F(TorrentInfoDialogTest, ReopeningATaskTicksItsSelection) {
  // Positions 1 and 3 are cover.jpg and ep1.mkv, shown in rows 0 and 2: 500 + 3000 = 3500 bytes,
  // 3.4 K.
  service->addTorrentDownload(torrent, "Show", {1, 3}, true);
  open(torrent);
  EXPECT_EQ(ticks(), "1010000");
  EXPECT_EQ(summary(), QStringLiteral("已选:2 3.4 K"));
  // The category boxes are not worked out from a restored selection: the only picture is ticked,
  // yet the picture box stays off.
  EXPECT_EQ(categoryBoxes(), "00000");
}

// The selection of a running task changes on the fly: a finished file stays finished
// (and is not fetched again), newly ticked files are handed to the engine task.
TEST_F(TorrentInfoDialogTest, ChangingTheSelectionOfARunningTaskKeepsFinishedFiles) {
  service->addTorrentDownload(torrent, "Show", {3, 4}, true);
  ASSERT_TRUE(waitStatus(torrent, DOWN_STATUS_RUNNING));
  DownloadModel* record = service->findDownload(torrent);
  const int taskId = record->taskId;
  // The task's figures match its two files: 3000 + 2000 = 5000 bytes in all, 3000 + 500 = 3500 of
  // them done.
  engine->setStatus(taskId, 5000, 3500, 100, TASK_STATE_RUNNING);
  engine->setSubStatus(taskId, 3, 3000, 3000, TASK_STATE_COMPLETE);
  engine->setSubStatus(taskId, 4, 2000, 500, TASK_STATE_RUNNING);
  // The record learns the engine's figures through a poll, so the finished file shows only after
  // this call.
  service->pollDownloads();
  // subItems[2] is the file at position 3, as the padding file has no sub-item.
  ASSERT_EQ(record->subItems[2]->downStatus, DOWN_STATUS_COMPLETED);

  open(torrent);
  EXPECT_EQ(ticks(), "0011000");
  box(6)->click();  // theme.mp3, index 7
  box(0)->click();  // cover.jpg, index 1
  ui().btnDownload->click();

  EXPECT_EQ(record->downStatus, DOWN_STATUS_RUNNING);
  // The same id shows that the running engine task was changed in place, not stopped and replaced.
  EXPECT_EQ(record->taskId, taskId);
  // The record keeps the finished file 3 in its selection, although the engine's call below leaves
  // it out.
  EXPECT_EQ(record->selectedIndexes, (std::vector<int32_t>{1, 3, 4, 7}));
  EXPECT_EQ(record->subItems[2]->downStatus, DOWN_STATUS_COMPLETED);
  const auto calls = engine->calls();
  ASSERT_EQ(calls.back().operation, "select");
  EXPECT_EQ(calls.back().id, taskId);
  EXPECT_EQ(calls.back().indexes, (std::vector<int>{1, 4, 7}));  // the finished file is not fetched again
  // The one addTorrent is from the start of the task; confirming added no second one.
  EXPECT_EQ(engine->count("addTorrent"), 1);
}

TEST_F(TorrentInfoDialogTest, AFileThatIsNoDownloadableTorrentSaysWhyAndCreatesNoTask) {
  std::ofstream(files.file("page.torrent"), std::ios::binary) << "<html>moved</html>";
  writeBuiltTorrent(files.file("short.torrent"), "set", {{{"a"}, 20000}, {{"b"}, 20000}}, 1);
  // The reason is the general message, shown as the name and again in the error label; the detail
  // is a fragment that only the error label must hold.
  struct Case {
    std::string path;
    const char* reason;
    const char* detail;
  } cases[] = {{files.file("missing.torrent"), "无法打开种子文件", "No such file or directory"},
               {files.file("page.torrent"), "不是有效的种子文件", "position 0"},
               {files.file("short.torrent"), "种子文件内容有误，无法下载", "found 1"}};
  for (const Case& c : cases) {
    // A new dialog for each case, so no state carries over from the one before.
    open(c.path);
    EXPECT_EQ(ui().labelName->text(), QString::fromUtf8(c.reason)) << c.path;
    ASSERT_NE(dialog->errorLabel(), nullptr);
    const QString message = dialog->errorLabel()->text();
    EXPECT_TRUE(message.contains(QString::fromUtf8(c.reason))) << message.toStdString();
    EXPECT_TRUE(message.contains(QString::fromStdString(std::filesystem::path(c.path).filename().string())));
    EXPECT_TRUE(message.contains(c.detail)) << message.toStdString();
    EXPECT_TRUE(message.contains(QStringLiteral("未创建下载任务")));
    EXPECT_EQ(ui().listWidget->count(), 0);
    EXPECT_EQ(ui().labelTotalFileSize->text(), "0G");
    EXPECT_FALSE(ui().btnDownload->isEnabled());
    EXPECT_FALSE(ui().checkBoxSelectAll->isEnabled());
    // Shown first, so that isVisible() below proves the dialog was not closed.
    dialog->show();
    // A click on a disabled box does nothing.
    ui().checkBoxSelectAll->click();
    // Calls the slot directly, as a disabled button would not pass a click on; the slot itself has
    // to refuse when no torrent was read.
    QMetaObject::invokeMethod(dialog.get(), "on_btnDownload_clicked");
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(records().empty()) << c.path;
  }
}

// The .torrent of an existing task gone: the dialog says the task's files stay as they
// were, and they do.
TEST_F(TorrentInfoDialogTest, AnExistingTaskWhoseTorrentIsGoneKeepsItsFiles) {
  service->addTorrentDownload(torrent, "Show", {1, 3}, true);
  // The task was made while the torrent could still be read; only the dialog meets the missing
  // file.
  std::filesystem::remove(torrent);
  open(torrent);
  ASSERT_NE(dialog->errorLabel(), nullptr);
  const QString message = dialog->errorLabel()->text();
  EXPECT_TRUE(message.contains(QStringLiteral("无法打开种子文件"))) << message.toStdString();
  EXPECT_TRUE(message.contains(QStringLiteral("任务的下载文件未改变"))) << message.toStdString();
  // The wording for a new torrent must not appear, because here a task does exist.
  EXPECT_FALSE(message.contains(QStringLiteral("未创建下载任务"))) << message.toStdString();
  EXPECT_FALSE(ui().btnDownload->isEnabled());
  // As with a new torrent, the slot is called past the disabled button, and the selection must
  // come through unchanged.
  QMetaObject::invokeMethod(dialog.get(), "on_btnDownload_clicked");
  EXPECT_EQ(service->findDownload(torrent)->selectedIndexes, (std::vector<int32_t>{1, 3}));
}

// Separators inside a name become underscores, and ".." folders in a file's path are dropped. The
// dialog shows these names, and the task saves under the same ones.
TEST_F(TorrentInfoDialogTest, HostileNamesShowAndLandAsTheirSanitisedForm) {
  const std::string hostile = writeBuiltTorrent(
      files.file("hostile.torrent"), "../../evil",
      {{{"..", "..", "outside.mkv"}, 10}, {{"a/b", "c\\d.txt"}, 20}, {{"___pad"}, 30}, {{"ok.bin"}, 40}});
  open(hostile);
  // "../../evil" is one name, not a path: its two slashes turn into underscores and the dots stay.
  EXPECT_EQ(ui().labelName->text(), ".._.._evil");
  // Four files are in the torrent, but "___pad" is treated as padding and gets no row.
  ASSERT_EQ(ui().listWidget->count(), 3);
  EXPECT_EQ(box(0)->text(), "outside.mkv");
  EXPECT_EQ(box(1)->text(), "c_d.txt");
  ui().checkBoxSelectAll->click();
  ui().btnDownload->click();
  DownloadModel* record = service->findDownload(hostile);
  ASSERT_NE(record, nullptr);
  // Position 2 belongs to the padding file, so "全选" skips it and the numbers have a gap.
  EXPECT_EQ(record->selectedIndexes, (std::vector<int32_t>{0, 1, 3}));
  EXPECT_EQ(record->savePath, downloadDir() + "/.._.._evil");
  ASSERT_EQ(record->subItems.size(), 3u);
  // Both ".." parts are gone, which puts the file directly in the task's folder.
  EXPECT_EQ(record->subItems[0]->getLocalPath(), downloadDir() + "/.._.._evil/outside.mkv");
  // "a/b" is a single folder name and becomes "a_b"; the backslash in the file name is replaced in
  // the same way.
  EXPECT_EQ(record->subItems[1]->getLocalPath(), downloadDir() + "/.._.._evil/a_b/c_d.txt");
}

// Many files: every file has its list item at once, its row widget when it comes into
// view, showing the file's current tick.
TEST_F(TorrentInfoDialogTest, RowsOfALongListAreMadeAsTheyComeIntoView) {
  std::vector<BuiltFile> many;
  for (int i = 0; i < 3000; ++i) many.push_back({{"part " + std::to_string(i) + ".bin"}, 100});
  open(writeBuiltTorrent(files.file("many.torrent"), "many", many));
  QListWidget* list = ui().listWidget;
  ASSERT_EQ(list->count(), 3000);
  dialog->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
  // Rows are 40 pixels high and the dialog 621, so about 15 at most fit; the bounds leave room for
  // some made ahead.
  EXPECT_GT(dialog->rowWidgetCount(), 10);
  EXPECT_LT(dialog->rowWidgetCount(), 100);

  // Nearly all rows have no widget yet, so the tick has to be stored in the entries.
  ui().checkBoxSelectAll->click();
  // 3000 files of 100 bytes are 300000 bytes, and 300000 / 1024 = 293.0 K.
  EXPECT_EQ(summary(), QStringLiteral("已选:3000 293.0 K"));
  list->scrollToBottom();
  // Gives the event loop time to make the rows that the scroll brought into view.
  QTest::qWait(50);
  EXPECT_LT(dialog->rowWidgetCount(), 200);
  const QRect lastRect = list->visualItemRect(list->item(2999));
  // The rectangle is in viewport coordinates, so these two checks say that the last row lies
  // inside the visible part.
  EXPECT_GE(lastRect.top(), 0);
  EXPECT_LE(lastRect.bottom(), list->viewport()->height());
  auto* shown = static_cast<QTTorrentInfoItemView*>(list->itemWidget(list->item(2999)));
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->form()->checkBox->text(), "part 2999.bin");
  // This row was made after "全选" was clicked, so its tick can only come from its entry.
  EXPECT_TRUE(shown->form()->checkBox->isChecked());
  EXPECT_TRUE(shown->isVisible());
  ui().btnDownload->click();
  // Confirming reads the entries: files whose rows were never made are in the selection too.
  EXPECT_EQ(service->findDownload(dialog->getTorrentPath())->selectedIndexes.size(), 3000u);
}

TEST_F(TorrentInfoDialogTest, LongNamesAreShortenedWithTheWholeNameAsTooltip) {
  // 300 characters are more than the 255 bytes common file systems allow for one name.
  const std::string longName(300, 'n');
  const std::string built =
      writeBuiltTorrent(files.file("long.torrent"), longName, {{{longName + ".mkv"}, 10}, {{"short.txt"}, 20}});
  open(built);
  EXPECT_LE(ui().labelName->sizeHint().width(), 360);
  // Names longer than a file system holds are shown as they will land: cut to fit,
  // the extension kept, and the whole landed name as the tooltip of the elided text.
  EXPECT_EQ(ui().labelName->toolTip(), QString::fromStdString(nimbrel::fit_file_name(longName)));
  // U+2026 is the ellipsis that marks a shortened text.
  EXPECT_TRUE(box(0)->text().contains(QChar(0x2026)));
  EXPECT_EQ(box(0)->toolTip(), QString::fromStdString(nimbrel::fit_file_name(longName + ".mkv")));
  EXPECT_TRUE(box(0)->toolTip().endsWith(".mkv"));
  // A name that fits gets no tooltip, as there is nothing more to show.
  EXPECT_EQ(box(1)->toolTip(), QString());
  EXPECT_LE(box(0)->sizeHint().width(), 360);
}

// Through the dialog, the service and the real engine, each torrent from its own
// libtorrent seeder on loopback.
class TorrentInfoDialogRealEngineTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // The engine is built once per process; its play server wants a free port.
    static const bool configured = [] {
      // These values are set in a static initialiser, so they are written once, before the first
      // service is set up, and stay for later tests.
      EngineConfig::getInstance()->localServerPort = freeLoopbackPort();
      EngineConfig::getInstance()->btListenPort = 0;
      EngineConfig::getInstance()->dhtPort = 0;
      return true;
    }();
    (void)configured;
    DownloadServiceOptions options;  // the process's EngineManager, never shut down here
    options.pollIntervalMs = 50;
    // Built here instead of through makeService, since this service needs other options; the
    // helpers and both paths are set before init().
    service = std::make_unique<DownloadService>(options);
    service->setLinkHelpers(torrentFileHelpers());
    service->setCfgPath(dataDir());
    service->setBasePath(downloadDir());
    service->init();
  }
  void TearDown() override {
    // The engine belongs to the process and outlives this service, so its downloads are paused
    // before the service goes.
    service->pauseAllDownloads();
    ServiceFixture::TearDown();
  }

  // Ticks every file of torrent in the dialog, confirms, hands the seeder to the
  // task and waits for its end; returns the task's record.
  DownloadModel* downloadThroughTheDialog(const std::string& torrent, const LibtorrentPeer& seeder) {
    QTTorrentInfoDialog dialog(nullptr, service.get());
    dialog.fillFileList(QString::fromStdString(torrent));
    dialog.form()->checkBoxSelectAll->click();
    dialog.form()->btnDownload->click();
    // Only an EXPECT, so the code goes on after a failure; that is why the record is checked for
    // null below.
    EXPECT_TRUE(waitStatus(torrent, DOWN_STATUS_RUNNING));
    DownloadModel* record = service->findDownload(torrent);
    if (!record) return nullptr;
    // Retried until the engine accepts the peer, which reads as 0, since a task may not be ready
    // for one right after it starts.
    EXPECT_TRUE(waitFor([&] { return addPeer(record->taskId, seeder.host(), seeder.port()) == 0; }));
    EXPECT_TRUE(waitFor(
        [&] {
          // The waiting itself has to run Qt's event loop, or the record would not follow the
          // engine.
          QCoreApplication::processEvents();
          // Stops at any end, a failed one too; the caller checks whether the status is completed.
          return record->downStatus != DOWN_STATUS_RUNNING && record->downStatus != DOWN_STATUS_WAITING;
        },
        std::chrono::seconds(60)));
    return record;
  }
};

// Two different torrents of one file each, both named movie.bin: the second does not
// take the first one's finished file.
TEST_F(TorrentInfoDialogRealEngineTest, TwoSameNamedTorrentsEndAsTwoCorrectFiles) {
  // Two folders let both files carry the same name while their contents differ.
  TempDir first, second;
  // Sizes and seeds differ, so taking one file for the other would show. Both sizes are odd, so
  // the last piece is shorter than any power-of-two piece length.
  writeRandomFile(first.file("movie.bin"), 1500 * 1000 + 3, 31);
  writeRandomFile(second.file("movie.bin"), 900 * 1000 + 7, 32);
  const std::string firstTorrent = mktorrentOf(first, "movie.bin");
  const std::string secondTorrent = mktorrentOf(second, "movie.bin");
  // Each seeder serves one torrent and listens on a loopback address of its own.
  LibtorrentPeer firstSeeder(LibtorrentPeer::seeder(firstTorrent, first.path(), "127.0.0.2"));
  LibtorrentPeer secondSeeder(LibtorrentPeer::seeder(secondTorrent, second.path(), "127.0.0.3"));
  ASSERT_TRUE(firstSeeder.waitReady()) << firstSeeder.output();
  ASSERT_TRUE(secondSeeder.waitReady()) << secondSeeder.output();

  DownloadModel* a = downloadThroughTheDialog(firstTorrent, firstSeeder);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->downStatus, DOWN_STATUS_COMPLETED);
  // Started only after the first has finished, so movie.bin is already taken when this task gets
  // its name.
  DownloadModel* b = downloadThroughTheDialog(secondTorrent, secondSeeder);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->downStatus, DOWN_STATUS_COMPLETED);

  EXPECT_EQ(a->name, "movie.bin");
  // The number goes before the extension, so the file keeps its type.
  EXPECT_EQ(b->name, "movie (1).bin");
  EXPECT_EQ(a->getLocalPath(), downloadDir() + "/movie.bin");
  EXPECT_EQ(b->getLocalPath(), downloadDir() + "/movie (1).bin");
  EXPECT_EQ(a->downStatus, DOWN_STATUS_COMPLETED);  // still finished, and still its own bytes
  // Compared inside EXPECT_TRUE, as EXPECT_EQ would print megabytes of file content on a mismatch.
  EXPECT_TRUE(readFile(a->getLocalPath()) == readFile(first.file("movie.bin"))) << "the first file changed";
  EXPECT_TRUE(readFile(b->getLocalPath()) == readFile(second.file("movie.bin")))
      << "the second file is not its torrent's bytes";
}

}  // namespace
}  // namespace nimbrel::test
