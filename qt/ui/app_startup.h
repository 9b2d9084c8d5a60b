#pragma once

#include <QLocale>
#include <QString>

class QCoreApplication;

namespace nimbrel {

// Fixed values of the application's start-up.
constexpr const char kInstanceId[] = "nimbrel_download_2343939";
constexpr const char kInstanceMessage[] = "1";
constexpr int kInstanceMessageTimeoutMs = 5000;
constexpr const char kFirstApplicationName[] = "NimbrelDownloadWindows";
constexpr const char kApplicationVersion[] = "1.6.4";
// Names the environment variable that makes a started application crash once its
// window is shown (tests of the crash reports only).
constexpr const char kTestCrashVariable[] = "NIMBREL_TEST_CRASH";

// The scale factor for a primary screen screenWidth physical pixels wide: the ratio to
// 1920 when it is below 0.7, else 1; as QString::number(factor, 'g', 6) gives it.
QString scaleFactorText(int screenWidth);

// Width in physical pixels of the primary screen, read through a short-lived
// QGuiApplication (call before the application object exists); 0 when there is no
// real screen (no display, or the offscreen and minimal platforms).
int primaryScreenWidth(int argc, char** argv);

// Writes "QT_SCALE_FACTOR" for the primary screen ("1" without a real screen).
void applyScaleFactor(int argc, char** argv);

// Tells Qt's X11 platform to leave OpenGL out unless the environment already names a
// GL integration ("QT_XCB_GL_INTEGRATION"; call before the application object exists).
// The interface draws every window in software and the player draws its own window,
// but with OpenGL in, the platform loads the system's GL driver to choose the visual
// of each window: tens of MiB resident (about 45 MiB with a software renderer).
void leaveOpenGlOut();

// The language of the interface's own texts: Simplified Chinese.
QLocale interfaceLocale();

// Installs on application Qt's own translations for locale (the texts of standard
// dialogs and buttons), from Qt's translations folder; the translators belong to
// application. Returns the number of translation files installed: 0 when none is
// there for locale (Debian's qttranslations5-l10n is not installed).
int installQtTranslations(QCoreApplication* application, const QLocale& locale = interfaceLocale());

}  // namespace nimbrel
