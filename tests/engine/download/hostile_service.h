#pragma once
// A stand-in service (or tracker) on a free loopback port that answers every
// request with one fault: a status line that never ends, a header line that never
// ends, header lines without end, a head of more header lines than a reply may
// have (then a short body), or a whole head and then a body dripped one byte every
// 0.5 s. The endless answers are written as fast as the client reads them and
// stop when the client hangs up or the stand-in goes away.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/engine/download/stand_in_server.h"

namespace nimbrel::test {

enum class ServiceFault {
  kEndlessStatusLine,
  kEndlessHeaderLine,
  kEndlessHeaderLines,
  kTooManyHeaderLines,  // 150 short header lines, then a 200 with the given body
  kDrippingBody,        // Content-Length 1000, one byte every 0.5 s
};

inline const char* faultName(ServiceFault fault) {
  switch (fault) {
    case ServiceFault::kEndlessStatusLine: return "endless status line";
    case ServiceFault::kEndlessHeaderLine: return "endless header line";
    case ServiceFault::kEndlessHeaderLines: return "endless header lines";
    case ServiceFault::kTooManyHeaderLines: return "150 header lines";
    case ServiceFault::kDrippingBody: return "dripping body";
  }
  return "?";
}

constexpr ServiceFault kEveryServiceFault[] = {ServiceFault::kEndlessStatusLine, ServiceFault::kEndlessHeaderLine,
                                               ServiceFault::kEndlessHeaderLines, ServiceFault::kTooManyHeaderLines,
                                               ServiceFault::kDrippingBody};

class HostileService {
 public:
  // body: what kTooManyHeaderLines sends after its head.
  explicit HostileService(ServiceFault fault, std::string body = "ok")
      : state(std::make_shared<State>()),
        server([fault, body, state = state](int, const std::string&, int fd) {
          bool hungUp = answer(fault, body, fd, state->stopping);
          if (hungUp) state->hangUps += 1;
          return false;
        }) {}
  ~HostileService() { state->stopping = true; }

  int port() const { return server.port(); }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(server.port()); }
  std::string url(const std::string& path) const { return server.url(path); }
  // Requests received.
  size_t requests() { return server.heads().size(); }
  // Answers that ended because the client hung up (not because the stand-in stopped).
  int hangUps() const { return state->hangUps.load(); }

 private:
  struct State {
    std::atomic<bool> stopping{false};
    std::atomic<int> hangUps{0};
  };

  // Writes the faulty answer; true when the client hung up before it ended.
  static bool answer(ServiceFault fault, const std::string& body, int fd, const std::atomic<bool>& stopping) {
    using std::chrono::milliseconds;
    const std::string chunk(16384, 'a');
    std::string lines;
    for (int i = 0; i < 400; ++i) lines += "X-Filler-" + std::to_string(i) + ": abcdefghij\r\n";
    switch (fault) {
      case ServiceFault::kEndlessStatusLine:
        if (!StandInServer::sendAll(fd, "HTTP/1.1 200 OK")) return true;
        while (!stopping)
          if (!StandInServer::sendAll(fd, chunk)) return true;
        return false;
      case ServiceFault::kEndlessHeaderLine:
        if (!StandInServer::sendAll(fd, "HTTP/1.1 200 OK\r\nX-Endless: ")) return true;
        while (!stopping)
          if (!StandInServer::sendAll(fd, chunk)) return true;
        return false;
      case ServiceFault::kEndlessHeaderLines:
        if (!StandInServer::sendAll(fd, "HTTP/1.1 200 OK\r\n")) return true;
        while (!stopping)
          if (!StandInServer::sendAll(fd, lines)) return true;
        return false;
      case ServiceFault::kTooManyHeaderLines: {
        std::string head = "HTTP/1.1 200 OK\r\n";
        for (int i = 0; i < 150; ++i) head += "X-Line-" + std::to_string(i) + ": x\r\n";
        head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        if (!StandInServer::sendAll(fd, head + body)) return true;
        StandInServer::waitForHangUp(fd);
        return !stopping;
      }
      case ServiceFault::kDrippingBody:
        if (!StandInServer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")) return true;
        for (int i = 0; i < 1000 && !stopping; ++i) {
          std::this_thread::sleep_for(milliseconds(500));
          if (!StandInServer::sendAll(fd, "d")) return true;
        }
        return false;
    }
    return false;
  }

  std::shared_ptr<State> state;
  StandInServer server;
};

}  // namespace nimbrel::test
