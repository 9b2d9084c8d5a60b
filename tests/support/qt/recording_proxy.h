#pragma once
// A forward HTTP proxy on a free loopback port that never connects anywhere. While
// it exists it is the application's proxy, so every request a Qt client would send
// off loopback comes to it instead (Qt sends requests for loopback hosts straight to
// them, past any proxy). It records what it is asked for (the absolute-form target
// of a plain request, "CONNECT host:port" for a tunnel) and answers 502 with an empty
// body. A test can so show that a client sent nothing off loopback without a packet
// ever leaving the machine.
#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

namespace nimbrel::test {

class RecordingProxy : public QObject {
 public:
  RecordingProxy() : previous_(QNetworkProxy::applicationProxy()) {
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", server_.serverPort()));
  }
  ~RecordingProxy() override { QNetworkProxy::setApplicationProxy(previous_); }
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  bool listening() const { return server_.isListening(); }
  // True when Qt hands a request for url to this proxy rather than sending it itself.
  bool catches(const QUrl& url) const {
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    return !proxies.isEmpty() && proxies.front().type() == QNetworkProxy::HttpProxy &&
           proxies.front().port() == server_.serverPort() && QHostAddress(proxies.front().hostName()).isLoopback();
  }
  // Request lines' targets in arrival order: "http://host/path" or "CONNECT host:port".
  const QStringList& targets() const { return targets_; }

 private:
  void read(QTcpSocket* socket) {
    QByteArray& data = buffers_[socket];
    data += socket->readAll().left(64 * 1024 - data.size());
    const int end = data.indexOf("\r\n");
    if (end < 0 && data.size() < 64 * 1024) return;
    const QList<QByteArray> words = data.left(end).split(' ');
    buffers_.remove(socket);
    if (words.size() >= 2) {
      targets_ << (words[0] == "CONNECT" ? "CONNECT " + QString::fromLatin1(words[1]) : QString::fromLatin1(words[1]));
    }
    socket->disconnect(this);
    socket->write("HTTP/1.1 502 Not Forwarded\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    socket->disconnectFromHost();
  }

  QNetworkProxy previous_;
  QTcpServer server_;
  QHash<QTcpSocket*, QByteArray> buffers_;
  QStringList targets_;
};

}  // namespace nimbrel::test
