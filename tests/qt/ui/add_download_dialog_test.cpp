/*
 * Drives the dialog for adding links as a user would, by filling its box and clicking, then looks
 * at the records that reach a real download service on a scripted engine. The dialog hands links
 * to the service but asks for a cloud download by posting an event to the main window.
 * RecordingWindow catches that event, so the request is seen without being carried out.
 */
#include "qt/ui/add_download_dialog.h"

#include <QtTest/QTest>

#include "qt/ui/main_window.h"
#include "qt/ui/my_event.h"
#include "tests/qt/service_fixture.h"
#include "tests/qt/ui/ui_test_helpers.h"

namespace nimbrel::test {
namespace {

std::string thunder(const std::string& inner) {
  return "thunder://" + QByteArray::fromStdString(inner).toBase64().toStdString();
}

// The main window, recording the MyEvents posted to it.
class RecordingWindow : public MainWindow {
 public:
  using MainWindow::MainWindow;
  // Returning true here keeps MainWindow from acting on the event; all other events take their
  // usual way.
  bool event(QEvent* event) override {
    if (event->type() == MyEvent::kType) {
      events.push_back(static_cast<MyEvent*>(event)->subType);
      return true;
    }
    return MainWindow::event(event);
  }
  std::vector<int> events;
};

class AddDownloadDialogTest : public ServiceFixture {
 protected:
  // The base class sets the environment and must run before the service is made. The window needs
  // the service, and the dialog needs the window.
  void SetUp() override {
    ServiceFixture::SetUp();
    makeService();
    window = std::make_unique<RecordingWindow>(service.get());
    dialog = std::make_unique<AddDownloadDialog>(window.get());
  }
  // The window is the dialog's parent and would delete it too, so the dialog has to go first. The
  // service outlives both.
  void TearDown() override {
    dialog.reset();
    window.reset();
    ServiceFixture::TearDown();
  }
  // Sorted, so the expected values do not depend on the order of the records.
  std::vector<std::string> urls() {
    std::vector<DownloadModel*> records;
    service->getDownloadList(records, 1);
    std::vector<std::string> result;
    for (DownloadModel* r : records) result.push_back(r->url + " " + r->name);
    std::sort(result.begin(), result.end());
    return result;
  }
  void press() { QTest::mouseClick(dialog->form()->btnAddDownload, Qt::LeftButton); }

  std::unique_ptr<RecordingWindow> window;
  std::unique_ptr<AddDownloadDialog> dialog;
};

TEST_F(AddDownloadDialogTest, FormMatchesTheLayout) {
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("添加链接下载"));
  EXPECT_EQ(dialog->size(), QSize(536, 300));
  EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
  EXPECT_EQ(dialog->parent(), window.get());
  EXPECT_EQ(dialog->form()->inputDDownLink->geometry(), QRect(10, 10, 521, 231));
  EXPECT_EQ(dialog->form()->btnAddDownload->geometry(), QRect(210, 260, 112, 32));
  EXPECT_EQ(dialog->form()->btnAddDownload->text(), QStringLiteral("开始下载"));
  EXPECT_EQ(dialog->form()->labelNetdiskDown->text(), QStringLiteral("添加云下载"));
  EXPECT_TRUE(dialog->form()->inputDDownLink->placeholderText().startsWith(QStringLiteral("输入下载链接支持")));
}

TEST_F(AddDownloadDialogTest, AnEmptyBoxKeepsTheDialogOpen) {
  dialog->show();
  press();
  EXPECT_TRUE(dialog->isVisible());
  dialog->setLinks("\n  \n");
  press();
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(urls().empty());
}

// Four lines yield two downloads: the carriage return and the blank line vanish, the thunder link
// is unwrapped, and the repeated address adds nothing. "%20" becomes a space in the name but stays
// in the URL.
TEST_F(AddDownloadDialogTest, EveryLineBecomesANamedDownload) {
  dialog->show();
  dialog->setLinks(QString::fromStdString("http://127.0.0.1:9/a.bin\r\n\n" + thunder("AAhttp://127.0.0.1:9/b%20c.binZZ") +
                                          "\nhttp://127.0.0.1:9/a.bin\n"));
  press();
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_EQ(urls(), (std::vector<std::string>{"http://127.0.0.1:9/a.bin a.bin", "http://127.0.0.1:9/b%20c.bin b c.bin"}));
}

TEST_F(AddDownloadDialogTest, TheCloudLabelAsksTheMainWindow) {
  dialog->show();
  QTest::mousePress(dialog->form()->labelNetdiskDown, Qt::LeftButton);
  EXPECT_FALSE(dialog->isVisible());
  // Delivers the posted event at once, as no event loop is running here.
  QCoreApplication::sendPostedEvents(window.get(), MyEvent::kType);
  EXPECT_EQ(window->events, std::vector<int>{AddCloudDownload});
  EXPECT_TRUE(urls().empty());
}

}  // namespace
}  // namespace nimbrel::test
