#pragma once
// A small HTTP server on a free loopback port for the faults nginx cannot produce:
// each connection gets its own thread, each request head is handed to a handler
// that writes whatever answer the test wants (or drops the connection).
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace nimbrel::test {

class StandInServer {
 public:
  // Returns false to close the connection after the answer.
  using Handler = std::function<bool(int requestNumber, const std::string& head, int fd)>;

  explicit StandInServer(Handler handler) : handler(std::move(handler)) {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 64) != 0)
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
  }

  int port() const { return listenPort; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listenPort) + path;
  }
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }

  // Writes all of data; false when the peer has gone.
  static bool sendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // The first and last byte of a "Range: bytes=a-b" header; false without one.
  static bool requestedRange(const std::string& head, int64_t* first, int64_t* last) {
    size_t at = head.find("Range: bytes=");
    if (at == std::string::npos) return false;
    long long a = 0, b = 0;
    if (sscanf(head.c_str() + at + 13, "%lld-%lld", &a, &b) != 2) return false;
    *first = a;
    *last = b;
    return true;
  }

 private:
  void acceptLoop() {
    while (!stopping) {
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mutex);
      open.push_back(fd);
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string buffer;
    char chunk[4096];
    bool keep = true;
    while (keep && !stopping) {
      size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          closeConnection(fd);
          return;
        }
        buffer.append(chunk, static_cast<size_t>(n));
      }
      std::string head = buffer.substr(0, end + 4);
      buffer.erase(0, end + 4);
      int number;
      {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(head);
        number = static_cast<int>(seen.size());
      }
      keep = handler(number, head, fd);
    }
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
  int listener = -1;
  int listenPort = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex mutex;
  std::vector<std::thread> workers;
  std::vector<int> open;
  std::vector<std::string> seen;
};

}  // namespace nimbrel::test
