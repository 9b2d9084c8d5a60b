#include "qt/ui/main_window.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <functional>
#include <QtTest/QTest>
#include <sqlite3.h>

#include "qt/ui/add_download_dialog.h"
#include "qt/ui/download_item_view.h"
#include "qt/ui/main_window_form.h"
#include "qt/ui/pop_up.h"
#include "qt/ui/qt_setting_view.h"
#include "qt/ui/service_row_backend.h"
#include "tests/qt/service_fixture.h"
#include "tests/qt/ui/ui_test_helpers.h"
#include "ui_download_item_view.h"

namespace nimbrel::test {
namespace {

class MainWindowTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    makeService();
    backend = std::make_unique<ServiceRowBackend>(service.get());
    DownloadItemView::setBackend(backend.get());
    window = std::make_unique<MainWindow>(service.get());
    window->setTrayAvailableForTesting(0);
  }
  void TearDown() override {
    window.reset();
    DownloadItemView::setBackend(nullptr);
    ServiceFixture::TearDown();
  }
  Ui_MainWindow& ui() { return *window->form(); }
  QListWidget* list() { return ui().listWidget; }
  DownloadItemView* row(int i) { return static_cast<DownloadItemView*>(list()->itemWidget(list()->item(i))); }
  std::string link(int i) { return "http://127.0.0.1:9/file" + std::to_string(i) + ".bin"; }
  void addLinks(int count) {
    for (int i = 0; i < count; ++i) service->addDownload(link(i), "file" + std::to_string(i) + ".bin");
  }
  QString buttons() {
    QString text;
    for (QPushButton* b : {ui().btnStartAll, ui().btnStopAll, ui().btnDeleteAll}) {
      text += b->isVisibleTo(window.get()) ? (b->isEnabled() ? "E" : "d") : "-";
    }
    return text;
  }

  void deleteWhileLinkZeroFinishes(int rows, int rowAsked);

  std::unique_ptr<ServiceRowBackend> backend;
  std::unique_ptr<MainWindow> window;
};

TEST_F(MainWindowTest, OpensOnTheDownloadingListWithDisabledButtons) {
  EXPECT_EQ(window->currentCategory(), -1);
  EXPECT_EQ(window->size(), QSize(1010, 600));
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Nimbrel下载1.6.4"));
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  EXPECT_EQ(window->currentCategory(), 0);
  EXPECT_TRUE(window->isShown());
  EXPECT_EQ(ui().listWidgetLeft->currentItem()->text(), QStringLiteral("正在下载"));
  EXPECT_EQ(buttons(), "ddd");
  EXPECT_TRUE(ui().imgEmpty->isVisible());
  EXPECT_EQ(window->listTimer()->interval(), 1000);
  EXPECT_TRUE(window->listTimer()->isActive());
  EXPECT_EQ(MainWindow::categoryIconPath(0, true), ":/image/newicon/icon_downloading_selected.png");
  EXPECT_EQ(MainWindow::categoryIconPath(4, false), ":/image/newicon/icon_setting.png");
  EXPECT_EQ(MainWindow::categoryIconPath(5, false), "");
  for (int r = 0; r < 5; ++r) {
    EXPECT_FALSE(QPixmap(MainWindow::categoryIconPath(r, false)).isNull()) << r;
    EXPECT_FALSE(QPixmap(MainWindow::categoryIconPath(r, true)).isNull()) << r;
  }
}

TEST_F(MainWindowTest, CategoriesSwitchListsAndToolButtons) {
  addLinks(2);
  ASSERT_TRUE(waitSettled());
  service->pauseDownload(link(0));
  engine->setStatus(service->findDownload(link(1))->taskId, 10, 10, 0, TASK_STATE_COMPLETE);
  service->pollDownloads();
  ASSERT_EQ(statusOf(link(1)), DOWN_STATUS_COMPLETED);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

  struct Case {
    int category;
    int rows;
    const char* buttons;
    bool settings;
  };
  const Case cases[] = {{1, 1, "--d", false}, {2, 0, "--d", false}, {3, 0, "--d", false},
                        {4, 0, "---", true},  {0, 1, "ddd", false}};
  for (const Case& c : cases) {
    ui().listWidgetLeft->setCurrentRow(c.category);
    EXPECT_EQ(window->currentCategory(), c.category);
    if (c.category != 4) {
      EXPECT_EQ(list()->count(), c.rows) << c.category;
    }
    EXPECT_EQ(buttons(), c.buttons) << c.category;
    EXPECT_EQ(window->settingsPage()->isVisible(), c.settings) << c.category;
    EXPECT_EQ(list()->isVisible(), !c.settings) << c.category;
  }
  ui().listWidgetLeft->setCurrentRow(1);
  list()->item(0)->setSelected(true);
  EXPECT_EQ(buttons(), "--E");
}

TEST_F(MainWindowTest, RowsAreReusedByPositionAndFollowTheRecords) {
  addLinks(5);
  window->slot_updateListView();
  ASSERT_EQ(list()->count(), 5);
  EXPECT_FALSE(ui().imgEmpty->isVisibleTo(window.get()));
  DownloadItemView* first = row(0);
  std::vector<std::string> shown;
  for (int i = 0; i < 5; ++i) shown.push_back(row(i)->task()->url);
  window->slot_updateListView();
  EXPECT_EQ(row(0), first);
  for (int i = 0; i < 4; ++i) service->recycleDownload(shown[static_cast<size_t>(i)]);
  window->slot_updateListView();
  ASSERT_EQ(list()->count(), 1);
  EXPECT_EQ(row(0), first);
  EXPECT_EQ(row(0)->task()->url, shown[4]);
  EXPECT_EQ(row(0)->form()->labelName->text().toStdString(), service->findDownload(shown[4])->name);
  service->recycleDownload(shown[4]);
  window->slot_updateListView();
  EXPECT_EQ(list()->count(), 0);
  EXPECT_TRUE(ui().imgEmpty->isVisibleTo(window.get()));
}

// Rows lie on the list's colours: #F1F1F1 under a row, #D1EBFE under a selected one,
// white between rows; and no widget of a row is drawn through a style sheet, whose
// engine keeps rules and palettes per widget (the bulk of a row's memory).
TEST_F(MainWindowTest, RowsShowTheListColoursWithoutStyleSheets) {
  addLinks(2);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  ASSERT_TRUE(qtWaitFor([&] { return list()->count() == 2; }, 3000));
  list()->item(1)->setSelected(true);
  QCoreApplication::processEvents();
  QWidget* viewport = list()->viewport();
  const QImage picture = viewport->grab().toImage();
  // Right of the row's name, left of its icon strip: nothing of the row is drawn there.
  auto under = [&](int i) { return picture.pixelColor(row(i)->mapTo(viewport, QPoint(450, 12))); };
  EXPECT_EQ(under(0), QColor(0xF1, 0xF1, 0xF1));
  EXPECT_EQ(under(1), QColor(0xD1, 0xEB, 0xFE));
  const QRect first = list()->visualItemRect(list()->item(0));
  EXPECT_EQ(picture.pixelColor(first.center().x(), first.bottom() + 1), QColor(Qt::white));
  for (int i = 0; i < 2; ++i) {
    QList<QWidget*> widgets = row(i)->findChildren<QWidget*>();
    widgets.append(row(i));
    for (QWidget* widget : widgets) {
      EXPECT_STRNE(widget->style()->metaObject()->className(), "QStyleSheetStyle")
          << widget->objectName().toStdString();
    }
  }
}

TEST_F(MainWindowTest, TheTimerRedrawsTheList) {
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  addLinks(1);
  EXPECT_TRUE(qtWaitFor([&] { return list()->count() == 1; }, 3000));
  EXPECT_FALSE(ui().imgEmpty->isVisible());
}

TEST_F(MainWindowTest, DeletingAsksFirstAndActsByCategory) {
  addLinks(2);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  ASSERT_EQ(list()->count(), 2);
  const std::string url = row(0)->task()->url;
  list()->item(0)->setSelected(true);

  QString title, text;
  answerNextMessageBox(QMessageBox::Cancel, &title, &text);
  QTest::mouseClick(ui().btnDeleteAll, Qt::LeftButton);
  EXPECT_EQ(title, QStringLiteral("删除任务提示"));
  EXPECT_EQ(text, QStringLiteral("是否删除该任务? 删除任务会放在回收站中，如需清理文件，请前往回收站删除。|删除|取消|cancel-default"));
  EXPECT_FALSE(service->findDownload(url)->isDeleted);

  answerNextMessageBox(QMessageBox::Ok, &title, &text);
  QTest::mouseClick(ui().btnDeleteAll, Qt::LeftButton);
  EXPECT_TRUE(service->findDownload(url)->isDeleted);

  ui().listWidgetLeft->setCurrentRow(2);
  ASSERT_EQ(list()->count(), 1);
  list()->item(0)->setSelected(true);
  answerNextMessageBox(QMessageBox::Cancel, &title, &text);
  QTest::mouseClick(ui().btnDeleteAll, Qt::LeftButton);
  EXPECT_EQ(title, QStringLiteral("彻底删除任务提示"));
  EXPECT_TRUE(text.startsWith(QStringLiteral("是否彻底删除该任务? 由于Windows系统版本兼容性，需手动去文件夹删除文件！|删除|取消")));
  ASSERT_NE(service->findDownload(url), nullptr);
  answerNextMessageBox(QMessageBox::Ok, &title, &text);
  QTest::mouseClick(ui().btnDeleteAll, Qt::LeftButton);
  EXPECT_EQ(service->findDownload(url), nullptr);
  EXPECT_EQ(list()->count(), 0);  // no row keeps the freed record

  ui().listWidgetLeft->setCurrentRow(3);
  EXPECT_FALSE(ui().btnDeleteAll->isEnabled());  // no cloud row is selected
  answerNextMessageBox(QMessageBox::Cancel, &title, &text);
  QMetaObject::invokeMethod(window.get(), "on_btnDeleteAll_clicked");
  EXPECT_EQ(title, QStringLiteral("删除云下载提示"));
  EXPECT_TRUE(text.startsWith(QStringLiteral("是否删除选中的云下载任务?|")));
}

// While a delete confirmation is open, does what happens during it (the list refresh
// keeps running under modal dialogs), then answers it.
void whileTheNextMessageBoxIsOpen(const std::function<void()>& meanwhile, QMessageBox::StandardButton answer,
                                  bool* answered) {
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [poll, meanwhile, answer, answered] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    poll->stop();
    QPointer<QMessageBox> guard(box);
    meanwhile();
    QCoreApplication::processEvents();
    if (guard) {
      guard->button(answer)->click();
      *answered = true;
    }
    poll->deleteLater();
  });
  poll->start(5);
}

// A download that finishes while a row's delete confirmation is open leaves the list:
// rows go, the confirmation must not go with them, and the answer applies to the
// record the user asked about.
void MainWindowTest::deleteWhileLinkZeroFinishes(int rows, int rowAsked) {
  addLinks(rows);
  ASSERT_TRUE(waitSettled());
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  ASSERT_EQ(list()->count(), rows);
  const std::string asked = row(rowAsked)->task()->url;

  bool answered = false;
  whileTheNextMessageBoxIsOpen(
      [&] {
        completeByEngine(service->findDownload(link(0)));
        window->slot_updateListView();
      },
      QMessageBox::Ok, &answered);
  QTest::mousePress(row(rowAsked)->form()->labelMenuDelete, Qt::LeftButton);
  EXPECT_TRUE(answered);
  EXPECT_EQ(list()->count(), rows - 1);
  EXPECT_TRUE(service->findDownload(asked)->isDeleted);
  for (int i = 0; i < rows; ++i) {
    if (link(i) != asked) {
      EXPECT_FALSE(service->findDownload(link(i))->isDeleted) << i;
    }
  }
  EXPECT_EQ(statusOf(link(0)), DOWN_STATUS_COMPLETED);
}

TEST_F(MainWindowTest, ItsDownloadFinishingUnderARowsDeleteConfirmation) { deleteWhileLinkZeroFinishes(1, 0); }

TEST_F(MainWindowTest, AnotherDownloadFinishingUnderARowsDeleteConfirmation) {
  deleteWhileLinkZeroFinishes(2, 1);
}

TEST_F(MainWindowTest, TheFirstOfTwoFinishingUnderItsRowsDeleteConfirmation) {
  deleteWhileLinkZeroFinishes(2, 0);
}

// The same with the tool bar's delete: the rows selected when it was pressed are the
// ones deleted, whatever the list shows when the user answers.
TEST_F(MainWindowTest, DeleteAllActsOnTheTasksSelectedWhenItWasPressed) {
  addLinks(2);
  ASSERT_TRUE(waitSettled());
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  ASSERT_EQ(list()->count(), 2);
  list()->item(0)->setSelected(true);
  ASSERT_EQ(row(0)->task()->url, link(0));
  bool answered = false;
  whileTheNextMessageBoxIsOpen(
      [&] {
        completeByEngine(service->findDownload(link(0)));
        window->slot_updateListView();
        ASSERT_EQ(row(0)->task()->url, link(1));  // row 0 now shows the other task
      },
      QMessageBox::Ok, &answered);
  QTest::mouseClick(ui().btnDeleteAll, Qt::LeftButton);
  EXPECT_TRUE(answered);
  EXPECT_TRUE(service->findDownload(link(0))->isDeleted);
  EXPECT_FALSE(service->findDownload(link(1))->isDeleted);
}

// The list is bound anew every tick: a download above the selected one finishes and
// leaves the list, the rows move up, and the highlight stays on the task the user
// picked; the tool bar then acts on that task, not on the one now at its old place.
TEST_F(MainWindowTest, TheSelectionStaysWithItsTaskWhenRowsMove) {
  addLinks(4);
  ASSERT_TRUE(waitSettled());
  engine->setStatus(service->findDownload(link(1))->taskId, 0, 0, 0, TASK_STATE_STOPPED);
  service->pollDownloads();
  ASSERT_EQ(statusOf(link(1)), DOWN_STATUS_FAILED);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  ASSERT_EQ(list()->count(), 4);
  auto rowOf = [&](const std::string& url) {
    for (int i = 0; i < list()->count(); ++i) {
      if (row(i)->task() != nullptr && row(i)->task()->url == url) return i;
    }
    return -1;
  };
  auto selectedUrls = [&] {
    std::vector<std::string> urls;
    for (int i = 0; i < list()->count(); ++i) {
      if (list()->item(i)->isSelected()) urls.push_back(row(i)->task()->url);
    }
    return urls;
  };
  // The failed task and the one below it, as a user's click and shift-click select them.
  const int failedRow = rowOf(link(1));
  ASSERT_GE(failedRow, 0);
  ASSERT_LT(failedRow + 1, list()->count());
  const std::string below = row(failedRow + 1)->task()->url;
  QTest::mouseClick(list()->viewport(), Qt::LeftButton, Qt::NoModifier,
                    list()->visualItemRect(list()->item(failedRow)).center());
  QTest::mouseClick(list()->viewport(), Qt::LeftButton, Qt::ShiftModifier,
                    list()->visualItemRect(list()->item(failedRow + 1)).center());
  ASSERT_EQ(selectedUrls(), (std::vector<std::string>{link(1), below}));

  // Every task above the failed one finishes.
  for (int i = 0; i < failedRow; ++i) completeByEngine(row(i)->task());
  window->slot_updateListView();
  ASSERT_EQ(list()->count(), 4 - failedRow);
  EXPECT_EQ(selectedUrls(), (std::vector<std::string>{link(1), below}));
  EXPECT_EQ(buttons(), "EEE");

  // The selected task that is still running finishes too: it leaves the list and the
  // selection, the failed one stays selected.
  completeByEngine(service->findDownload(below));
  window->slot_updateListView();
  EXPECT_EQ(selectedUrls(), std::vector<std::string>{link(1)});

  QString title, text;
  answerNextMessageBox(QMessageBox::Ok, &title, &text);
  QTest::mouseClick(ui().btnDeleteAll, Qt::LeftButton);
  EXPECT_TRUE(service->findDownload(link(1))->isDeleted);
  for (int i : {0, 2, 3}) EXPECT_FALSE(service->findDownload(link(i))->isDeleted) << i;
}

TEST_F(MainWindowTest, StartAndPauseActOnTheSelectedRows) {
  addLinks(3);
  ASSERT_TRUE(waitSettled());
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  list()->item(0)->setSelected(true);
  list()->item(1)->setSelected(true);
  const std::string a = row(0)->task()->url, b = row(1)->task()->url, c = row(2)->task()->url;
  QTest::mouseClick(ui().btnStopAll, Qt::LeftButton);
  EXPECT_EQ(statusOf(a), DOWN_STATUS_STOPPED);
  EXPECT_EQ(statusOf(b), DOWN_STATUS_STOPPED);
  EXPECT_EQ(statusOf(c), DOWN_STATUS_RUNNING);
  QTest::mouseClick(ui().btnStartAll, Qt::LeftButton);
  EXPECT_TRUE(waitStatus(a, DOWN_STATUS_RUNNING));
  EXPECT_TRUE(waitStatus(b, DOWN_STATUS_RUNNING));
}

// A damaged task database keeps the tasks that can still be read. The message says
// how many and where the damaged file is kept, stays until the user closes it, and
// is given once.
TEST_F(MainWindowTest, ADamagedTaskDatabaseKeepsItsReadableTasksAndSaysSo) {
  addLinks(3);
  window.reset();
  service->waitForDatabase();
  service.reset();
  // Random bytes over the task table's key index: the rows themselves still read.
  const std::string path = dataDir() + "/nimbrel_download_pc.db";
  int indexPage = 0;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* select = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "select pageno from dbstat where name='sqlite_autoindex_DOWNLOAD_ITEMS_1';", -1,
                                 &select, nullptr),
              SQLITE_OK);
    if (sqlite3_step(select) == SQLITE_ROW) indexPage = sqlite3_column_int(select, 0);
    sqlite3_finalize(select);
    sqlite3_close(db);
  }
  ASSERT_GT(indexPage, 1);
  {
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.seek(static_cast<qint64>(indexPage - 1) * 4096));
    file.write(QByteArray(4096, 'x'));
  }
  makeService();
  std::vector<DownloadModel*> kept;
  service->getDownloadList(kept, 1);
  EXPECT_EQ(kept.size(), 3u);
  window = std::make_unique<MainWindow>(service.get());
  window->setTrayAvailableForTesting(1);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  const QStringList damaged = QDir(QString::fromStdString(dataDir())).entryList({"nimbrel_download_pc-damaged-*.db"});
  ASSERT_EQ(damaged.size(), 1);
  QPointer<QMessageBox> told = window->findChild<QMessageBox*>("damagedDatabaseMessage");
  ASSERT_NE(told, nullptr);
  EXPECT_TRUE(told->isVisible());
  EXPECT_TRUE(told->text().contains(QStringLiteral("已从中恢复 3 个任务"))) << told->text().toStdString();
  EXPECT_TRUE(told->text().contains(QString::fromStdString(dataDir()) + "/" + damaged[0])) << told->text().toStdString();
  EXPECT_TRUE(window->findChildren<PopUp*>().isEmpty());  // no notice that goes away by itself
  window->hide();
  window->show();
  EXPECT_EQ(window->findChildren<QMessageBox*>().size(), 1) << "told twice";
  told->button(QMessageBox::Ok)->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(told.isNull());
}

TEST_F(MainWindowTest, ATaskListThatCannotBeSavedIsToldAndSoIsItsSave) {
  window.reset();
  databaseRetryMs = 10;
  makeService();
  backend = std::make_unique<ServiceRowBackend>(service.get());
  DownloadItemView::setBackend(backend.get());
  window = std::make_unique<MainWindow>(service.get());
  window->setTrayAvailableForTesting(0);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  ASSERT_TRUE(service->waitForTaskListSaved(std::chrono::seconds(20)));
  window->slot_updateListView();
  EXPECT_EQ(window->findChild<QMessageBox*>("unsavedTaskListMessage"), nullptr);

  // A folder in the place of the journal: every write fails, also as root.
  const QString journal = QString::fromStdString(service->getDbPath() + "-journal");
  ASSERT_TRUE(QDir().mkdir(journal));
  service->addDownload(link(1), "file1.bin");
  ASSERT_TRUE(waitFor([&] {
    return service->taskListSaveState().failedTries >= TaskListWriter::kFailedTriesBeforeTelling;
  }));
  window->slot_updateListView();
  QPointer<QMessageBox> told = window->findChild<QMessageBox*>("unsavedTaskListMessage");
  ASSERT_NE(told, nullptr);
  EXPECT_TRUE(told->isVisible());
  EXPECT_TRUE(told->text().contains(QString::fromStdString(service->getDbPath()))) << told->text().toStdString();
  EXPECT_TRUE(told->text().contains(QStringLiteral("项改动暂存在内存中"))) << told->text().toStdString();
  EXPECT_EQ(told->icon(), QMessageBox::Warning);
  EXPECT_EQ(list()->count(), 1);  // the task stays in the list

  ASSERT_TRUE(QDir().rmdir(journal));
  ASSERT_TRUE(service->waitForTaskListSaved(std::chrono::seconds(20)));
  window->slot_updateListView();
  window->slot_updateListView();
  ASSERT_FALSE(told.isNull());
  EXPECT_EQ(told->text(), QStringLiteral("任务列表已保存。"));
  EXPECT_EQ(told->icon(), QMessageBox::Information);
  EXPECT_EQ(window->findChildren<QMessageBox*>().size(), 1) << "told twice";
  told->button(QMessageBox::Ok)->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(told.isNull());
}

TEST_F(MainWindowTest, ClosingGoesToTheTrayAndTheTrayBringsItBack) {
  window->setTrayAvailableForTesting(1);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  EXPECT_FALSE(window->close());
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(window->isShown());
  QMenu* menu = window->menuOfTray();
  ASSERT_EQ(menu->actions().size(), 2);
  EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("打开"));
  EXPECT_EQ(menu->actions()[1]->text(), QStringLiteral("退出"));
  menu->actions()[0]->trigger();
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->isShown());

  window->hide();
  QMetaObject::invokeMethod(window.get(), "on_activatedSysTrayIcon", Q_ARG(QSystemTrayIcon::ActivationReason, QSystemTrayIcon::Context));
  EXPECT_FALSE(window->isVisible());
  QMetaObject::invokeMethod(window.get(), "on_activatedSysTrayIcon", Q_ARG(QSystemTrayIcon::ActivationReason, QSystemTrayIcon::DoubleClick));
  EXPECT_TRUE(window->isVisible());

  window->hide();
  window->handleMessage("1");
  EXPECT_TRUE(window->isVisible());
}

// The offscreen platform has no system tray, as a desktop without one: closing the
// window is the way out, so it quits as the tray's "退出" does, and the downloads are
// paused and stored as paused.
TEST_F(MainWindowTest, WithoutATrayClosingQuitsAndKeepsTheDownloadsPaused) {
  window->setTrayAvailableForTesting(-1);
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  addLinks(2);
  ASSERT_TRUE(waitSettled());
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  QTimer::singleShot(0, [&] { window->close(); });
  QTimer::singleShot(10000, [] { QCoreApplication::exit(7); });  // still running: fails, not blocks
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(window->listTimer()->isActive());
  EXPECT_EQ(statusOf(link(0)), DOWN_STATUS_STOPPED);
  EXPECT_EQ(statusOf(link(1)), DOWN_STATUS_STOPPED);

  // The next start finds them paused, not running: nothing starts by itself.
  window.reset();
  makeService();
  EXPECT_EQ(statusOf(link(0)), DOWN_STATUS_STOPPED);
  EXPECT_EQ(statusOf(link(1)), DOWN_STATUS_STOPPED);
}

TEST_F(MainWindowTest, TheTrayQuitStopsTheServiceAndLeavesTheEventLoop) {
  addLinks(2);
  ASSERT_TRUE(waitSettled());
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  QTimer::singleShot(0, [&] { window->menuOfTray()->actions()[1]->trigger(); });
  QTimer::singleShot(10000, [] { QCoreApplication::exit(7); });  // a hang fails, not blocks
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_EQ(statusOf(link(0)), DOWN_STATUS_STOPPED);
  EXPECT_EQ(statusOf(link(1)), DOWN_STATUS_STOPPED);
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(window->listTimer()->isActive());
}

}  // namespace
}  // namespace nimbrel::test

namespace nimbrel::test {
namespace {

// The main window with three rows, the add-link dialog and an empty list: checked on
// the widgets and the picture; the pictures are also kept in the test's temporary
// folder for a look by eye.
TEST_F(MainWindowTest, ThreeRowsTheAddLinkDialogAndAnEmptyList) {
  addLinks(3);
  ASSERT_TRUE(waitSettled());
  DownloadModel* record = service->findDownload(link(0));
  record->fileSize = 1073741824;
  record->downSize = 734003200;
  record->speed = 3 * 1048576;
  service->pauseDownload(link(2));
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  window->slot_updateListView();
  list()->item(1)->setSelected(true);
  QCoreApplication::processEvents();

  ASSERT_EQ(list()->count(), 3);
  const struct {
    const char *name, *sizes, *percent, *remain, *speed;
  } rows[] = {
      {"file0.bin", "700.0 M/1.0 GB", "下载进度:68.4%", "剩余时间:1分48秒", "3.0 M/s"},
      {"file1.bin", "0 B/0 B", "下载进度:0.0%", "剩余时间:>1小时", "0 B/s"},
      {"file2.bin", "0 B/0 B", "下载进度:0.0%", "", "已暂停"},
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Ui_DownloadItemView& f = *row(i)->form();
    EXPECT_EQ(f.labelName->text(), QString::fromUtf8(rows[i].name));
    EXPECT_EQ(f.labelDownFileSize->text(), QString::fromUtf8(rows[i].sizes));
    EXPECT_EQ(f.labelDownPercent->text(), QString::fromUtf8(rows[i].percent));
    EXPECT_EQ(f.labelRemainTime->text(), QString::fromUtf8(rows[i].remain));
    EXPECT_EQ(f.labelSpeed->text(), QString::fromUtf8(rows[i].speed));
  }
  EXPECT_EQ(buttons(), "EEE");
  EXPECT_FALSE(ui().imgEmpty->isVisible());

  // In the picture: the selected row on its selection colour, the others on the list's.
  const QImage picture = window->grab().toImage();
  auto rowColour = [&](int i) {
    const QRect area = list()->visualItemRect(list()->item(i));
    return picture.pixelColor(list()->viewport()->mapTo(window.get(), area.topLeft() + QPoint(830, 40)));
  };
  EXPECT_EQ(rowColour(1), QColor("#D1EBFE"));
  EXPECT_EQ(rowColour(0), QColor("#F1F1F1"));
  const QString folder = QString::fromStdString(::testing::TempDir());
  picture.save(folder + "main_window.png");

  AddDownloadDialog dialog(window.get());
  dialog.setLinks("http://127.0.0.1:8080/file.iso\nthunder://QUFodHRwOi8vMTI3LjAuMC4xL2EuemlwWlo=");
  dialog.show();
  EXPECT_EQ(dialog.form()->inputDDownLink->toPlainText().split('\n').size(), 2);
  dialog.grab().save(folder + "add_download_dialog.png");

  ui().listWidgetLeft->setCurrentRow(2);
  EXPECT_EQ(list()->count(), 0);
  EXPECT_TRUE(ui().imgEmpty->isVisible());
  window->grab().save(folder + "main_window_empty.png");
}

}  // namespace
}  // namespace nimbrel::test
