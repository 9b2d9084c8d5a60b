#pragma once
// A peer driven byte by byte by a test, over a blocking loopback TCP socket: it
// accepts this client's outgoing connection or connects to its listener, and sends
// and reads raw handshakes and messages with time-outs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/bittorrent/peer_wire.h"

namespace nimbrel::test {

class RawPeer {
 public:
  RawPeer() = default;
  ~RawPeer() {
    if (fd >= 0) ::close(fd);
    if (listenFd >= 0) ::close(listenFd);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  // Listens on host at a free port; port() tells which.
  bool listen(const std::string& host) {
    listenFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = addressOf(host, 0);
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd, 4) != 0)
      return false;
    socklen_t length = sizeof address;
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    listenPort = ntohs(address.sin_port);
    return true;
  }
  int port() const { return listenPort; }
  // Accepts one connection within timeout.
  bool accept(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    dropConnection();
    pollfd entry{listenFd, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(timeout.count())) != 1) return false;
    fd = ::accept(listenFd, nullptr, nullptr);
    return fd >= 0;
  }
  // Connects from source (a 127.0.0.x address) to host:port.
  bool connect(const std::string& host, int port, const std::string& source = "127.0.0.1") {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from = addressOf(source, 0);
    sockaddr_in to = addressOf(host, port);
    return bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
           ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }

  bool send(const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  static std::string handshake(const uint8_t* infoHash, uint8_t reservedDht = 0, uint8_t reservedExtension = 0) {
    std::string bytes(1, '\x13');
    bytes += "BitTorrent protocol";
    std::string reserved(8, '\0');
    reserved[5] = static_cast<char>(reservedExtension);
    reserved[7] = static_cast<char>(reservedDht);
    bytes += reserved;
    bytes.append(reinterpret_cast<const char*>(infoHash), 20);
    bytes += "-XX0000-stand-in-pee";
    return bytes;
  }
  static std::string message(uint8_t id, const std::string& payload = "") {
    std::string bytes(4, '\0');
    write_u32_be(reinterpret_cast<uint8_t*>(&bytes[0]), static_cast<uint32_t>(payload.size() + 1));
    bytes.push_back(static_cast<char>(id));
    return bytes + payload;
  }
  static std::string u32(uint32_t value) {
    std::string bytes(4, '\0');
    write_u32_be(reinterpret_cast<uint8_t*>(&bytes[0]), value);
    return bytes;
  }
  bool sendMessage(uint8_t id, const std::string& payload = "") { return send(message(id, payload)); }

  // Exactly count bytes within timeout; false at the time-out (the bytes that did
  // arrive stay for the next read) or the end of stream.
  bool read(size_t count, std::string* out, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    out->clear();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pending.size() < count)
      if (!receive(deadline)) return false;
    *out = pending.substr(0, count);
    pending.erase(0, count);
    return true;
  }
  // True once the other side closed the connection.
  bool ended() const { return endOfStream; }
  // Closes the accepted or connected socket (a listening one stays).
  void dropConnection() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    pending.clear();
    endOfStream = false;
  }
  // The next message other than a keep-alive; false at the time-out (nothing is
  // lost) or the end.
  bool readMessage(uint8_t* id, std::string* payload, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    for (;;) {
      std::string prefix;
      if (!read(4, &prefix, timeout)) return false;
      uint32_t length = read_u32_be(reinterpret_cast<const uint8_t*>(prefix.data()));
      if (length == 0) continue;
      std::string body;
      if (!read(length, &body, timeout)) {
        pending.insert(0, prefix);
        return false;
      }
      *id = static_cast<uint8_t>(body[0]);
      *payload = body.substr(1);
      return true;
    }
  }
  // Reads messages until one with id arrives; false when none does in time.
  bool waitForMessage(uint8_t id, std::string* payload = nullptr,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    uint8_t got;
    std::string body;
    while (readMessage(&got, &body, timeout)) {
      if (got != id) continue;
      if (payload) *payload = body;
      return true;
    }
    return false;
  }
  // True when the other side closes the connection within timeout (bytes sent
  // before that are skipped).
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!endOfStream)
      if (!receive(deadline) && !endOfStream) return false;
    return true;
  }

 private:
  // Appends what arrives before deadline to pending; false at the time-out or the end.
  bool receive(std::chrono::steady_clock::time_point deadline) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    pollfd entry{fd, POLLIN, 0};
    if (left <= 0 || poll(&entry, 1, left) != 1) return false;
    char buffer[65536];
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      endOfStream = true;
      return false;
    }
    pending.append(buffer, static_cast<size_t>(got));
    return true;
  }

  static sockaddr_in addressOf(const std::string& host, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    return address;
  }

  int fd = -1;
  int listenFd = -1;
  int listenPort = 0;
  std::string pending;  // received, not read yet
  bool endOfStream = false;
};

}  // namespace nimbrel::test
