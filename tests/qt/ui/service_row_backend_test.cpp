// The task rows over the real download service side: what a row copies and shows
// goes through ServiceRowBackend, not a stand-in.
#include "qt/ui/service_row_backend.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QCryptographicHash>
#include <QtTest/QTest>

#include "qt/download_model.h"
#include "qt/ui/download_item_view.h"
#include "tests/support/test_support.h"
#include "ui_download_item_view.h"

namespace nimbrel::test {
namespace {

// The info-hash of a .torrent made by mktorrent, worked out from its bytes: the info
// dictionary is the last key of the top-level one.
std::string infoHashOf(const std::string& torrentPath) {
  const QByteArray bytes = QByteArray::fromStdString(readFile(torrentPath));
  const int info = bytes.lastIndexOf("4:info");
  if (info < 0) return "";
  const QByteArray dictionary = bytes.mid(info + 6, bytes.size() - (info + 6) - 1);
  return QCryptographicHash::hash(dictionary, QCryptographicHash::Sha1).toHex().toUpper().toStdString();
}

TEST(ServiceRowBackendTest, CopyingTheLinkOfATorrentTaskGivesItsInfoHash) {
  TempDir dir;
  writeRandomFile(dir.file("payload.bin"), 100000, 3);
  const std::string torrent = dir.file("payload.torrent");
  const std::string command = "mktorrent -l 15 -a http://127.0.0.1:1/announce -o '" + torrent + "' '" +
                              dir.file("payload.bin") + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string hash = infoHashOf(torrent);
  ASSERT_EQ(hash.size(), 40u);

  ServiceRowBackend backend(nullptr);
  EXPECT_EQ(backend.torrentInfoHash(torrent), hash);
  EXPECT_EQ(backend.torrentInfoHash(dir.file("missing.torrent")), "");

  DownloadItemView::setBackend(&backend);
  QWidget window;
  DownloadItemView row(&window);
  DownloadModel task;
  task.url = torrent;
  task.name = "payload.bin";
  task.savePath = dir.path();
  task.isSingle = false;
  task.downStatus = 1;
  row.updateView(&task);
  QTest::mousePress(row.form()->labelMenuCopyLink, Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "magnet:?xt=urn:btih:" + hash);
  DownloadItemView::setBackend(nullptr);
}

}  // namespace
}  // namespace nimbrel::test
