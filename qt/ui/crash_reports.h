#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

namespace nimbrel {

// Installs the process's crash handler: on SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT it
// writes "<folder>/crash-<unix time>-<pid>.dmp" (the product, version, signal and a
// backtrace of the crashing thread as text), then lets the signal take its default
// action. The handler runs on its own alternate stack, so a stack overflow is
// reported too. folder is created; product and version are copied at installation.
// Returns false when the folder cannot be made (no reports are written then).
bool installCrashHandler(const QString& folder, const QString& product, const QString& version);

// The folder installCrashHandler writes into; empty before it is installed.
QString crashReportFolder();

// Uploads the reports of earlier runs. Every "*.dmp" file in the folder is posted to the
// upload address as a multipart form with the parts "prod", "ver" and
// "upload_file_minidump" (the file, application/octet-stream); a file is deleted once
// the upload is answered with a 2xx status and kept for the next start otherwise.
// Nothing is sent to an address the loopback-only switch refuses, neither at first
// nor after a redirect (see CheckedNetworkAccessManager).
// Lives on the interface thread; uploads run in its event loop.
class CrashReportUploader : public QObject {
  Q_OBJECT

 public:
  explicit CrashReportUploader(QObject* parent = nullptr);

  void setDumpFolder(const QString& folder) { folder_ = folder; }
  // An empty or invalid address switches uploading off.
  void setUploadUrl(const QUrl& url) { url_ = url; }
  // Starts one upload per report; returns how many were started (0 when the
  // loopback-only switch refuses the address).
  int sendDumps(const QString& product, const QString& version);

 signals:
  // One report's upload ended; deleted is true when the file was removed.
  void dumpSent(const QString& path, bool deleted);
  // Every upload started by the last sendDumps has ended.
  void allSent();

 private:
  void finished(QNetworkReply* reply, const QString& path);

  QString folder_;
  QUrl url_;
  QNetworkAccessManager* network_;
  int pending_ = 0;
};

// The upload address from the crash host setting ("scheme://host[:port]", key
// "/Hosts/crashHost" of Config.ini): host + "/crashreports"; empty when the setting is
// empty.
QUrl crashUploadUrl(const QString& crashHost);

}  // namespace nimbrel
