/*
 * Relays connections from a free loopback port to a server on another loopback port and notes the
 * request line and Range value of each request head that passes. One worker thread polls a stop
 * pipe, the listener and both sockets of each connection, so the connections themselves need no
 * lock. Only the list of noted requests is shared with callers, under the mutex.
 */
#include "tests/support/recording_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <list>

namespace nimbrel::test {
namespace {

int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into a
// false return instead of a SIGPIPE that would end the process.
bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// One relayed connection. Requests are taken to have no body (GET and HEAD).
struct Pair {
  int client = -1;
  int server = -1;
  std::string pending;  // client bytes not yet forwarded: an unfinished request head
  // Owns both sockets, so a copy would close them twice; the list builds each Pair in place.
  ~Pair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

}  // namespace

// The port stays 0 for bind, so the kernel picks a free one and getsockname reads it back. If a
// step fails, no thread starts.
RecordingRelay::RecordingRelay(int serverPort) : serverPort(serverPort) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || pipe2(stopPipe, O_CLOEXEC) != 0) {
    if (fd >= 0) close(fd);
    return;
  }
  listener = fd;
  listenPort = ntohs(address.sin_port);
  worker = std::thread([this] { run(); });
}

// The worker must be joined before the descriptors close, because it polls them until the stop
// byte arrives.
RecordingRelay::~RecordingRelay() {
  if (worker.joinable()) {
    char stop = 's';
    (void)!write(stopPipe[1], &stop, 1);
    worker.join();
  }
  for (int fd : {listener, stopPipe[0], stopPipe[1]})
    if (fd >= 0) close(fd);
}

std::vector<RecordingRelay::Request> RecordingRelay::requests() {
  std::lock_guard<std::mutex> lock(mutex);
  return seen;
}

void RecordingRelay::run() {
  std::list<Pair> pairs;
  const std::string serverHost = "Host: 127.0.0.1:" + std::to_string(serverPort);
  std::vector<char> buffer(1 << 16);
  for (;;) {
    // Rebuilt each round: pair n, counted from 0, has its client at 2 + 2n and its server at 3 +
    // 2n.
    std::vector<pollfd> watched = {{stopPipe[0], POLLIN, 0}, {listener, POLLIN, 0}};
    for (const Pair& pair : pairs) {
      watched.push_back({pair.client, POLLIN, 0});
      watched.push_back({pair.server, POLLIN, 0});
    }
    if (poll(watched.data(), watched.size(), -1) < 0) continue;
    if (watched[0].revents) return;
    size_t at = 2;
    // The index advances for an erased pair too, since its two slots remain in watched.
    for (auto pair = pairs.begin(); pair != pairs.end(); at += 2) {
      bool open = true;
      if (watched[at].revents) {  // from the client: request heads
        ssize_t got = recv(pair->client, buffer.data(), buffer.size(), 0);
        open = got > 0;
        if (open) pair->pending.append(buffer.data(), static_cast<size_t>(got));
        // One read may hold several heads or only part of one; an unfinished head waits in
        // pending.
        for (size_t end; open && (end = pair->pending.find("\r\n\r\n")) != std::string::npos;) {
          // Keeps the last header's line break, so each line search below succeeds. With "GET /
          // HTTP/1.1" and "Host: x", end is 23: head takes 25 bytes and 27 leave pending.
          std::string head = pair->pending.substr(0, end + 2);
          pair->pending.erase(0, end + 4);
          Request request;
          std::string rewritten;
          for (size_t start = 0; start < head.size();) {
            size_t lineEnd = head.find("\r\n", start);
            std::string line = head.substr(start, lineEnd - start);
            start = lineEnd + 2;
            if (request.line.empty()) {
              request.line = line;
            } else if (strncasecmp(line.c_str(), "Host:", 5) == 0) {
              line = serverHost;
            } else if (strncasecmp(line.c_str(), "Range:", 6) == 0) {
              // "Range: bytes=0-99" is noted as "bytes=0-99".
              const size_t value = line.find_first_not_of(' ', 6);
              if (value != std::string::npos) request.range = line.substr(value);
            }
            rewritten += line + "\r\n";
          }
          rewritten += "\r\n";
          {
            // Noted before forwarding, so a client that has its reply already finds the request
            // listed.
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(request);
          }
          open = sendAll(pair->server, rewritten.data(), rewritten.size());
        }
      }
      if (open && watched[at + 1].revents) {  // from the server: passed through
        ssize_t got = recv(pair->server, buffer.data(), buffer.size(), 0);
        open = got > 0 && sendAll(pair->client, buffer.data(), static_cast<size_t>(got));
      }
      // Erasing closes both sockets, so either side's end ends the whole connection.
      pair = open ? std::next(pair) : pairs.erase(pair);
    }
    // After the walk above, which covers the pairs that were polled.
    if (watched[1].revents & POLLIN) {
      int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      int server = client >= 0 ? connectLoopback(serverPort) : -1;
      if (server >= 0) {
        pairs.emplace_back();
        pairs.back().client = client;
        pairs.back().server = server;
      } else if (client >= 0) {
        close(client);
      }
    }
  }
}

}  // namespace nimbrel::test
