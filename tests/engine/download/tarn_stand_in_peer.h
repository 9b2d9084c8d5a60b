#pragma once
// A stand-in Tarn peer on a free loopback port, for tests and benchmarks. It serves
// one file: checks the client's hello byte by byte against what the options say it
// must carry, announces its ranges, and answers every data request with data frames.
// Knobs make chosen connections misbehave (silence, no range list, refusal,
// oversized frame, wrong offset, overlong data) or split frames and writes.
//
// Written from the frame layouts alone, independently of the engine's codec: it
// has its own little-endian readers and writers. Each connection runs on its own
// thread with blocking sockets; every public method is thread-safe.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nimbrel::test {

// How one connection misbehaves.
enum class TarnPeerFault {
  kNone,
  kSilentAfterHello,  // reads on but sends nothing at all
  kNoRangeList,       // sends the chatter frames once, never a range list
  kRefuse,            // the range list, then a refusal (0x71)
  kOversizedFrame,    // answers the first request with a header announcing 98305 body bytes
  kWrongOffset,       // answers the first request with the file's bytes from one byte later
  kOverlongData,      // answers the first request with 100 data bytes more than asked
  kUselessRangeList,  // a range list without a usable entry
  kHalfPieceThenSilent,  // the first half of the first piece asked for, then nothing more
  kHalfPieceThenClose,   // the first half of the first piece asked for, then the connection closes
  kCloseAtOnce,       // accepts the connection and closes it before reading anything
  kFloodCommands,     // the range list, then 0x65 frames without end, never reading again
  kGarbage,           // answers every request with wrong bytes where the file's should be
  kZerosInSecondHalf,  // answers with zeros for every byte in the second half of the file
  kRangeListAgain,    // sends its range list once more after answering the first request
};

struct TarnPeerOptions {
  std::string file;  // the file served (mapped); its size is the total length the hello must carry
  // The ranges announced, (offset, length); empty: one entry for the whole file.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::string rangeListBody;  // when not empty, sent as the range-list body instead (command byte first)
  int framesPerRequest = 1;   // data frames per answered request
  size_t writeSlice = 0;      // > 0: every write is cut into slices of this many bytes
  bool dataMagic = false;     // data frames carry magic 0x36 (else magic 0x44 and command 0x6b)
  bool chatter = false;       // after the hello: 0x65, 0x69, 0x73, 0x6d and 0x76 frames
  int microsPerRequest = 0;   // pause before each answer
  std::map<int, TarnPeerFault> faults;  // by connection number, from 1
  TarnPeerFault otherConnections = TarnPeerFault::kNone;  // connections not in faults
  // What the hello must carry.
  std::string blob;
  std::string clientId;
  uint32_t peerValue = 0;
};

// What one connection saw.
struct TarnPeerConnectionRecord {
  bool helloSeen = false;
  std::string helloMismatch;    // empty when the hello was right byte for byte
  std::string requestMismatch;  // the first data request that was not well formed
  std::vector<std::string> answers;  // frames the client sent other than hello and data requests
  std::vector<std::pair<uint64_t, uint64_t>> requests;  // (offset, count)
  uint64_t bytesServed = 0;
  bool endedByClient = false;   // the client closed or reset the connection
  uint64_t floodBytes = 0;      // kFloodCommands: bytes of frames the client took
  bool floodBlocked = false;    // kFloodCommands: the client stopped taking them
};

class TarnStandInPeer {
 public:
  static constexpr uint32_t kMaxBody = 98304;

  explicit TarnStandInPeer(TarnPeerOptions given) : options(std::move(given)) {
    int fd = ::open(options.file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0 && fstat(fd, &info) == 0 && info.st_size > 0) {
      size = static_cast<uint64_t>(info.st_size);
      void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (mapped != MAP_FAILED) data = static_cast<const uint8_t*>(mapped);
    }
    if (fd >= 0) ::close(fd);
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

  ~TarnStandInPeer() {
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
    if (data) munmap(const_cast<uint8_t*>(data), size);
  }

  int port() const { return listenPort; }
  bool ready() const { return listenPort != 0 && data != nullptr; }
  uint64_t fileSize() const { return size; }

  int connections() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(records.size());
  }
  // The record of connection number (from 1); an empty record when there is none.
  TarnPeerConnectionRecord record(int number) {
    std::lock_guard<std::mutex> lock(mutex);
    if (number < 1 || number > static_cast<int>(records.size())) return {};
    return records[static_cast<size_t>(number - 1)];
  }
  // Connections whose client stopped taking a flood (kFloodCommands).
  int floodsBlocked() {
    std::lock_guard<std::mutex> lock(mutex);
    int count = 0;
    for (const auto& entry : records) count += entry.floodBlocked ? 1 : 0;
    return count;
  }
  uint64_t bytesServed() {
    std::lock_guard<std::mutex> lock(mutex);
    uint64_t sum = 0;
    for (const auto& entry : records) sum += entry.bytesServed;
    return sum;
  }

  // Byte writers and the frames, for tests that build frames of their own.
  static void putU32(std::string* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  static void putU64(std::string* out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  static uint64_t readLE(const std::string& in, size_t at, size_t count) {
    uint64_t v = 0;
    for (size_t i = 0; i < count; ++i) v |= uint64_t{static_cast<uint8_t>(in[at + i])} << (8 * i);
    return v;
  }
  static std::string frame(uint32_t magic, const std::string& body) {
    std::string out;
    putU32(&out, magic);
    putU32(&out, static_cast<uint32_t>(body.size()));
    return out + body;
  }
  // A range-list body with entries of the fewest bytes that hold each value.
  static std::string rangeListBody(const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
    std::string body("\x67\x00", 2);
    putU32(&body, static_cast<uint32_t>(ranges.size()));
    for (const auto& range : ranges) {
      int offsetBytes = bytesFor(range.first), lengthBytes = bytesFor(range.second);
      body.push_back(static_cast<char>((lengthBytes << 4) | offsetBytes));
      for (int i = 0; i < offsetBytes; ++i) body.push_back(static_cast<char>((range.first >> (8 * i)) & 0xFF));
      for (int i = 0; i < lengthBytes; ++i) body.push_back(static_cast<char>((range.second >> (8 * i)) & 0xFF));
    }
    return body;
  }
  // The hello a client must send for these values, built from its layout.
  static std::string expectedHello(const std::string& blob, uint64_t total, const std::string& clientId,
                                   uint32_t peerValue) {
    std::string body("\x64\x00\x00\x00\x00\x01", 6);
    putU32(&body, static_cast<uint32_t>(blob.size()));
    body += blob;
    putU64(&body, total);
    body.push_back('\x01');
    putU32(&body, static_cast<uint32_t>(clientId.size()));
    body += clientId;
    putU32(&body, 13);
    body += "192.168.0.103";
    std::string block(102, '\0');
    auto put = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) block[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put(0, 10800);
    put(4, 0x80000001u);
    put(41, 105);
    put(45, 0xFFFFFFFFu);
    put(58, 100000);
    put(83, 64);
    put(87, 32);
    body += block;
    putU32(&body, peerValue);
    body.push_back('\0');
    return frame(0x44, body);
  }

 private:
  static int bytesFor(uint64_t value) {
    int count = 0;
    while (value != 0) {
      ++count;
      value >>= 8;
    }
    return count;
  }

  TarnPeerFault faultOf(int number) const {
    auto found = options.faults.find(number);
    return found == options.faults.end() ? options.otherConnections : found->second;
  }

  void acceptLoop() {
    while (!stopping) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      int yes = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      std::lock_guard<std::mutex> lock(mutex);
      records.emplace_back();
      int number = static_cast<int>(records.size());
      if (faultOf(number) == TarnPeerFault::kCloseAtOnce) {
        ::close(fd);  // before reading anything; no thread for it
        continue;
      }
      open.push_back(fd);
      workers.emplace_back([this, fd, number] { serve(fd, number); });
    }
  }

  template <typename Change>
  void update(int number, Change change) {
    std::lock_guard<std::mutex> lock(mutex);
    change(records[static_cast<size_t>(number - 1)]);
  }

  bool writeAll(int fd, const void* bytes, size_t length) {
    auto* at = static_cast<const char*>(bytes);
    while (length > 0) {
      size_t slice = options.writeSlice > 0 ? std::min(length, options.writeSlice) : length;
      ssize_t n = ::send(fd, at, slice, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }
  bool writeAll(int fd, const std::string& bytes) { return writeAll(fd, bytes.data(), bytes.size()); }

  // Reads one whole frame into *out (header included); false at the end of the stream.
  bool readFrame(int fd, std::string* pending, std::string* out) {
    for (;;) {
      if (pending->size() >= 8) {
        uint64_t body = readLE(*pending, 4, 4);
        if (body > kMaxBody) return false;
        if (pending->size() >= 8 + body) {
          *out = pending->substr(0, 8 + body);
          pending->erase(0, 8 + body);
          return true;
        }
      }
      char chunk[65536];
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      pending->append(chunk, static_cast<size_t>(n));
    }
  }

  void sendChatter(int fd) {
    for (char command : {'\x65', '\x69', '\x73', '\x6d', '\x76'}) writeAll(fd, frame(0x44, std::string(1, command)));
  }

  // Answers one data request for count bytes at offset.
  bool answer(int fd, int number, uint64_t offset, uint64_t count, TarnPeerFault fault, bool first) {
    if (options.microsPerRequest > 0) std::this_thread::sleep_for(std::chrono::microseconds(options.microsPerRequest));
    if (offset >= size) return true;
    count = std::min(count, size - offset);
    if (first && fault == TarnPeerFault::kOversizedFrame) {
      std::string header;
      putU32(&header, 0x44);
      putU32(&header, kMaxBody + 1);
      return writeAll(fd, header + "\x6b");
    }
    uint64_t placed = offset;
    uint64_t extra = 0;
    if (first && fault == TarnPeerFault::kWrongOffset) placed += 1;
    if (first && fault == TarnPeerFault::kOverlongData) extra = 100;
    if (placed >= size) return true;
    uint64_t total = std::min(count + extra, size - placed);
    if (first && (fault == TarnPeerFault::kHalfPieceThenSilent || fault == TarnPeerFault::kHalfPieceThenClose)) {
      if (!writeFrame(fd, dataHead(placed, total / 2), data + placed, total / 2)) return false;
      update(number, [&](TarnPeerConnectionRecord& r) { r.bytesServed += total / 2; });
      return true;
    }
    std::string wrong;  // kGarbage and kZerosInSecondHalf: what is sent instead
    if (fault == TarnPeerFault::kGarbage || fault == TarnPeerFault::kZerosInSecondHalf) {
      wrong.assign(reinterpret_cast<const char*>(data + placed), static_cast<size_t>(total));
      for (size_t i = 0; i < wrong.size(); ++i) {
        if (fault == TarnPeerFault::kGarbage) wrong[i] = static_cast<char>(wrong[i] ^ 0x5A);
        else if (placed + i >= size / 2) wrong[i] = 0;
      }
    }
    const uint8_t* bytes = wrong.empty() ? data + placed : reinterpret_cast<const uint8_t*>(wrong.data());
    uint64_t frames = static_cast<uint64_t>(std::max(1, options.framesPerRequest));
    uint64_t per = std::max<uint64_t>(1, (total + frames - 1) / frames);
    uint64_t sent = 0;
    while (sent < total) {
      uint64_t part = std::min<uint64_t>({per, total - sent, kMaxBody - 14});
      if (!writeFrame(fd, dataHead(placed + sent, part), bytes + sent, part)) return false;
      sent += part;
    }
    update(number, [&](TarnPeerConnectionRecord& r) { r.bytesServed += sent; });
    return true;
  }

  // Header and data head of a data frame carrying length bytes from offset.
  std::string dataHead(uint64_t offset, uint64_t length) const {
    std::string head;
    putU32(&head, options.dataMagic ? 0x36 : 0x44);
    putU32(&head, static_cast<uint32_t>(14 + length));
    head.push_back('\x6b');
    head.push_back('\x00');
    putU64(&head, offset);
    putU32(&head, static_cast<uint32_t>(length));
    return head;
  }

  // Writes head and then length bytes at body: in slices when asked, else in one
  // gathered write per call.
  bool writeFrame(int fd, const std::string& head, const uint8_t* body, size_t length) {
    if (options.writeSlice > 0) return writeAll(fd, head) && writeAll(fd, body, length);
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<uint8_t*>(body), length}};
    int first = 0;
    while (first < 2) {
      msghdr message{};
      message.msg_iov = parts + first;
      message.msg_iovlen = static_cast<size_t>(2 - first);
      ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
      if (n <= 0) return false;
      size_t done = static_cast<size_t>(n);
      while (first < 2 && done >= parts[first].iov_len) done -= parts[first++].iov_len;
      if (first < 2) {
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + done;
        parts[first].iov_len -= done;
      }
    }
    return true;
  }

  // Checks a data request byte by byte; empty when it is well formed.
  static std::string checkRequest(const std::string& f) {
    if (f.size() != 56) return "request of " + std::to_string(f.size()) + " bytes";
    std::string fixedStart("\x44\x00\x00\x00\x30\x00\x00\x00\x6a\x01", 10);
    if (f.compare(0, 10, fixedStart) != 0) return "request head differs";
    std::string fixedEnd("\x00\x40\x00\x00\x05", 5);
    fixedEnd += std::string(25, '\0');
    if (f.compare(26, 30, fixedEnd) != 0) return "request tail differs";
    return "";
  }

  // 0x65 frames until the client goes or the peer stops; a write that cannot go on
  // for 200 ms marks the flood blocked (the client stopped reading).
  void flood(int fd, int number) {
    std::string frames;
    for (int i = 0; i < 4096; ++i) frames += frame(0x44, "\x65");
    size_t at = 0;
    while (!stopping) {
      ssize_t n = ::send(fd, frames.data() + at, frames.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        at = (at + static_cast<size_t>(n)) % frames.size();
        update(number, [&](TarnPeerConnectionRecord& r) { r.floodBytes += static_cast<uint64_t>(n); });
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
      pollfd waiting{fd, POLLOUT, 0};
      int ready = ::poll(&waiting, 1, 200);
      if (ready == 0) update(number, [&](TarnPeerConnectionRecord& r) { r.floodBlocked = true; });
      if (ready > 0 && (waiting.revents & (POLLERR | POLLHUP))) return;
    }
  }

  void serve(int fd, int number) {
    TarnPeerFault fault = faultOf(number);

    std::string pending, received;
    bool helloSeen = false;
    bool firstRequest = true;
    while (!stopping && readFrame(fd, &pending, &received)) {
      uint32_t magic = static_cast<uint32_t>(readLE(received, 0, 4));
      uint8_t command = received.size() > 8 ? static_cast<uint8_t>(received[8]) : 0;
      if (!helloSeen) {
        helloSeen = true;
        std::string expected = expectedHello(options.blob, size, options.clientId, options.peerValue);
        std::string mismatch;
        if (received != expected) {
          size_t at = 0;
          while (at < received.size() && at < expected.size() && received[at] == expected[at]) ++at;
          mismatch = "hello differs at byte " + std::to_string(at) + " (" + std::to_string(received.size()) +
                     " bytes, expected " + std::to_string(expected.size()) + ")";
        }
        update(number, [&](TarnPeerConnectionRecord& r) {
          r.helloSeen = true;
          r.helloMismatch = mismatch;
        });
        if (fault == TarnPeerFault::kSilentAfterHello) continue;
        if (options.chatter || fault == TarnPeerFault::kNoRangeList) sendChatter(fd);
        if (fault == TarnPeerFault::kNoRangeList) continue;
        std::vector<std::pair<uint64_t, uint64_t>> ranges = options.ranges;
        if (ranges.empty()) ranges.emplace_back(0, size);
        std::string body = options.rangeListBody.empty() ? rangeListBody(ranges) : options.rangeListBody;
        if (fault == TarnPeerFault::kUselessRangeList) body = std::string("\x67\x00\x01\x00\x00\x00\x02\x34\x12", 9);
        writeAll(fd, frame(0x44, body));
        if (fault == TarnPeerFault::kRefuse) writeAll(fd, frame(0x44, "\x71"));
        if (fault == TarnPeerFault::kFloodCommands) {
          flood(fd, number);
          break;
        }
        continue;
      }
      if (magic == 0x44 && command == 0x6a) {
        std::string problem = checkRequest(received);
        uint64_t offset = received.size() >= 26 ? readLE(received, 10, 8) : 0;
        uint64_t count = received.size() >= 26 ? readLE(received, 18, 8) : 0;
        update(number, [&](TarnPeerConnectionRecord& r) {
          r.requests.emplace_back(offset, count);
          if (r.requestMismatch.empty()) r.requestMismatch = problem;
        });
        if (fault == TarnPeerFault::kSilentAfterHello || fault == TarnPeerFault::kRefuse) continue;
        if (fault == TarnPeerFault::kHalfPieceThenSilent && !firstRequest) continue;
        if (!answer(fd, number, offset, count, fault, firstRequest)) break;
        if (fault == TarnPeerFault::kHalfPieceThenClose) break;
        if (firstRequest && fault == TarnPeerFault::kRangeListAgain)
          writeAll(fd, frame(0x44, rangeListBody({{0, size}})));
        firstRequest = false;
        continue;
      }
      update(number, [&](TarnPeerConnectionRecord& r) { r.answers.push_back(received); });
    }
    update(number, [&](TarnPeerConnectionRecord& r) { r.endedByClient = !stopping; });
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = open.begin(); it != open.end(); ++it)
      if (*it == fd) {
        open.erase(it);
        break;
      }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  TarnPeerOptions options;
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  int listener = -1;
  int listenPort = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex mutex;
  std::vector<std::thread> workers;
  std::vector<int> open;
  std::vector<TarnPeerConnectionRecord> records;
};

}  // namespace nimbrel::test
