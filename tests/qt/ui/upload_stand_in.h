#pragma once
// A stand-in for the product's crash host on loopback: it takes whole HTTP requests
// and answers each with a fixed status and an empty body (and a Location header when
// one is set).
#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <vector>

namespace nimbrel::test {

class UploadStandIn : public QObject {
 public:
  struct Request {
    QByteArray head;  // request line and headers
    QByteArray body;
  };

  explicit UploadStandIn(int status = 200) : status_(status) {
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  QString url() const { return QString("http://127.0.0.1:%1").arg(server_.serverPort()); }
  void setLocation(const QByteArray& location) { location_ = location; }
  const std::vector<Request>& requests() const { return requests_; }

 private:
  void read(QTcpSocket* socket) {
    QByteArray& data = buffers_[socket];
    data += socket->readAll();
    const int end = data.indexOf("\r\n\r\n");
    if (end < 0) return;
    const QByteArray head = data.left(end);
    int length = 0;
    for (const QByteArray& line : head.split('\n')) {
      if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toInt();
    }
    if (data.size() < end + 4 + length) return;
    requests_.push_back({head, data.mid(end + 4, length)});
    buffers_.remove(socket);
    const QByteArray location = location_.isEmpty() ? QByteArray() : "Location: " + location_ + "\r\n";
    socket->write("HTTP/1.1 " + QByteArray::number(status_) + " X\r\n" + location +
                  "Content-Length: 0\r\nConnection: close\r\n\r\n");
    socket->disconnectFromHost();
  }

  QTcpServer server_;
  int status_;
  QByteArray location_;
  QHash<QTcpSocket*, QByteArray> buffers_;
  std::vector<Request> requests_;
};

}  // namespace nimbrel::test
