// The main window's settings page in a process of its own, for process tests of what
// the page stores (not a product feature). Starts the download service as the
// application does (on a scripted engine), shows the main window offscreen on its
// settings category, then reads one command a line on standard input:
//   state                  "notify=<0|1> autoOpen=<0|1> checkLink=<0|1> folder=<path>"
//                          as the page shows them when it is shown again
//   tick <check box name>  clicks the check box; "ok"
//   folder <path>          picks path in the page's folder chooser; "ok <download folder>"
//   sync                   waits until every queued database job has run; "ok"
//   crash                  _exit(3) at once, as a crash would
//   quit                   the tray's quit; exits 0 after "ok"
#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QTimer>
#include <QtTest/QTest>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "qt/data_folder.h"
#include "qt/download_service.h"
#include "qt/service_log.h"
#include "qt/ui/main_window.h"
#include "qt/ui/main_window_form.h"
#include "qt/ui/qt_setting_view.h"
#include "qt/ui/qt_setting_view_form.h"
#include "qt/user_info_helper.h"
#include "tests/support/qt/fake_download_engine.h"
#include "tests/support/qt/memory_credential_store.h"

using namespace nimbrel;

namespace {

MainWindow* window = nullptr;
DownloadService* service = nullptr;

void reply(const std::string& line) { std::cout << line << std::endl; }

QTSettingView* page() { return window->settingsPage(); }

void run(const std::string& line) {
  const size_t space = line.find(' ');
  const std::string name = line.substr(0, space);
  const std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
  if (name == "state") {
    page()->hide();
    page()->show();
    const Ui_QTSettingView& form = *page()->form();
    reply("notify=" + std::to_string(form.checkBoxDownloadCompleteNotify->isChecked()) +
          " autoOpen=" + std::to_string(form.checkBoxMagnetDownCompleteAutoOpen->isChecked()) +
          " checkLink=" + std::to_string(form.checkBoxCheckLink->isChecked()) +
          " folder=" + form.labelStorePath->text().toStdString());
  } else if (name == "tick") {
    auto* box = page()->findChild<QCheckBox*>(QString::fromStdString(argument));
    if (box == nullptr) return reply("error no check box " + argument);
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
    reply("ok");
  } else if (name == "folder") {
    const QString folder = QString::fromStdString(argument);
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, folder] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr) return;
      dialog->setDirectory(folder);
      QMetaObject::invokeMethod(dialog, "accept");
      poll->deleteLater();
    });
    poll->start(5);
    QTest::mousePress(page()->form()->labelStorePath, Qt::LeftButton);
    reply("ok " + service->getBasePath());
  } else if (name == "sync") {
    service->waitForDatabase();
    reply("ok");
  } else if (name == "crash") {
    _exit(3);
  } else if (name == "quit") {
    reply("ok");
    window->forceQuit();
  } else {
    reply("error unknown command: " + line);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  log_set_min_level(100);
  QTUserInfoHelper user(QString(), std::make_unique<test::MemoryCredentialStore>());
  QTUserInfoHelper::setInstanceForTesting(&user);
  DownloadServiceOptions options;
  options.engine = std::make_shared<test::FakeDownloadEngine>();
  DownloadService instance(options);
  service = &instance;
  service->setCfgPath(resolveDataFolders().dataFolder);
  service->setBasePath(defaultDownloadFolder());
  service->init();

  MainWindow mainWindow(service);
  window = &mainWindow;
  mainWindow.setTrayAvailableForTesting(0);
  mainWindow.show();
  mainWindow.form()->listWidgetLeft->setCurrentRow(4);

  std::thread reader([&app] {
    std::string line;
    while (std::getline(std::cin, line)) {
      QMetaObject::invokeMethod(&app, [line] { run(line); }, Qt::BlockingQueuedConnection);
    }
    QMetaObject::invokeMethod(&app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  });
  reader.detach();
  const int code = app.exec();
  service->shutdown();
  QTUserInfoHelper::setInstanceForTesting(nullptr);
  return code;
}
