#pragma once
// A stand-in DNS server for name lookups on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <strings.h>

#include <cstring>
#include <string>
#include <thread>

namespace nimbrel::test {

// A name server on 127.0.0.1 and a free UDP port, on its own thread. Names whose
// first label is "v6only" (any case: the resolver mixes the case of queries) have one AAAA record (::1) and no A record; every other
// name has one A record (127.0.0.1) and no AAAA record.
class StandInNameServer {
 public:
  StandInNameServer() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    timeval wait{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    worker = std::thread([this] { serve(); });
  }
  ~StandInNameServer() {
    stopping = true;
    worker.join();
    ::close(fd);
  }
  int port = 0;
  std::atomic<int> queries{0};

 private:
  void serve() {
    unsigned char packet[512];
    while (!stopping) {
      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      ssize_t n = recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < 17) continue;
      queries++;
      // The question: the name's labels, then type and class.
      size_t at = 12;
      while (at < static_cast<size_t>(n) && packet[at] != 0) at += packet[at] + 1;
      size_t questionEnd = at + 5;
      if (questionEnd > static_cast<size_t>(n)) continue;
      bool typeA = packet[at + 1] == 0 && packet[at + 2] == 1;
      bool typeAAAA = packet[at + 1] == 0 && packet[at + 2] == 28;
      bool v6only = packet[12] == 6 && strncasecmp(reinterpret_cast<const char*>(packet + 13), "v6only", 6) == 0;
      std::string answer(reinterpret_cast<char*>(packet), questionEnd);
      answer[2] = static_cast<char>(0x81);  // a response, recursion desired
      answer[3] = static_cast<char>(0x80);  // recursion available, no error
      answer[6] = 0;
      bool answerA = typeA && !v6only;
      bool answerAAAA = typeAAAA && v6only;
      answer[7] = answerA || answerAAAA ? 1 : 0;
      for (int i = 8; i < 12; ++i) answer[i] = 0;
      if (answerA) answer += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04\x7F\x00\x00\x01", 16);
      if (answerAAAA) {
        answer += std::string("\xC0\x0C\x00\x1C\x00\x01\x00\x00\x00\x3C\x00\x10", 12);
        answer += std::string(15, '\0') + "\x01";
      }
      sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
  }
  int fd = -1;
  std::atomic<bool> stopping{false};
  std::thread worker;
};

}  // namespace nimbrel::test
