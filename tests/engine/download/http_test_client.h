#pragma once
// HTTP clients for tests of the local HTTP server: curl run through popen, and a
// raw socket client that reads an answer step by step.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace nimbrel::test {

struct HttpAnswer {
  int status = 0;                              // 0: no answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

inline std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Parses "HTTP/1.1 206 Partial Content\r\nName: value\r\n..." into answer.
inline void parseHead(const std::string& head, HttpAnswer* answer) {
  std::istringstream lines(head);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line.rfind("HTTP/", 0) == 0) {
      // curl writes the heads of every answer it followed; keep the last.
      answer->headers.clear();
      answer->status = atoi(line.substr(line.find(' ') + 1).c_str());
      first = false;
      continue;
    }
    if (first) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    answer->headers[lowerCase(line.substr(0, colon))] = value;
  }
}

// GET (or the method in extra, e.g. "-I") url with curl; headers are "Name: value".
inline HttpAnswer curlGet(const std::string& url, const std::vector<std::string>& headers = {},
                          const std::string& extra = "") {
  TempDir dir;
  std::string command = "curl -sS --noproxy '*' --max-time 120 -D '" + dir.file("head") + "' -o '" +
                        dir.file("body") + "' " + extra;
  for (const auto& header : headers) command += " -H '" + header + "'";
  command += " '" + url + "' 2>/dev/null";
  HttpAnswer answer;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return answer;
  pclose(pipe);
  parseHead(readFile(dir.file("head")), &answer);
  answer.body = readFile(dir.file("body"));
  return answer;
}

// A raw HTTP/1.1 client on 127.0.0.1 that sends one request and reads its answer
// piece by piece.
class RawHttpClient {
 public:
  explicit RawHttpClient(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawHttpClient() { closeNow(); }
  bool connected() const { return fd >= 0; }

  bool send(const std::string& request) {
    size_t sent = 0;
    while (sent < request.size()) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads what arrives within timeout into received; false at end of stream or error.
  bool readFor(std::chrono::milliseconds timeout, size_t maxBytes = SIZE_MAX) {
    auto until = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (received.size() < maxBytes) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready <= 0) continue;
      ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, maxBytes - received.size()), 0);
      if (n <= 0) return false;
      received.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until the head is complete and then bodyBytes more, or timeout.
  bool readAnswer(uint64_t bodyBytes, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      size_t headEnd = received.find("\r\n\r\n");
      if (headEnd != std::string::npos && received.size() - headEnd - 4 >= bodyBytes) return true;
      if (!readFor(std::chrono::milliseconds(50))) break;
    }
    size_t headEnd = received.find("\r\n\r\n");
    return headEnd != std::string::npos && received.size() - headEnd - 4 >= bodyBytes;
  }

  bool headComplete() const { return received.find("\r\n\r\n") != std::string::npos; }
  HttpAnswer answer() const {
    HttpAnswer result;
    size_t headEnd = received.find("\r\n\r\n");
    if (headEnd == std::string::npos) return result;
    parseHead(received.substr(0, headEnd + 2), &result);
    result.body = received.substr(headEnd + 4);
    return result;
  }

  // Closes with a reset, as a player that is killed does.
  void abort() {
    if (fd < 0) return;
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    closeNow();
  }
  void closeNow() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  std::string received;

 private:
  int fd = -1;
};

}  // namespace nimbrel::test
