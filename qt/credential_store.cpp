#include "qt/credential_store.h"

#include <qt5keychain/keychain.h>

#include <QEventLoop>
#include <QTimer>
#include <utility>

namespace nimbrel {
namespace {

// Starts job and waits until it finishes or timeoutMs pass. Returns the job's
// error, or OtherError on timeout. The job deletes itself when it finishes, also
// after a timeout (the connection to the local loop is gone with the loop).
QKeychain::Error runJob(QKeychain::Job* job, int timeoutMs, QString* textData = nullptr) {
  QEventLoop loop;
  QKeychain::Error error = QKeychain::OtherError;
  bool finished = false;
  QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job* done) {
    error = done->error();
    if (textData != nullptr && error == QKeychain::NoError) {
      *textData = static_cast<QKeychain::ReadPasswordJob*>(done)->textData();
    }
    finished = true;
    loop.quit();
  });
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  job->setAutoDelete(true);
  job->start();
  if (!finished) loop.exec(QEventLoop::ExcludeUserInputEvents);
  return finished ? error : QKeychain::OtherError;
}

}  // namespace

KeychainCredentialStore::KeychainCredentialStore(QString service, QString key, int timeoutMs)
    : service(std::move(service)), key(std::move(key)), timeoutMs(timeoutMs) {}

CredentialStore::ReadResult KeychainCredentialStore::read(QString* secret) {
  auto* job = new QKeychain::ReadPasswordJob(service);
  job->setInsecureFallback(false);
  job->setKey(key);
  QString text;
  switch (runJob(job, timeoutMs, &text)) {
    case QKeychain::NoError:
      *secret = text;
      return ReadResult::kFound;
    case QKeychain::EntryNotFound:
      return ReadResult::kNotFound;
    default:
      return ReadResult::kUnavailable;
  }
}

bool KeychainCredentialStore::write(const QString& secret) {
  auto* job = new QKeychain::WritePasswordJob(service);
  job->setInsecureFallback(false);
  job->setKey(key);
  job->setTextData(secret);
  return runJob(job, timeoutMs) == QKeychain::NoError;
}

bool KeychainCredentialStore::remove() {
  auto* job = new QKeychain::DeletePasswordJob(service);
  job->setInsecureFallback(false);
  job->setKey(key);
  QKeychain::Error error = runJob(job, timeoutMs);
  return error == QKeychain::NoError || error == QKeychain::EntryNotFound;
}

}  // namespace nimbrel
