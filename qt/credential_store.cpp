#include "qt/credential_store.h"

#include <qt5keychain/keychain.h>

#include <QEventLoop>
#include <QTimer>
#include <memory>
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

// Starts job and answers done once: when the job finishes, with whether it did
// without error (or, for accepted, with that error too), or after timeoutMs as not
// taken. Returns at once; the job deletes itself when it finishes.
void startJob(QKeychain::Job* job, int timeoutMs, CredentialStore::Done done,
              QKeychain::Error accepted = QKeychain::NoError) {
  auto answered = std::make_shared<bool>(false);
  auto answer = [answered, done = std::move(done)](bool taken) {
    if (*answered) return;
    *answered = true;
    done(taken);
  };
  QObject::connect(job, &QKeychain::Job::finished, job, [answer, accepted](QKeychain::Job* finished) {
    answer(finished->error() == QKeychain::NoError || finished->error() == accepted);
  });
  QTimer::singleShot(timeoutMs, job, [answer] { answer(false); });
  job->setAutoDelete(true);
  job->start();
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

void KeychainCredentialStore::write(const QString& secret, Done done) {
  auto* job = new QKeychain::WritePasswordJob(service);
  job->setInsecureFallback(false);
  job->setKey(key);
  job->setTextData(secret);
  startJob(job, timeoutMs, std::move(done));
}

void KeychainCredentialStore::remove(Done done) {
  auto* job = new QKeychain::DeletePasswordJob(service);
  job->setInsecureFallback(false);
  job->setKey(key);
  startJob(job, timeoutMs, std::move(done), QKeychain::EntryNotFound);
}

}  // namespace nimbrel
