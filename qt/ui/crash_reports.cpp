/*
 * Writes a text report when the process crashes, and posts the reports found in a folder to a
 * server. installCrashHandler fills static buffers and then registers onCrash, which builds the
 * file name and the report from them with plain character arrays instead of Qt strings. The
 * uploader shares no state with the handler, only the ".dmp" files: sendDumps starts one post per
 * file, and finished deletes the file or keeps it and counts pending_ down.
 */
#include "qt/ui/crash_reports.h"

#include <QDir>
#include <QFile>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <csignal>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include "qt/web_request.h"

namespace nimbrel {

namespace {

// Everything the handler needs is prepared at installation: it may only use
// async-signal-safe calls.
char g_folder[4096];
char g_header[512];
// For crashReportFolder only; the handler reads g_folder.
QString g_folderText;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Cuts the text where needed to keep room for the terminator, and returns the new end so that
// calls can be chained.
size_t appendText(char* out, size_t at, size_t capacity, const char* text) {
  while (*text != '\0' && at + 1 < capacity) out[at++] = *text++;
  out[at] = '\0';
  return at;
}

// Digits arise lowest first and are copied out in reverse: 407 is stored as 7, 0, 4. The do loop
// makes 0 give "0".
size_t appendNumber(char* out, size_t at, size_t capacity, unsigned long long value) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0 && at + 1 < capacity) out[at++] = digits[--count];
  out[at] = '\0';
  return at;
}

// write() may take only part of the text, so the rest is offered again; an error ends the attempt
// and leaves the report short.
void writeAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t written = ::write(fd, text, length);
    if (written <= 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

void onCrash(int signalNumber) {
  // At most 52 characters follow the folder (7 + 20 + 1 + 20 + 4), so 64 extra bytes hold them
  // even after the longest folder.
  char path[sizeof(g_folder) + 64];
  size_t at = appendText(path, 0, sizeof(path), g_folder);
  at = appendText(path, at, sizeof(path), "/crash-");
  at = appendNumber(path, at, sizeof(path), static_cast<unsigned long long>(time(nullptr)));
  at = appendText(path, at, sizeof(path), "-");
  at = appendNumber(path, at, sizeof(path), static_cast<unsigned long long>(getpid()));
  appendText(path, at, sizeof(path), ".dmp");

  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    char line[64];
    size_t n = appendText(line, 0, sizeof(line), "signal: ");
    n = appendNumber(line, n, sizeof(line), static_cast<unsigned long long>(signalNumber));
    n = appendText(line, n, sizeof(line), "\nbacktrace:\n");
    writeAll(fd, g_header, strlen(g_header));
    writeAll(fd, line, n);
    void* frames[64];
    int count = backtrace(frames, 64);
    // Writes straight to the descriptor; backtrace_symbols would call malloc, whose state may be
    // broken after a crash.
    backtrace_symbols_fd(frames, count, fd);
    ::close(fd);
  }
  // SA_RESETHAND restored the default action: the signal now ends the process as usual.
  raise(signalNumber);
}

}  // namespace

bool installCrashHandler(const QString& folder, const QString& product, const QString& version) {
  if (folder.isEmpty() || !QDir().mkpath(folder)) {
    qDebug("crash reports: cannot use the folder %s", qPrintable(folder));
    return false;
  }
  const QByteArray folderBytes = QFile::encodeName(QDir(folder).absolutePath());
  // One byte stays free for the terminator, which the copy below includes: 4095 bytes is the
  // longest folder.
  if (static_cast<size_t>(folderBytes.size()) >= sizeof(g_folder)) return false;
  memcpy(g_folder, folderBytes.constData(), static_cast<size_t>(folderBytes.size()) + 1);
  g_folderText = QDir(folder).absolutePath();
  const QByteArray header = ("prod: " + product + "\nver: " + version + "\n").toUtf8().left(sizeof(g_header) - 1);
  memcpy(g_header, header.constData(), static_cast<size_t>(header.size()));
  g_header[header.size()] = '\0';

  // The first backtrace loads the unwinder; do it now, not inside the handler.
  void* warmUp[4];
  backtrace(warmUp, 4);

  // Static, as the handler uses this memory long after the function has returned. sigaltstack
  // registers it for the calling thread.
  static char alternateStack[64 * 1024];
  stack_t stack{};
  stack.ss_sp = alternateStack;
  stack.ss_size = sizeof(alternateStack);
  sigaltstack(&stack, nullptr);

  struct sigaction action {};
  action.sa_handler = onCrash;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_ONSTACK | SA_RESETHAND;
  // Comes last: from here on a signal may run onCrash, which needs both buffers filled.
  for (int signalNumber : kSignals) sigaction(signalNumber, &action, nullptr);
  return true;
}

QString crashReportFolder() { return g_folderText; }

QUrl crashUploadUrl(const QString& crashHost) {
  const QString host = crashHost.trimmed();
  if (host.isEmpty()) return QUrl();
  QUrl url(host.endsWith('/') ? host.left(host.size() - 1) + "/crashreports" : host + "/crashreports");
  return url.isValid() && !url.host().isEmpty() ? url : QUrl();
}

CrashReportUploader::CrashReportUploader(QObject* parent)
    : QObject(parent), network_(new CheckedNetworkAccessManager("crash report upload", this)) {}

// With a result of 0 no upload runs, so allSent is not emitted for this call.
int CrashReportUploader::sendDumps(const QString& product, const QString& version) {
  if (!url_.isValid() || url_.isEmpty() || folder_.isEmpty()) return 0;
  if (!webRequestAllowed(url_, "crash report upload")) return 0;
  const QStringList names = QDir(folder_).entryList({"*.dmp"}, QDir::Files, QDir::Name);
  int started = 0;
  for (const QString& name : names) {
    const QString path = QDir(folder_).filePath(name);
    auto* file = new QFile(path);
    if (!file->open(QIODevice::ReadOnly)) {
      delete file;
      continue;
    }
    auto* form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    auto addText = [form](const char* field, const QString& value) {
      QHttpPart part;
      part.setHeader(QNetworkRequest::ContentDispositionHeader, QString("form-data; name=\"%1\"").arg(field));
      part.setBody(value.toUtf8());
      form->append(part);
    };
    addText("prod", product);
    addText("ver", version);
    QHttpPart filePart;
    filePart.setHeader(QNetworkRequest::ContentTypeHeader, "application/octet-stream");
    filePart.setHeader(QNetworkRequest::ContentDispositionHeader,
                       QString("form-data; name=\"upload_file_minidump\"; filename=\"%1\"").arg(name));
    filePart.setBodyDevice(file);
    // setBodyDevice does not take ownership, and the file must stay open until it is sent. The
    // form therefore owns the file and the reply owns the form, so deleting the reply frees all
    // three.
    file->setParent(form);
    form->append(filePart);

    QNetworkRequest request(url_);
    QNetworkReply* reply = network_->post(request, form);
    form->setParent(reply);
    ++pending_;
    ++started;
    connect(reply, &QNetworkReply::finished, this, [this, reply, path] { finished(reply, path); });
  }
  return started;
}

void CrashReportUploader::finished(QNetworkReply* reply, const QString& path) {
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  bool deleted = false;
  // The status is checked too, because a redirect that is not followed counts as no error: a 302
  // keeps the file.
  if (reply->error() == QNetworkReply::NoError && status >= 200 && status < 300) deleted = QFile::remove(path);
  if (!deleted) qDebug("crash reports: upload of %s failed: %d %s", qPrintable(path), status, qPrintable(reply->errorString()));
  // Deferred, because this runs inside the reply's own finished signal.
  reply->deleteLater();
  emit dumpSent(path, deleted);
  if (--pending_ == 0) emit allSent();
}

}  // namespace nimbrel
