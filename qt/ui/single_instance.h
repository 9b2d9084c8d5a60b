#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

namespace nimbrel {

// One running instance per user and id. The instance that holds the lock file
// "<id>.lock" in the runtime folder is the running one; it listens on the local socket
// "<id>.socket" there and hands every message a later start sends to messageReceived.
// The lock decides: a start that cannot take the lock never runs as a second instance,
// whether or not the running one answers. A lock left by a process that died is taken
// over. Interface thread only.
class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // folder: where the lock and socket live; empty means the user's runtime folder
  // (QStandardPaths::RuntimeLocation).
  explicit SingleInstance(const QString& id, const QString& folder = QString(), QObject* parent = nullptr);
  ~SingleInstance() override;

  // Takes the lock when it is free (once; later calls return the first answer) and then
  // starts listening. True when this object is the running instance.
  bool tryBecomePrimary();
  // True when another process (or another object) holds the lock.
  bool isRunning() { return !tryBecomePrimary(); }
  // Sends message (UTF-8, one line) to the running instance and waits until it
  // acknowledges, at most timeoutMs. Connection attempts are repeated while the running
  // instance is still starting its listener. True when the message was taken.
  bool sendMessage(const QString& message, int timeoutMs);

  const QString& lockPath() const { return lockPath_; }
  const QString& socketPath() const { return socketPath_; }

 signals:
  void messageReceived(const QString& message);

 private:
  void acceptConnections();

  QString lockPath_;
  QString socketPath_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer server_;
  int primary_ = -1;  // -1 not decided, 0 another instance runs, 1 this one
};

}  // namespace nimbrel
