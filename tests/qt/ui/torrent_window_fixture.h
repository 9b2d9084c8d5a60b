#pragma once
// The fixture of the torrent views' tests: a download service on the scripted engine
// that reads real .torrent files, a torrent task of five files, and the main window.
#include <QLabel>
#include <QListWidget>
#include <QtTest/QTest>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qt/ui/download_item_view.h"
#include "qt/ui/main_window.h"
#include "qt/ui/my_event.h"
#include "qt/ui/service_row_backend.h"
#include "qt/ui/torrent_info_dialog.h"
#include "qt/ui/torrent_info_item_view.h"
#include "qt/ui/torrent_sub_detail_view.h"
#include "tests/qt/service_fixture.h"
#include "tests/qt/ui/ui_test_helpers.h"
#include "tests/support/qt/torrent_builder.h"
#include "ui_download_item_view.h"
#include "ui_torrent_info_dialog.h"
#include "ui_torrent_info_item_view.h"
#include "ui_torrent_sub_detail_view.h"

namespace nimbrel::test {

// A multi-file torrent task "Five" of the files a.mkv, b.txt, c.mp3, d.zip, e.jpg
// (indexes 0 to 4) with a, c and e selected, and the main window over its service.
class TorrentWindowFixture : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    makeService(true, torrentFileHelpers());
    std::filesystem::create_directories(files.file("Five"));
    uint32_t seed = 1;
    for (const char* name : {"a.mkv", "b.txt", "c.mp3", "d.zip", "e.jpg"}) {
      writeRandomFile(files.file(std::string("Five/") + name), 1000 * seed, seed);
      ++seed;
    }
    torrent = mktorrentOf(files, "Five");
    service->addTorrentDownload(torrent, "Five", {0, 2, 4}, true);
    task = service->findDownload(torrent);
    backend = std::make_unique<ServiceRowBackend>(service.get());
    DownloadItemView::setBackend(backend.get());
    window = std::make_unique<MainWindow>(service.get());
    window->setTrayAvailableForTesting(0);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  void TearDown() override {
    window.reset();
    DownloadItemView::setBackend(nullptr);
    ServiceFixture::TearDown();
  }

  QTTorrentSubDetailView* openView() {
    postMyEvent(window.get(), ShowSubTaskDetail, task);
    QCoreApplication::processEvents();
    return shownView();
  }
  QTTorrentSubDetailView* shownView() {
    for (auto* view : window->findChildren<QTTorrentSubDetailView*>()) {
      if (view->isVisible()) return view;
    }
    return nullptr;
  }
  // The names the view's rows show, in row order.
  std::vector<std::string> rowNames(QTTorrentSubDetailView* view) {
    std::vector<std::string> names;
    QListWidget* list = view->form()->listWidget;
    for (int i = 0; i < list->count(); ++i) {
      auto* row = static_cast<DownloadItemView*>(list->itemWidget(list->item(i)));
      names.push_back(row->form()->labelName->text().toStdString());
    }
    return names;
  }
  // Presses "更新下载文件", ticks exactly the given rows of the dialog and confirms.
  void chooseFiles(QTTorrentSubDetailView* view, std::vector<int> rows) {
    actOnNextModal<QTTorrentInfoDialog>([rows](QTTorrentInfoDialog* dialog) {
      QListWidget* list = dialog->form()->listWidget;
      for (int i = 0; i < list->count(); ++i) {
        QCheckBox* box = dialog->row(i)->form()->checkBox;
        const bool wanted = std::find(rows.begin(), rows.end(), i) != rows.end();
        if (box->isChecked() != wanted) box->click();
      }
      dialog->form()->btnDownload->click();
    });
    QTest::mousePress(view->form()->labelSelectFiles, Qt::LeftButton);
  }

  TempDir files;
  std::string torrent;
  DownloadModel* task = nullptr;
  std::unique_ptr<ServiceRowBackend> backend;
  std::unique_ptr<MainWindow> window;
};

}  // namespace nimbrel::test
