#pragma once
// The scheduler thread: starts waiting records, oldest first, while fewer than six run.
#include <QThread>

namespace nimbrel {

class DownloadService;

class MyThread : public QThread {
  Q_OBJECT
 public:
  explicit MyThread(DownloadService* service) : service(service) {}

 protected:
  void run() override;

 private:
  DownloadService* service;
};

}  // namespace nimbrel
