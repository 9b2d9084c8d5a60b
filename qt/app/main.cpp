// The desktop application: one instance per user, the download service and the main
// window with its tray icon.
#include <QDir>
#include <QIcon>
#include <QTimer>
#include <clocale>
#include <csignal>
#include <cstdio>

#include "qt/data_folder.h"
#include "qt/download_service.h"
#include "qt/qt_config.h"
#include "qt/service_log.h"
#include "qt/user_info_helper.h"
#include "qt/ui/app_startup.h"
#include "qt/ui/crash_reports.h"
#include "qt/ui/desktop_resources.h"
#include "qt/ui/download_item_view.h"
#include "qt/ui/main_window.h"
#include "qt/ui/my_app.h"
#include "qt/ui/my_proxy_style.h"
#include "qt/ui/service_row_backend.h"

using namespace nimbrel;

int main(int argc, char** argv) {
  QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
  QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
  leaveOpenGlOut();
  applyScaleFactor(argc, argv);

  MyApp app(kInstanceId, argc, argv);
  if (app.isRunning()) {
    // The lock decides: a start that is not the running instance never runs on.
    if (app.sendMessage(kInstanceMessage, kInstanceMessageTimeoutMs)) return 0;
    std::fprintf(stderr, "Nimbrel is already running but did not answer; this start ends.\n");
    return 1;
  }

  // The application object set every locale category from the environment; the
  // video player library starts only with C number formatting.
  std::setlocale(LC_NUMERIC, "C");
  app.setApplicationName(kFirstApplicationName);
  app.setApplicationVersion(kApplicationVersion);
  // One data folder for the whole run, named after the final application name
  // whatever the name is now; files an earlier version kept elsewhere come along.
  adoptEarlierDataFiles();
  const QString dataFolder = QString::fromStdString(resolveDataFolders().dataFolder);
  const QString crashFolder = QDir(dataFolder).filePath(QString("crashes_") + kApplicationVersion);
  installCrashHandler(crashFolder, QCoreApplication::applicationName(), kApplicationVersion);
  CrashReportUploader uploader;
  {
    QTConfig config;
    uploader.setDumpFolder(crashFolder);
    uploader.setUploadUrl(crashUploadUrl(config.getValue("Hosts", "crashHost").toString()));
  }
  uploader.sendDumps(QCoreApplication::applicationName(), kApplicationVersion);

  if (installQtTranslations(&app) == 0) {
    qInfo("Qt's own translations for %s are not installed: standard dialogs stay in English",
          qUtf8Printable(interfaceLocale().name()));
  }
  app.setQuitOnLastWindowClosed(false);
  app.setStyle(new MyProxyStyle);
  app.setApplicationName(QString::fromUtf8(kApplicationFolderName));
  initDesktopResources();
  app.setWindowIcon(QIcon(":/image/logo_launcher.png"));
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  DownloadService* service = DownloadService::getInstance();
  qDebug("cfgPath=%s", dataFolder.toUtf8().constData());
  service->setCfgPath(dataFolder.toStdString());
  log_set_min_level(100);
  service->setBasePath(defaultDownloadFolder());
  // The user record is built here, on the interface thread, with its keyring read
  // done before the scheduler's first request token carries the user's token.
  QTUserInfoHelper::getInstance();
  service->init();

  ServiceRowBackend rowBackend(service);
  DownloadItemView::setBackend(&rowBackend);
  int code = 0;
  {
    MainWindow window(service);
    window.show();
    QObject::connect(&app, &MyApp::messageReceived, &window, &MainWindow::handleMessage);
    app.setActivationWindow(&window, false);
    if (qEnvironmentVariableIsSet(kTestCrashVariable)) QTimer::singleShot(200, [] { std::raise(SIGSEGV); });
    code = app.exec();
  }
  // A sign-in or sign-out just before quitting is still handed to the keyring.
  QTUserInfoHelper::getInstance()->finishKeyringWrites(5000);
  DownloadItemView::setBackend(nullptr);
  return code;
}
