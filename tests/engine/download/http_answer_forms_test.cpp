// Answers that are not plain range answers of a known size: bodies in a content
// encoding are never stored as the file's bytes (the source is given up and the
// task ends), and answers without a length are read as one stream whose size is
// known when it ends cleanly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/common/engine_config.h"
#include "engine/download/base_peer_connection.h"
#include "engine/download/engine_manager.h"
#include "engine/download/task_types.h"
#include "tests/engine/download/fixture_source.h"
#include "tests/engine/download/http_test_helpers.h"
#include "tests/engine/download/stand_in_server.h"
#include "tests/engine/download/task_log.h"
#include "tests/support/nginx_server.h"

namespace nimbrel::test {
namespace {

constexpr int64_t kMiB = 1048576;

struct Outcome {
  TaskStatus status;
  int errorCode = 0;
};

// Runs a URL task to its end (or the limit) and removes it.
Outcome runTask(const std::string& url, const std::string& folder, const std::string& name,
                std::chrono::seconds limit = std::chrono::seconds(60)) {
  EngineManager* manager = EngineManager::getInstance();
  int id = manager->addUrlTask(url, folder, name, "");
  manager->startTask(id);
  Outcome outcome;
  (void)waitForTaskEnd(id, limit);
  EXPECT_EQ(manager->getTaskStatus(id, &outcome.status), 0);
  outcome.errorCode = manager->getErrorCode(id, -1);
  manager->removeTask(id);
  return outcome;
}

// A range answer carrying "Content-Encoding: gzip" whose body is not the file's
// bytes (every byte of content inverted: a download never decodes it).
std::string encodedAnswer(const std::string& content, int64_t first, int64_t last) {
  std::string coded = content;
  for (char& c : coded) c = static_cast<char>(~c);
  std::string answer = partialAnswer(coded, first, last);
  return answer.insert(answer.find("\r\n") + 2, "Content-Encoding: gzip\r\n");
}

TEST(HttpAnswerForms, AnswersInAContentEncodingAreNeverStoredAndEndTheTask) {
  TempDir files;
  std::string content = readFile(writeRandomFile(files.file("f.bin"), 6 * kMiB + 99, 4));
  struct Case {
    const char* name;
    bool encodedProbe;  // the probe's answer is encoded too (else only the range answers)
    bool whole;         // 200 with the whole file instead of 206
  };
  const Case cases[] = {
      {"range answers after a plain probe", false, false},
      {"the probe's range answer", true, false},
      {"whole-file answers", true, true},
  };
  for (const Case& c : cases) {
    auto encoded = std::make_shared<std::atomic<int>>(0);
    StandInServer server([&content, c, encoded](int number, const std::string& head, int fd) {
      int64_t first = 0, last = 0;
      if (!StandInServer::requestedRange(head, &first, &last)) return false;
      if (number == 1 && !c.encodedProbe)
        return StandInServer::sendAll(fd, partialAnswer(content, first, std::min<int64_t>(last, 4 * kMiB - 1)));
      encoded->fetch_add(1);
      if (!c.whole) return StandInServer::sendAll(fd, encodedAnswer(content, first, last));
      return StandInServer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                            std::to_string(content.size()) + "\r\n\r\n" + content);
    });
    TempDir folder;
    Outcome outcome = runTask(server.url("/f.bin"), folder.path(), "f.bin");
    EXPECT_EQ(outcome.status.state, TASK_STATE_STOPPED) << c.name;
    EXPECT_EQ(outcome.errorCode, TASK_FAILURE_NO_SOURCE) << c.name;
    EXPECT_LT(outcome.status.completedLength, content.size()) << c.name;
    // The source is given up at its first encoded answer (a few connections may
    // have asked at once), not asked again and again.
    EXPECT_GE(encoded->load(), 1) << c.name;
    EXPECT_LE(encoded->load(), 8) << c.name;
  }
}

TEST(HttpAnswerForms, RequestsAskForTheFilesOwnBytes) {
  // A server that gzips whatever it may: asked for "identity", it sends the bytes.
  TempDir files;
  std::string content = readFile(writeRandomFile(files.file("f.bin"), 5 * kMiB + 7, 5));
  StandInServer server([&content](int, const std::string& head, int fd) {
    int64_t first = 0, last = 0;
    if (!StandInServer::requestedRange(head, &first, &last)) return false;
    bool identity = head.find("\r\nAccept-Encoding: identity\r\n") != std::string::npos;
    return StandInServer::sendAll(fd, identity ? partialAnswer(content, first, last) : encodedAnswer(content, first, last));
  });
  TempDir folder;
  Outcome outcome = runTask(server.url("/f.bin"), folder.path(), "f.bin");
  ASSERT_EQ(outcome.status.state, TASK_STATE_COMPLETE);
  EXPECT_EQ(readFile(folder.file("f.bin")), content);
}

// ---- answers without a length ------------------------------------------------

// How a stand-in sends a whole file without naming its length.
enum class Framing { kUntilClose, kChunked };

// The head of a 200 of content without a length; extra header lines may follow.
std::string unsizedHead(Framing framing, const std::string& extra = "") {
  return std::string("HTTP/1.1 200 OK\r\n") +
         (framing == Framing::kChunked ? "Transfer-Encoding: chunked\r\n" : "Connection: close\r\n") + extra + "\r\n";
}

// The body of content from byte from on, framed; chunks of uneven sizes, the last
// one only when whole.
std::string unsizedBody(Framing framing, const std::string& content, size_t from = 0, bool whole = true) {
  if (framing == Framing::kUntilClose) return content.substr(from);
  std::string body;
  char size[32];
  for (size_t at = from, step = 1000; at < content.size(); at += step, step = step * 3 % 70001 + 1) {
    size_t take = std::min(step, content.size() - at);
    snprintf(size, sizeof size, "%zx\r\n", take);
    body += size + content.substr(at, take) + "\r\n";
  }
  if (whole) body += "0\r\n\r\n";
  return body;
}

// A loopback server of one thread for answers ended by a reset: the first
// connection gets the head and half the body of a 200 without a length and is
// reset, the ones after it the whole body ended by an orderly close.
class ResettingServer {
 public:
  explicit ResettingServer(std::string content) : content(std::move(content)) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 16) != 0) return;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    worker = std::thread([this] { serve(); });
  }
  ~ResettingServer() {
    ::shutdown(listener, SHUT_RDWR);
    if (worker.joinable()) worker.join();
    std::vector<std::thread> running;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (int fd : open) ::shutdown(fd, SHUT_RDWR);
      running.swap(connections);
    }
    // Not under the lock: each connection's thread takes it to close its socket.
    for (std::thread& connection : running) connection.join();
    ::close(listener);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/f.bin"; }
  std::atomic<int> answers{0};  // to requests (connections opened ahead send none)

 private:
  void serve() {
    for (;;) {
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mutex);
      open.push_back(fd);
      connections.emplace_back([this, fd] { answer(fd); });
    }
  }
  void answer(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return drop(fd);  // the server's end, or a connection opened ahead and left
      head.append(buffer, static_cast<size_t>(n));
    }
    bool first = answers.fetch_add(1) == 0;
    StandInServer::sendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
                                   (first ? content.substr(0, content.size() / 2) : content));
    if (first) {
      linger hard{1, 0};  // the close sends a reset
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      return drop(fd);
    }
    ::shutdown(fd, SHUT_WR);
    StandInServer::waitForHangUp(fd);
    drop(fd);
  }
  void drop(int fd) {
    std::lock_guard<std::mutex> lock(mutex);
    open.erase(std::find(open.begin(), open.end(), fd));
    ::close(fd);
  }
  std::string content;
  int listener = -1;
  int port = 0;
  std::thread worker;
  std::mutex mutex;
  std::vector<int> open;  // closed when the server goes
  std::vector<std::thread> connections;
};

class UnsizedAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    // A second of the connection timers lasts 10 ms: the waits between tries.
    onLoop([] {
      BasePeerConnection::setTimersFactory([](BasePeerConnection* owner) {
        return makeEventConnectionTimers(EngineManager::getInstance()->getLocalServer()->getEventBase(), owner, 10000);
      });
    });
  }
  void TearDown() override {
    onLoop([] { BasePeerConnection::setTimersFactory(nullptr); });
    EngineConfig::getInstance()->httpGiveUpSeconds = 300;
  }
  TempDir files;
};

TEST_F(UnsizedAnswers, AnAnswerWithoutALengthIsReadAsOneStream) {
  // Each case: how the answers come; the download completes byte-identical with the
  // size the stream had, and (cut streams) after how many answers.
  std::string content = readFile(writeRandomFile(files.file("f.bin"), 3 * kMiB + 4321, 6));
  struct Case {
    const char* name;
    Framing framing;
    int cutAnswers;     // answers cut in the middle before a whole one
    bool starRange;     // the probe gets a 206 of "bytes 0-99/*" first
  };
  const Case cases[] = {
      {"a 200 ended by the server's close", Framing::kUntilClose, 0, false},
      {"a chunked 200", Framing::kChunked, 0, false},
      {"a chunked 200 cut before its last chunk, then whole", Framing::kChunked, 2, false},
      {"a range answer without a total, then a 200 to the whole file", Framing::kChunked, 0, true},
  };
  for (const Case& c : cases) {
    auto answers = std::make_shared<std::atomic<int>>(0);
    auto withoutRange = std::make_shared<std::atomic<int>>(0);
    StandInServer server([&content, c, answers, withoutRange](int, const std::string& head, int fd) {
      int number = ++*answers;
      bool ranged = head.find("\r\nRange: ") != std::string::npos;
      if (!ranged) ++*withoutRange;
      if (c.starRange && ranged)
        return StandInServer::sendAll(fd, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/*\r\n"
                                          "Content-Length: 100\r\n\r\n" + content.substr(0, 100));
      if (number <= c.cutAnswers) {
        std::string whole = unsizedBody(c.framing, content, 0, false);
        StandInServer::sendAll(fd, unsizedHead(c.framing) + whole.substr(0, whole.size() / 2));
        return false;
      }
      bool sent = StandInServer::sendAll(fd, unsizedHead(c.framing) + unsizedBody(c.framing, content));
      return sent && c.framing == Framing::kChunked;
    });
    TempDir folder;
    Outcome outcome = runTask(server.url("/f.bin"), folder.path(), "f.bin");
    ASSERT_EQ(outcome.status.state, TASK_STATE_COMPLETE) << c.name << ", error " << outcome.errorCode;
    EXPECT_EQ(outcome.status.totalLength, content.size()) << c.name;
    EXPECT_TRUE(readFile(folder.file("f.bin")) == content) << c.name;
    EXPECT_EQ(answers->load(), c.cutAnswers + 1 + (c.starRange ? 1 : 0)) << c.name;
    if (c.starRange) {
      EXPECT_EQ(withoutRange->load(), 1) << c.name;
    }
  }
}

TEST_F(UnsizedAnswers, AnAnswerEndedByAResetIsCutShort) {
  // Ended by its connection, an answer without a length is whole only when the
  // connection closes in order: the one reset midway is tried again.
  std::string content = readFile(writeRandomFile(files.file("f.bin"), 3 * kMiB + 99, 10));
  ResettingServer server(content);
  TempDir folder;
  Outcome outcome = runTask(server.url(), folder.path(), "f.bin");
  ASSERT_EQ(outcome.status.state, TASK_STATE_COMPLETE) << "error " << outcome.errorCode;
  EXPECT_EQ(outcome.status.totalLength, content.size());
  EXPECT_TRUE(readFile(folder.file("f.bin")) == content);
  EXPECT_EQ(server.answers.load(), 2);
}

TEST_F(UnsizedAnswers, WhileTheSizeIsUnknownTheTaskCountsTheBytesInItsFile) {
  std::string content = readFile(writeRandomFile(files.file("f.bin"), 2 * kMiB + 1, 7));
  auto released = std::make_shared<std::atomic<bool>>(false);
  StandInServer server([&content, released](int, const std::string&, int fd) {
    std::string body = unsizedBody(Framing::kChunked, content);
    size_t half = body.size() / 2;
    if (!StandInServer::sendAll(fd, unsizedHead(Framing::kChunked) + body.substr(0, half))) return false;
    waitFor([&] { return released->load(); });
    return StandInServer::sendAll(fd, body.substr(half));
  });
  TempDir folder;
  EngineManager* manager = EngineManager::getInstance();
  int id = manager->addUrlTask(server.url("/f.bin"), folder.path(), "f.bin", "");
  manager->startTask(id);
  TaskStatus status;
  ASSERT_TRUE(waitFor([&] {
    return manager->getTaskStatus(id, &status) == 0 && status.completedLength >= kMiB;
  }));
  EXPECT_EQ(status.totalLength, 0u);
  EXPECT_EQ(status.state, TASK_STATE_RUNNING);
  // The play server has no size to serve from: it holds no byte for the player yet.
  EXPECT_TRUE(manager->getDownloadedRanges(id, -1).empty());
  *released = true;
  EXPECT_EQ(waitForTaskEnd(id), TASK_STATE_COMPLETE);
  ASSERT_EQ(manager->getTaskStatus(id, &status), 0);
  EXPECT_EQ(status.totalLength, content.size());
  EXPECT_EQ(status.completedLength, content.size());
  EXPECT_EQ(manager->getDownloadedRanges(id, -1).size(), 1u);
  manager->removeTask(id);
  EXPECT_TRUE(readFile(folder.file("f.bin")) == content);
}

TEST_F(UnsizedAnswers, AStreamCutEveryTimeEndsTheTaskAfterTheGiveUpTime) {
  // Every answer breaks off in its middle: the tries are paced (doubling waits)
  // and, the source failing for longer than its give-up time, the task ends.
  EngineConfig::getInstance()->httpGiveUpSeconds = 1;
  std::string content = readFile(writeRandomFile(files.file("f.bin"), kMiB, 8));
  auto answers = std::make_shared<std::atomic<int>>(0);
  StandInServer server([&content, answers](int, const std::string&, int fd) {
    ++*answers;
    std::string body = unsizedBody(Framing::kChunked, content, 0, false);
    StandInServer::sendAll(fd, unsizedHead(Framing::kChunked) + body.substr(0, body.size() / 2));
    return false;
  });
  TempDir folder;
  Outcome outcome = runTask(server.url("/f.bin"), folder.path(), "f.bin");
  EXPECT_EQ(outcome.status.state, TASK_STATE_STOPPED);
  EXPECT_EQ(outcome.errorCode, TASK_FAILURE_NO_SOURCE);
  EXPECT_EQ(outcome.status.totalLength, 0u);
  EXPECT_GE(answers->load(), 2);
  EXPECT_LE(answers->load(), 20);
}

TEST_F(UnsizedAnswers, AStreamPastWhatTheFileMayHoldFailsTheTask) {
  // An answer without end, while the file may not grow past 4 MB (ulimit -f): the
  // task ends as a file too large, and the connection with it.
  std::atomic<bool> ended{false};
  StandInServer server([&ended](int, const std::string&, int fd) {
    std::string chunk = "10000\r\n" + std::string(65536, 'x') + "\r\n";
    bool sent = StandInServer::sendAll(fd, unsizedHead(Framing::kChunked));
    while (sent) sent = StandInServer::sendAll(fd, chunk);
    ended = true;
    return false;
  });
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = 4000000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  TempDir folder;
  Outcome outcome = runTask(server.url("/endless"), folder.path(), "endless.bin");
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  EXPECT_EQ(outcome.status.state, TASK_STATE_STOPPED);
  EXPECT_EQ(outcome.errorCode, TASK_FAILURE_FILE_TOO_LARGE);
  EXPECT_TRUE(waitFor([&] { return ended.load(); }));
}

TEST_F(UnsizedAnswers, NginxAnswersWithoutALength) {
  // nginx rewriting a file on its way out (sub_filter) sends it chunked, or ended by
  // its close when chunked framing is off; it ignores "Range" then.
  std::string content = readFile(writeRandomFile(files.file("f.bin"), 5 * kMiB + 17, 9));
  const std::string filter = "sub_filter 'qqqqqqqq' 'qqqqqqqq'; sub_filter_types *; sub_filter_once off;";
  NginxServer::Options options;
  options.root = files.path();
  options.extraLocations = "    location /chunked/ { alias " + files.path() + "/; " + filter + " }\n" +
                           "    location /closed/ { alias " + files.path() + "/; " + filter +
                           " chunked_transfer_encoding off; }\n";
  NginxServer nginx(options);
  ASSERT_TRUE(nginx.started()) << nginx.errorLog();
  for (const char* path : {"/chunked/f.bin", "/closed/f.bin"}) {
    TempDir folder;
    Outcome outcome = runTask(nginx.url(path), folder.path(), "f.bin");
    ASSERT_EQ(outcome.status.state, TASK_STATE_COMPLETE) << path << ", error " << outcome.errorCode;
    EXPECT_EQ(outcome.status.totalLength, content.size()) << path;
    EXPECT_TRUE(readFile(folder.file("f.bin")) == content) << path;
  }
}

// ---- header fields sent on several lines ----------------------------------------

// A field's lines are one list: answers whose framing or coding reads two ways are
// refused before a byte of their body is stored. Each case answers every request
// (the probe's too) with one head form over the right bytes (or, for a coding, over
// bytes that are not the file's), and says how the task ends.
class RepeatedFields : public ::testing::Test {
 protected:
  void SetUp() override {
    TaskLog::collect();
    // A second of the connection timers lasts 10 ms: the waits between tries.
    onLoop([] {
      BasePeerConnection::setTimersFactory([](BasePeerConnection* owner) {
        return makeEventConnectionTimers(EngineManager::getInstance()->getLocalServer()->getEventBase(), owner, 10000);
      });
    });
    EngineConfig::getInstance()->httpGiveUpSeconds = 1;
  }
  void TearDown() override {
    onLoop([] { BasePeerConnection::setTimersFactory(nullptr); });
    EngineConfig::getInstance()->httpGiveUpSeconds = 300;
  }
  TempDir files;
};

TEST_F(RepeatedFields, AHeadReadTwoWaysIsRefusedAndNoWrongByteIsStored) {
  std::string content = readFile(writeRandomFile(files.file("f.bin"), 2 * kMiB + 1234, 11));
  enum class Ending {
    kComplete,    // the file, byte for byte
    kGivenUp,     // the source is given up at its first such answer
    kWaitedOut,   // a malformed answer: tried again after waits, given up after the give-up time
  };
  struct Case {
    const char* name;
    const char* lines;  // header lines; {n} is the body's length, {n+1} one more
    bool chunked;       // the body in chunks (else as it is)
    bool coded;         // the body is not the file's bytes (every byte inverted)
    Ending ending;
    const char* reason;  // in the log line that gives the source up
  };
  const Case cases[] = {
      {"equal Content-Length lines", "Content-Length: {n}\r\nContent-Length: {n}\r\n", false, false,
       Ending::kComplete, ""},
      {"identity on two lines", "Content-Encoding: identity\r\nContent-Length: {n}\r\nContent-Encoding: identity\r\n",
       false, false, Ending::kComplete, ""},
      {"chunked alone", "Transfer-Encoding: Chunked\r\n", true, false, Ending::kComplete, ""},
      {"identity, then gzip on a second line", "Content-Encoding: identity\r\nContent-Encoding: gzip\r\n"
       "Content-Length: {n}\r\n", false, true, Ending::kGivenUp, "content encoding"},
      {"identity, then chunked on a second line", "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n",
       true, false, Ending::kGivenUp, "transfer coding"},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", true, true, Ending::kGivenUp, "transfer coding"},
      {"chunked, then gzip on a second line", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", true,
       true, Ending::kGivenUp, "transfer coding"},
      {"identity as the transfer coding", "Transfer-Encoding: identity\r\nContent-Length: {n}\r\n", false, false,
       Ending::kGivenUp, "transfer coding"},
      {"Content-Length lines that differ", "Content-Length: {n}\r\nContent-Length: {n+1}\r\n", false, false,
       Ending::kWaitedOut, "failing for too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answers = std::make_shared<std::atomic<int>>(0);
    StandInServer server([&content, c, answers](int, const std::string& head, int fd) {
      int64_t first = 0, last = 0;
      if (!StandInServer::requestedRange(head, &first, &last)) return false;
      last = std::min<int64_t>(last, static_cast<int64_t>(content.size()) - 1);
      ++*answers;
      std::string bytes = content.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
      if (c.coded)
        for (char& byte : bytes) byte = static_cast<char>(~byte);
      std::string lines = c.lines;
      for (auto [mark, value] : {std::pair<std::string, size_t>{"{n}", bytes.size()}, {"{n+1}", bytes.size() + 1}})
        for (size_t at = lines.find(mark); at != std::string::npos; at = lines.find(mark))
          lines.replace(at, mark.size(), std::to_string(value));
      StandInServer::sendAll(fd, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                                     std::to_string(last) + "/" + std::to_string(content.size()) +
                                     "\r\nConnection: close\r\n" + lines + "\r\n" +
                                     (c.chunked ? unsizedBody(Framing::kChunked, bytes) : bytes));
      return false;
    });
    const size_t reasonsBefore = *c.reason ? TaskLog::linesWith(c.reason) : 0;
    TempDir folder;
    Outcome outcome = runTask(server.url("/f.bin"), folder.path(), "f.bin");
    if (c.ending == Ending::kComplete) {
      ASSERT_EQ(outcome.status.state, TASK_STATE_COMPLETE) << "error " << outcome.errorCode;
      EXPECT_TRUE(readFile(folder.file("f.bin")) == content);
      continue;
    }
    EXPECT_EQ(outcome.status.state, TASK_STATE_STOPPED);
    EXPECT_EQ(outcome.errorCode, TASK_FAILURE_NO_SOURCE);
    EXPECT_EQ(outcome.status.completedLength, 0u);
    EXPECT_GT(TaskLog::linesWith(c.reason), reasonsBefore) << c.reason;
    if (c.ending == Ending::kGivenUp) {
      EXPECT_LE(answers->load(), 8);
    } else {
      EXPECT_GE(answers->load(), 2);
    }
  }
}

}  // namespace
}  // namespace nimbrel::test
