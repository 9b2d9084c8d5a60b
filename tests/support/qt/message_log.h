#pragma once
// Every Qt message and everything written to standard error while a test runs, so
// that a test can check that no secret reached them.
#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <string>

namespace nimbrel::test {

class MessageLog {
 public:
  MessageLog() {
    lines().clear();
    previous = qInstallMessageHandler(&record);
    testing::internal::CaptureStderr();
  }
  ~MessageLog() {
    if (!finished) finish();
  }
  // Stops recording; returns standard error's text.
  std::string finish() {
    finished = true;
    standardError = testing::internal::GetCapturedStderr();
    qInstallMessageHandler(previous);
    return standardError;
  }
  static QStringList& lines() {
    static QStringList list;
    return list;
  }
  // True when secret appears in a Qt message or (after finish) standard error.
  bool contains(const QString& secret) const {
    for (const QString& line : lines()) {
      if (line.contains(secret)) return true;
    }
    return standardError.find(secret.toStdString()) != std::string::npos;
  }

 private:
  static void record(QtMsgType, const QMessageLogContext&, const QString& text) { lines() << text; }

  QtMessageHandler previous = nullptr;
  bool finished = false;
  std::string standardError;
};

}  // namespace nimbrel::test
