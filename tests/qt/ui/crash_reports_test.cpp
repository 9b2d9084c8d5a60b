/*
 * Checks both halves of crash reporting: leaving a report when a process dies, and sending the
 * reports found in a folder. For the first half a forked child crashes for real and the parent
 * reads what it left behind. For the second, a CrashReportUploader gets its folder and address,
 * sendDumps starts the uploads, and the test runs the event loop until allSent, with a local
 * UploadStandIn giving the answers. A report is deleted only after a 2xx answer; in the other
 * cases it stays for a later attempt.
 */
#include "qt/ui/crash_reports.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/net_policy.h"
#include "tests/qt/ui/ui_test_helpers.h"
#include "tests/qt/ui/upload_stand_in.h"
#include "tests/support/qt/recording_proxy.h"
#include "tests/support/test_support.h"

namespace nimbrel::test {
namespace {

// Gives bare file names, so callers join them with the folder again. A folder that does not exist
// yields an empty list.
QStringList dumps(const QString& folder) { return QDir(folder).entryList({"*.dmp"}, QDir::Files); }

TEST(CrashReportsTest, ACrashLeavesAReportWithABacktrace) {
  TempDir dir;
  const QString folder = QString::fromStdString(dir.file("crashes_1.6.4"));
  // The crash ends the process it happens in, so a child takes it and the test program lives on to
  // look at the result.
  const pid_t child = fork();
  if (child == 0) {
    // _exit leaves without running the exit handlers and buffers copied from the parent. Status 2
    // is a normal exit, which the WIFSIGNALED check then reports.
    if (!installCrashHandler(folder, "NimbrelDownloadWindows", "1.6.4")) _exit(2);
    // Access through a pointer to volatile keeps the compiler from dropping a store that nothing
    // reads.
    volatile int* nowhere = nullptr;
    *nowhere = 1;  // a real fault, not a sent signal
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  // Returns once the child has ended, so the report is no longer being written when the folder is
  // listed.
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  // Having written the report, the handler must still let the process die of the original signal,
  // so that whoever started it sees a crash.
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  const QStringList found = dumps(folder);
  ASSERT_EQ(found.size(), 1);
  QFile report(QDir(folder).filePath(found[0]));
  ASSERT_TRUE(report.open(QIODevice::ReadOnly));
  const QByteArray text = report.readAll();
  EXPECT_TRUE(text.startsWith("prod: NimbrelDownloadWindows\nver: 1.6.4\nsignal: 11\nbacktrace:\n")) << text.toStdString();
  // The four header lines account for 4 line breaks, so 6 means at least two lines of backtrace.
  EXPECT_GE(text.count('\n'), 6) << text.toStdString();  // several frames
}

TEST(CrashReportsTest, UploadAddressFollowsTheSetting) {
  EXPECT_TRUE(crashUploadUrl("").isEmpty());
  EXPECT_TRUE(crashUploadUrl("  ").isEmpty());
  EXPECT_EQ(crashUploadUrl("http://127.0.0.1:8080").toString(), "http://127.0.0.1:8080/crashreports");
  // A trailing slash in the setting must not turn into a double slash before "crashreports".
  EXPECT_EQ(crashUploadUrl("https://127.0.0.1/").toString(), "https://127.0.0.1/crashreports");
  EXPECT_TRUE(crashUploadUrl("no host").isEmpty());
}

class UploadTest : public ::testing::TestWithParam<int> {};

TEST_P(UploadTest, ReportsGoAsAFormAndLeaveOnlyAfterSuccess) {
  TempDir dir;
  const QString folder = QString::fromStdString(dir.path());
  writeRandomFile(dir.file("a.dmp"), 3000, 1);
  // A file without the .dmp ending, which must be neither counted, sent nor deleted.
  writeRandomFile(dir.file("notes.txt"), 10, 2);
  const std::string content = readFile(dir.file("a.dmp"));
  UploadStandIn standIn(GetParam());
  CrashReportUploader uploader;
  uploader.setDumpFolder(folder);
  uploader.setUploadUrl(crashUploadUrl(standIn.url()));
  bool done = false;
  QObject::connect(&uploader, &CrashReportUploader::allSent, [&] { done = true; });
  // Returns the number of uploads started, not finished: 1, although the folder holds two files.
  // The outcome arrives through the event loop.
  ASSERT_EQ(uploader.sendDumps("NimbrelDownloadWindows", "1.6.4"), 1);
  // allSent is expected for the failing statuses too; it says that the run is over, not that it
  // succeeded.
  ASSERT_TRUE(qtWaitFor([&] { return done; }));
  ASSERT_EQ(standIn.requests().size(), 1u);
  const auto& request = standIn.requests()[0];
  EXPECT_TRUE(request.head.startsWith("POST /crashreports HTTP/1.1")) << request.head.toStdString();
  EXPECT_TRUE(request.head.contains("multipart/form-data"));
  // In a multipart form an empty line separates a part's headers from its value, and a line break
  // ends the value.
  EXPECT_TRUE(request.body.contains("name=\"prod\"\r\n\r\nNimbrelDownloadWindows\r\n"));
  EXPECT_TRUE(request.body.contains("name=\"ver\"\r\n\r\n1.6.4\r\n"));
  EXPECT_TRUE(request.body.contains("name=\"upload_file_minidump\""));
  EXPECT_TRUE(request.body.contains("application/octet-stream"));
  EXPECT_TRUE(request.body.contains(QByteArray::fromStdString(content)));
  // Integer division keeps the first digit: 204 / 100 is 2, while 404 / 100 is 4.
  const bool success = GetParam() / 100 == 2;
  EXPECT_EQ(QFile::exists(QString::fromStdString(dir.file("a.dmp"))), !success);
  EXPECT_TRUE(QFile::exists(QString::fromStdString(dir.file("notes.txt"))));
}

INSTANTIATE_TEST_SUITE_P(Statuses, UploadTest, ::testing::Values(200, 204, 500, 404));

TEST(CrashReportsTest, NoHostNoUpload) {
  TempDir dir;
  writeRandomFile(dir.file("a.dmp"), 30, 1);
  CrashReportUploader uploader;
  uploader.setDumpFolder(QString::fromStdString(dir.path()));
  uploader.setUploadUrl(crashUploadUrl(""));
  EXPECT_EQ(uploader.sendDumps("p", "v"), 0);
  EXPECT_TRUE(QFile::exists(QString::fromStdString(dir.file("a.dmp"))));
}

// A crash host off loopback, or one that redirects there, gets nothing while the
// loopback-only switch is on: the proxy that would carry the upload sees nothing,
// and the report stays for the next start.
TEST(CrashReportsTest, NothingIsSentOffLoopbackNeitherFirstNorAfterARedirect) {
  set_loopback_only(true);
  RecordingProxy proxy;
  ASSERT_TRUE(proxy.listening());
  TempDir dir;
  writeRandomFile(dir.file("a.dmp"), 300, 1);
  const QString report = QString::fromStdString(dir.file("a.dmp"));
  CrashReportUploader uploader;
  uploader.setDumpFolder(QString::fromStdString(dir.path()));

  const QUrl offLoopback = crashUploadUrl("http://192.0.2.7:8080");
  // Without this check an empty list of proxy targets at the end could simply mean that the proxy
  // was not in the way.
  ASSERT_TRUE(proxy.catches(offLoopback));
  uploader.setUploadUrl(offLoopback);
  // Refused before any request starts, so there is nothing to wait for.
  EXPECT_EQ(uploader.sendDumps("p", "v"), 0);

  // A 307 asks the client to repeat the same POST, body included, at the new address, so following
  // it would send the whole report there.
  UploadStandIn standIn(307);
  standIn.setLocation("http://192.0.2.7:8080/crashreports");
  uploader.setUploadUrl(crashUploadUrl(standIn.url()));
  bool done = false;
  // Starts as true, so the check below also fails when dumpSent does not arrive.
  bool deleted = true;
  QObject::connect(&uploader, &CrashReportUploader::dumpSent, [&](const QString&, bool removed) { deleted = removed; });
  QObject::connect(&uploader, &CrashReportUploader::allSent, [&] { done = true; });
  ASSERT_EQ(uploader.sendDumps("p", "v"), 1);
  ASSERT_TRUE(qtWaitFor([&] { return done; }));
  EXPECT_EQ(standIn.requests().size(), 1u);
  EXPECT_FALSE(deleted);
  EXPECT_TRUE(QFile::exists(report));
  EXPECT_TRUE(proxy.targets().isEmpty()) << proxy.targets().join(", ").toStdString();
}

}  // namespace
}  // namespace nimbrel::test
