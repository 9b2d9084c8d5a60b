#include <QFileDialog>
#include <QPointer>
#include <QPushButton>

#include "qt/ui/main_window_form.h"
#include "tests/qt/ui/torrent_window_fixture.h"

namespace nimbrel::test {
namespace {

using MainWindowTorrentTest = TorrentWindowFixture;

// "打开种子": the file chooser (titled, in the download folder, .torrent files), then
// the file-selection dialog on the chosen file; confirming adds the torrent task.
TEST_F(MainWindowTorrentTest, TheOpenTorrentButtonChoosesAFileThenItsFiles) {
  std::filesystem::create_directories(files.file("Two"));
  std::filesystem::create_directories(downloadDir());
  writeRandomFile(files.file("Two/x.mkv"), 5000, 11);
  writeRandomFile(files.file("Two/y.txt"), 600, 12);
  const std::string chosen = mktorrentOf(files, "Two");
  QString title, folder, filter;
  actOnNextModal<QFileDialog>([&](QFileDialog* chooser) {
    title = chooser->windowTitle();
    folder = chooser->directory().absolutePath();
    filter = chooser->nameFilters().join(";");
    EXPECT_EQ(chooser->fileMode(), QFileDialog::ExistingFiles);
    chooser->selectFile(QString::fromStdString(chosen));
    static_cast<QDialog*>(chooser)->accept();
  });
  std::string shownPath;
  actOnNextModal<QTTorrentInfoDialog>([&](QTTorrentInfoDialog* dialog) {
    shownPath = dialog->getTorrentPath();
    EXPECT_EQ(dialog->parentWidget(), window.get());
    if (QTTorrentInfoItemView* row = dialog->row(1)) row->form()->checkBox->click();
    dialog->form()->btnDownload->click();
    dialog->close();
  });
  QTest::mouseClick(window->form()->btnOpenTorrent, Qt::LeftButton);
  EXPECT_EQ(title, QStringLiteral("选择种子文件"));
  EXPECT_EQ(folder.toStdString(), downloadDir());
  EXPECT_EQ(filter, "Torrents(*.torrent)");
  EXPECT_EQ(shownPath, chosen);
  DownloadModel* record = service->findDownload(chosen);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->name, "Two");
  EXPECT_EQ(record->selectedIndexes, (std::vector<int32_t>{1}));

  // Cancelling the chooser opens nothing.
  actOnNextModal<QFileDialog>([](QFileDialog* chooser) { chooser->reject(); });
  QTest::mouseClick(window->form()->btnOpenTorrent, Qt::LeftButton);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// A magnet task's open label shows the file list of the .torrent it fetched.
TEST_F(MainWindowTorrentTest, TheRowsServiceOpensTheFetchedTorrentsFileList) {
  std::string shownPath;
  int rows = 0;
  actOnNextModal<QTTorrentInfoDialog>([&](QTTorrentInfoDialog* dialog) {
    shownPath = dialog->getTorrentPath();
    rows = dialog->form()->listWidget->count();
    dialog->close();
  });
  backend->showTorrentFileList(window.get(), QString::fromStdString(torrent));
  EXPECT_EQ(shownPath, torrent);
  EXPECT_EQ(rows, 5);
}

TEST_F(MainWindowTorrentTest, TheRowsSubTaskIconOpensTheView) {
  window->slot_updateListView();
  QListWidget* list = window->form()->listWidget;
  ASSERT_EQ(list->count(), 1);
  auto* row = static_cast<DownloadItemView*>(list->itemWidget(list->item(0)));
  ASSERT_EQ(row->task(), task);
  EXPECT_FALSE(row->form()->labelMenuDetail->isHidden());
  QTest::mousePress(row->form()->labelMenuDetail, Qt::LeftButton);
  EXPECT_TRUE(qtWaitFor([&] { return shownView() != nullptr; }, 3000));
  EXPECT_EQ(shownView()->form()->labelTitle->text(), "Five");
}

// A record deleted for good is soon freed: no view opens on it, and an open view lets
// go of it and closes.
TEST_F(MainWindowTorrentTest, ADeletedTaskOpensNothingAndClosesItsView) {
  QPointer<QTTorrentSubDetailView> view = openView();
  ASSERT_FALSE(view.isNull());
  postMyEvent(window.get(), ShowSubTaskDetail, task);
  service->recycleDownload(torrent);
  service->deleteDownload(torrent);
  service->waitForDatabase();  // the record is freed
  QCoreApplication::processEvents();
  EXPECT_EQ(window->findChildren<QTTorrentSubDetailView*>().size(), 1);  // the event opened nothing
  EXPECT_TRUE(qtWaitFor([&] { return view.isNull(); }, 3000));
}

}  // namespace
}  // namespace nimbrel::test
