/*
 * Elects one running instance through a lock file and passes later starts' messages to it over a
 * local socket. The exchange is one line each way: the sender writes text ended by a newline, and
 * the listener answers with a fixed acknowledgement before it emits the message.
 */
#include "qt/ui/single_instance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace nimbrel {

namespace {

// The newline is what the sender waits for, and the whole answer must match.
constexpr char kAcknowledgement[] = "ok\n";
constexpr int kMaxMessageBytes = 4096;

QString runtimeFolder() {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (folder.isEmpty()) folder = QDir::tempPath();
  QDir().mkpath(folder);
  return folder;
}

}  // namespace

SingleInstance::SingleInstance(const QString& id, const QString& folder, QObject* parent) : QObject(parent) {
  const QString base = folder.isEmpty() ? runtimeFolder() : folder;
  lockPath_ = QDir(base).filePath(id + ".lock");
  socketPath_ = QDir(base).filePath(id + ".socket");
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
}

// The server closes while the lock is still held; released first, a new instance could already be
// listening on the same path.
SingleInstance::~SingleInstance() {
  server_.close();
  if (lock_ != nullptr) lock_->unlock();
}

bool SingleInstance::tryBecomePrimary() {
  if (primary_ >= 0) return primary_ == 1;
  lock_ = std::make_unique<QLockFile>(lockPath_);
  // A running instance's lock never goes stale by age; a dead owner's lock is taken over.
  lock_->setStaleLockTime(0);
  // Does not wait. Any failure to get the lock counts as another instance running, and that answer
  // is kept.
  if (!lock_->tryLock(0)) {
    lock_.reset();
    primary_ = 0;
    return false;
  }
  primary_ = 1;
  // Holding the lock, any socket file left here belongs to a dead instance.
  QLocalServer::removeServer(socketPath_);
  // Has to be set before listen, which applies it to the socket.
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(socketPath_)) {
    qWarning("single instance: cannot listen on %s: %s", qPrintable(socketPath_),
             qPrintable(server_.errorString()));
  }
  return true;
}

// A newline inside the message would end it early, so "a\nb" travels as "a b" plus the terminator.
// Each failed attempt costs at least 50 ms, so a timeout of 200 allows at most four.
bool SingleInstance::sendMessage(const QString& message, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  QByteArray line = message.toUtf8();
  line.replace('\n', ' ');
  line.append('\n');
  while (!deadline.hasExpired()) {
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (socket.waitForConnected(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())))) {
      socket.write(line);
      socket.flush();
      QByteArray answer;
      while (!answer.contains('\n') && !deadline.hasExpired() &&
             socket.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())))) {
        answer += socket.readAll();
      }
      if (answer == kAcknowledgement) return true;
      if (socket.state() == QLocalSocket::ConnectedState) socket.disconnectFromServer();
    }
    // The running instance may not be listening yet.
    QThread::msleep(50);
  }
  return false;
}

void SingleInstance::acceptConnections() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (!socket->canReadLine()) {
        // Caps what a peer can make this side buffer without ever finishing a line.
        if (socket->bytesAvailable() > kMaxMessageBytes) socket->abort();
        return;
      }
      const QString message = QString::fromUtf8(socket->readLine(kMaxMessageBytes)).trimmed();
      // Answered before the signal, so a slow receiver does not use up the sender's timeout.
      socket->write(kAcknowledgement);
      socket->flush();
      socket->disconnectFromServer();
      emit messageReceived(message);
    });
  }
}

}  // namespace nimbrel
