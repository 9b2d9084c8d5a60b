#pragma once
// A small HTTP (or HTTPS) server on a free loopback port for the faults nginx cannot
// produce: each connection gets its own thread, each request head is handed to a
// handler that writes whatever answer the test wants (or drops the connection).
// faulty_file_server.h builds handlers that serve a file with one fault each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::test {

class StandInServer {
 public:
  // Returns false to close the connection after the answer. fd identifies the
  // connection: write to it with sendAll, read with receive.
  using Handler = std::function<bool(int requestNumber, const std::string& head, int fd)>;
  // Serve https with this certificate chain and key.
  struct Tls {
    std::string certificateFile;
    std::string keyFile;
  };

  explicit StandInServer(Handler handler, const Tls* tls = nullptr) : handler(std::move(handler)) {
    if (tls) {
      signal(SIGPIPE, SIG_IGN);  // a TLS write to a closed peer
      context = SSL_CTX_new(TLS_server_method());
      if (!context || SSL_CTX_use_certificate_chain_file(context, tls->certificateFile.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(context, tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        return;
    }
    listener = socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 128) != 0)
      return;
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    listenPort = ntohs(address.sin_port);
    acceptor = std::thread([this] { acceptLoop(); });
  }

  ~StandInServer() {
    stopping = true;
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    if (acceptor.joinable()) acceptor.join();
    std::vector<std::thread> running;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (int fd : open) ::shutdown(fd, SHUT_RDWR);
      running.swap(workers);
    }
    for (auto& worker : running) worker.join();
    if (context) SSL_CTX_free(context);
  }

  int port() const { return listenPort; }
  std::string url(const std::string& path) const {
    return std::string(context ? "https" : "http") + "://127.0.0.1:" + std::to_string(listenPort) + path;
  }
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
  // The connection each request arrived on (1 for the first one accepted), in order.
  std::vector<int> connectionOfRequests() {
    std::lock_guard<std::mutex> lock(mutex);
    return requestConnections;
  }
  // TCP connections accepted so far, and those still open.
  int connectionCount() const { return accepted.load(); }
  int openConnectionCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(open.size());
  }
  bool stopped() const { return stopping.load(); }

  // Writes all of data; false when the peer has gone.
  static bool sendAll(int fd, const std::string& data) {
    SSL* tls = tlsOf(fd);
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = tls ? SSL_write(tls, data.data() + sent, static_cast<int>(data.size() - sent))
                      : ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads what arrives (at most size bytes); 0 or less when the peer has gone.
  static ssize_t receive(int fd, char* buffer, size_t size) {
    SSL* tls = tlsOf(fd);
    return tls ? SSL_read(tls, buffer, static_cast<int>(size)) : ::recv(fd, buffer, size, 0);
  }
  // For a handler, while it answers a request on a plain connection: true when the
  // head of the connection's next request is already there or arrives within limit
  // (it is kept for the next handler call).
  static bool nextRequestArrives(int fd, std::chrono::milliseconds limit) {
    std::string* pending = pendingOf(fd);
    if (!pending) return false;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char chunk[4096];
    while (pending->find("\r\n\r\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      pending->append(chunk, static_cast<size_t>(n));
    }
    return true;
  }
  // Waits, reading and dropping whatever arrives, until the peer hangs up or the
  // server stops.
  static void waitForHangUp(int fd) {
    char buffer[4096];
    while (receive(fd, buffer, sizeof buffer) > 0) {
    }
  }

  // The first and last byte of a "Range: bytes=a-b" header ("bytes=a-": the last
  // is INT64_MAX); false without one.
  static bool requestedRange(const std::string& head, int64_t* first, int64_t* last) {
    size_t at = head.find("Range: bytes=");
    if (at == std::string::npos) return false;
    long long a = 0, b = 0;
    int consumed = 0;
    if (sscanf(head.c_str() + at + 13, "%lld-%n", &a, &consumed) != 1 || consumed == 0) return false;
    const char* rest = head.c_str() + at + 13 + consumed;
    if (*rest == '\r' || *rest == '\n') {
      b = INT64_MAX;
    } else if (sscanf(rest, "%lld", &b) != 1) {
      return false;
    }
    *first = a;
    *last = b;
    return true;
  }

 private:
  // The TLS session of each open https connection, by fd.
  static std::mutex& tlsMutex() {
    static std::mutex value;
    return value;
  }
  static std::map<int, SSL*>& tlsSessions() {
    static std::map<int, SSL*> value;
    return value;
  }
  static SSL* tlsOf(int fd) {
    std::lock_guard<std::mutex> lock(tlsMutex());
    auto found = tlsSessions().find(fd);
    return found == tlsSessions().end() ? nullptr : found->second;
  }
  // The bytes read ahead of each open plain connection, by fd (for its own thread).
  static std::map<int, std::string*>& pendingBuffers() {
    static std::map<int, std::string*> value;
    return value;
  }
  static std::string* pendingOf(int fd) {
    std::lock_guard<std::mutex> lock(tlsMutex());
    auto found = pendingBuffers().find(fd);
    return found == pendingBuffers().end() ? nullptr : found->second;
  }

  void acceptLoop() {
    while (!stopping) {
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      int id = ++accepted;
      std::lock_guard<std::mutex> lock(mutex);
      open.push_back(fd);
      workers.emplace_back([this, fd, id] { serve(fd, id); });
    }
  }

  void serve(int fd, int id) {
    SSL* tls = nullptr;
    if (context) {
      tls = SSL_new(context);
      SSL_set_fd(tls, fd);
      if (SSL_accept(tls) != 1) {
        SSL_free(tls);
        closeConnection(fd);
        return;
      }
      std::lock_guard<std::mutex> lock(tlsMutex());
      tlsSessions()[fd] = tls;
    }
    std::string buffer;
    if (!tls) {
      std::lock_guard<std::mutex> lock(tlsMutex());
      pendingBuffers()[fd] = &buffer;
    }
    char chunk[4096];
    bool keep = true;
    while (keep && !stopping) {
      size_t end;
      bool gone = false;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = receive(fd, chunk, sizeof chunk);
        if (n <= 0) {
          gone = true;
          break;
        }
        buffer.append(chunk, static_cast<size_t>(n));
      }
      if (gone) break;
      std::string head = buffer.substr(0, end + 4);
      buffer.erase(0, end + 4);
      int number;
      {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(head);
        requestConnections.push_back(id);
        number = static_cast<int>(seen.size());
      }
      keep = handler(number, head, fd);
    }
    {
      std::lock_guard<std::mutex> lock(tlsMutex());
      tlsSessions().erase(fd);
      pendingBuffers().erase(fd);
    }
    if (tls) SSL_free(tls);
    closeConnection(fd);
  }

  void closeConnection(int fd) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = open.begin(); it != open.end(); ++it)
      if (*it == fd) {
        open.erase(it);
        break;
      }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  Handler handler;
  SSL_CTX* context = nullptr;
  int listener = -1;
  int listenPort = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> accepted{0};
  std::thread acceptor;
  std::mutex mutex;
  std::vector<std::thread> workers;
  std::vector<int> open;
  std::vector<std::string> seen;
  std::vector<int> requestConnections;
};

}  // namespace nimbrel::test
