/*
 * Prepares the process for Qt's interface: scale factor, OpenGL choice, locale and translations.
 * applyScaleFactor measures the screen with a short-lived application object and stores the result
 * in the environment. It and leaveOpenGlOut must run before the real application is created,
 * because Qt reads those variables at that time.
 */
#include "qt/ui/app_startup.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QScreen>
#include <QTranslator>
#include <cmath>
#include <vector>

namespace nimbrel {

QString scaleFactorText(int screenWidth) {
  double factor = static_cast<double>(screenWidth) / 1920.0;
  // Only screens narrower than 1344 pixels are scaled down: 1280 gives "0.666667", 1344 gives "1".
  // An unknown width, 0, also gives "1".
  if (!(factor < 0.7) || screenWidth <= 0) factor = 1.0;
  return QString::number(factor, 'g', 6);
}

int primaryScreenWidth(int argc, char** argv) {
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  if (platform.startsWith("offscreen") || platform.startsWith("minimal")) return 0;
  // Without a display QGuiApplication would abort the process, so the probe is not tried.
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) return 0;
  // The probe must not scale what it measures.
  const QByteArray saved = qgetenv("QT_SCALE_FACTOR");
  qunsetenv("QT_SCALE_FACTOR");
  // A copy of the pointers, since Qt may rearrange the array it is given.
  std::vector<char*> arguments(argv, argv + argc);
  int count = argc > 0 ? 1 : 0;  // only the program name: options belong to the real application
  int width = 0;
  {
    QGuiApplication probe(count, arguments.data());
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      // Qt reports the width in logical pixels; the ratio turns it into physical ones, e.g. 960 at
      // ratio 2 is 1920.
      width = static_cast<int>(std::lround(screen->geometry().width() * screen->devicePixelRatio()));
    }
  }
  // A null value means the variable was not set, and it then stays unset.
  if (!saved.isNull()) qputenv("QT_SCALE_FACTOR", saved);
  return width;
}

void leaveOpenGlOut() {
  if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");
}

QLocale interfaceLocale() { return QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China); }

int installQtTranslations(QCoreApplication* application, const QLocale& locale) {
  const QString folder = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
  // "qt" gathers the catalogues of every Qt module; "qtbase" alone where it is missing.
  for (const char* name : {"qt", "qtbase"}) {
    auto* translator = new QTranslator(application);
    if (translator->load(locale, QString::fromLatin1(name), QStringLiteral("_"), folder) &&
        QCoreApplication::installTranslator(translator)) {
      return 1;
    }
    delete translator;
  }
  return 0;
}

void applyScaleFactor(int argc, char** argv) {
  const int width = primaryScreenWidth(argc, argv);
  // Replaces a QT_SCALE_FACTOR already in the environment.
  qputenv("QT_SCALE_FACTOR", scaleFactorText(width).toLatin1());
}

}  // namespace nimbrel
