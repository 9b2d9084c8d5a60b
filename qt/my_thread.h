#pragma once
// The scheduler thread: starts waiting records, oldest first, while fewer than six run.
#include <QThread>
#include <condition_variable>
#include <mutex>

namespace nimbrel {

class DownloadService;

class MyThread : public QThread {
  Q_OBJECT
 public:
  explicit MyThread(DownloadService* service) : service(service) {}
  // Waits until run() has returned. QThread::wait alone gives the same guarantee,
  // but through Qt's internals; this handshake also shows it to thread checkers.
  void waitForEnd();

 protected:
  void run() override;

 private:
  DownloadService* service;
  std::mutex endMutex;
  std::condition_variable endCondition;
  bool ended = false;
};

}  // namespace nimbrel
