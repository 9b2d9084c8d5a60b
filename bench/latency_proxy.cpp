// nimbrel-latency-proxy LISTEN_PORT UPSTREAM_PORT DELAY_MS: a TCP relay on
// 127.0.0.1 that holds the first byte of every answer DELAY_MS after the request
// that asked for it, as a distant server would. A tool of the download benchmark
// (bench/e2e_http.sh); it runs until it is killed.
//
// Each accepted connection gets a connection to 127.0.0.1:UPSTREAM_PORT and two
// threads, one per direction. The request side notes when each request head went
// by; the answer side reads each answer's head, waits until its request's time has
// come, and moves the body (its Content-Length) with splice, without a copy through
// the relay. A request sent while an earlier answer still arrives (pipelining)
// holds only its own answer, never the bytes of the one before it. Requests are
// expected without bodies (GET, HEAD); an answer without a length is passed on
// until the connection ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kSpliceBytes = 1 << 20;
constexpr size_t kHeadBytes = 65536;

// A request seen on its way to the server: when its answer may start, and whether
// that answer has a body (not for HEAD).
struct Request {
  int64_t releaseNs = 0;
  bool head = false;
};

// One relayed connection; freed when both directions have ended.
struct Relay {
  int client = -1;
  int upstream = -1;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Request> requests;  // in the order they were sent
  bool requestsEnded = false;
  std::atomic<int> directionsLeft{2};
};

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

bool writeAll(int to, const char* data, size_t length) {
  while (length > 0) {
    ssize_t out = write(to, data, length);
    if (out <= 0) return false;
    data += out;
    length -= static_cast<size_t>(out);
  }
  return true;
}

// Moves exactly `bytes` (or, when negative, everything until the end) from one
// socket to the other through a pipe; false when a side ended first.
bool spliceBytes(int from, int to, int pipeEnds[2], int64_t bytes) {
  while (bytes != 0) {
    size_t ask = bytes < 0 ? kSpliceBytes : static_cast<size_t>(std::min<int64_t>(bytes, kSpliceBytes));
    ssize_t in = splice(from, nullptr, pipeEnds[1], nullptr, ask, SPLICE_F_MOVE);
    if (in <= 0) return bytes < 0;
    for (ssize_t left = in; left > 0;) {
      ssize_t out = splice(pipeEnds[0], nullptr, to, nullptr, static_cast<size_t>(left), SPLICE_F_MOVE);
      if (out <= 0) return false;
      left -= out;
    }
    if (bytes > 0) bytes -= in;
  }
  return true;
}

// Client to server: every request head that passes is noted with its time.
void forwardRequests(const std::shared_ptr<Relay>& relay, int64_t delayNs) {
  char buffer[65536];
  static const char kEnd[] = "\r\n\r\n";
  size_t matched = 0;      // of kEnd, across reads
  std::string start;       // the first bytes of the request head under way
  for (;;) {
    ssize_t in = read(relay->client, buffer, sizeof buffer);
    if (in <= 0) break;
    for (ssize_t i = 0; i < in; ++i) {
      if (start.size() < 5) start.push_back(buffer[i]);
      matched = buffer[i] == kEnd[matched] ? matched + 1 : buffer[i] == '\r' ? 1 : 0;
      if (matched < 4) continue;
      matched = 0;
      std::lock_guard<std::mutex> hold(relay->lock);
      relay->requests.push_back(Request{nowNs() + delayNs, start.compare(0, 5, "HEAD ") == 0});
      relay->changed.notify_all();
      start.clear();
    }
    if (!writeAll(relay->upstream, buffer, static_cast<size_t>(in))) break;
  }
  std::lock_guard<std::mutex> hold(relay->lock);
  relay->requestsEnded = true;
  relay->changed.notify_all();
}

// The body length an answer head announces, -1 when it names none.
int64_t contentLength(const std::string& head) {
  size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (strncasecmp(head.c_str() + at, "content-length:", 15) == 0) return atoll(head.c_str() + at + 15);
  }
  return -1;
}

// Server to client: each answer waits for its request's time, then goes on whole.
void forwardAnswers(const std::shared_ptr<Relay>& relay) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return;
  fcntl(pipeEnds[1], F_SETPIPE_SZ, static_cast<int>(kSpliceBytes));
  std::string pending;  // bytes read from the server, not yet passed on
  char buffer[kHeadBytes];
  for (;;) {
    size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos && pending.size() < kHeadBytes) {
      ssize_t in = read(relay->upstream, buffer, sizeof buffer);
      if (in <= 0) goto done;
      pending.append(buffer, static_cast<size_t>(in));
    }
    Request request;
    {
      std::unique_lock<std::mutex> hold(relay->lock);
      relay->changed.wait(hold, [&] { return !relay->requests.empty() || relay->requestsEnded; });
      if (!relay->requests.empty()) {
        request = relay->requests.front();
        relay->requests.pop_front();
      }
    }
    int64_t wait = request.releaseNs - nowNs();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
    if (headEnd == std::string::npos) {  // no head to read: passed on as it is
      if (!writeAll(relay->client, pending.data(), pending.size())) goto done;
      spliceBytes(relay->upstream, relay->client, pipeEnds, -1);
      goto done;
    }
    headEnd += 4;
    std::string head = pending.substr(0, headEnd);
    int64_t body = request.head ? 0 : contentLength(head);
    size_t here = body < 0 ? pending.size() : std::min<size_t>(pending.size(), headEnd + static_cast<size_t>(body));
    if (!writeAll(relay->client, pending.data(), here)) goto done;
    pending.erase(0, here);
    if (body < 0) {
      spliceBytes(relay->upstream, relay->client, pipeEnds, -1);
      goto done;
    }
    int64_t left = body - static_cast<int64_t>(here - headEnd);
    if (left > 0 && !spliceBytes(relay->upstream, relay->client, pipeEnds, left)) goto done;
  }
done:
  close(pipeEnds[0]);
  close(pipeEnds[1]);
}

void pump(std::shared_ptr<Relay> relay, bool request, int64_t delayNs) {
  if (request)
    forwardRequests(relay, delayNs);
  else
    forwardAnswers(relay);
  // The other direction ends too.
  shutdown(relay->client, SHUT_RDWR);
  shutdown(relay->upstream, SHUT_RDWR);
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
