// nimbrel-latency-proxy LISTEN_PORT UPSTREAM_PORT DELAY_MS: a TCP relay on
// 127.0.0.1 that holds the first byte of every answer DELAY_MS after the request
// that asked for it, as a distant server would. A tool of the download benchmark
// (bench/e2e_http.sh); it runs until it is killed.
//
// Each accepted connection gets a connection to 127.0.0.1:UPSTREAM_PORT and two
// threads, one per direction, that move bytes with splice (no copy through the
// relay). Bytes from the client (a request) set the time before which nothing of
// the answer goes back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kSpliceBytes = 1 << 20;

// One relayed connection; freed when both directions have ended.
struct Relay {
  int client = -1;
  int upstream = -1;
  std::atomic<int64_t> holdUntilNs{0};  // steady clock
  std::atomic<int> directionsLeft{2};
};

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Moves bytes from one socket to the other until either side ends. For the answer
// direction, waits out the hold set by the request direction first.
void pump(std::shared_ptr<Relay> relay, bool request, int64_t delayNs) {
  int from = request ? relay->client : relay->upstream;
  int to = request ? relay->upstream : relay->client;
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) == 0) {
    fcntl(pipeEnds[1], F_SETPIPE_SZ, static_cast<int>(kSpliceBytes));
    for (;;) {
      ssize_t in = splice(from, nullptr, pipeEnds[1], nullptr, kSpliceBytes, SPLICE_F_MOVE);
      if (in <= 0) break;
      if (request) {
        relay->holdUntilNs = nowNs() + delayNs;
      } else {
        int64_t wait = relay->holdUntilNs.load() - nowNs();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
      }
      ssize_t left = in;
      while (left > 0) {
        ssize_t out = splice(pipeEnds[0], nullptr, to, nullptr, static_cast<size_t>(left), SPLICE_F_MOVE);
        if (out <= 0) break;
        left -= out;
      }
      if (left > 0) break;
    }
    close(pipeEnds[0]);
    close(pipeEnds[1]);
  }
  // The other direction ends too.
  shutdown(from, SHUT_RDWR);
  shutdown(to, SHUT_RDWR);
  if (--relay->directionsLeft == 0) {
    close(relay->client);
    close(relay->upstream);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s LISTEN_PORT UPSTREAM_PORT DELAY_MS\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const int listenPort = atoi(argv[1]);
  const int upstreamPort = atoi(argv[2]);
  const int64_t delayNs = static_cast<int64_t>(atoi(argv[3])) * 1000000;

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(listenPort));
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 256) != 0) {
    perror("nimbrel-latency-proxy");
    return 1;
  }
  sockaddr_in upstreamAddress = address;
  upstreamAddress.sin_port = htons(static_cast<uint16_t>(upstreamPort));
  for (;;) {
    int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(upstream, reinterpret_cast<sockaddr*>(&upstreamAddress), sizeof upstreamAddress) != 0) {
      close(upstream);
      close(client);
      continue;
    }
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto relay = std::make_shared<Relay>();
    relay->client = client;
    relay->upstream = upstream;
    std::thread(pump, relay, true, delayNs).detach();
    std::thread(pump, relay, false, delayNs).detach();
  }
}
