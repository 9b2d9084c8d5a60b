// The HTTP source connection against nginx and a stand-in server that produces the
// faults nginx cannot: each test downloads through the engine manager, the way the
// download service does, and judges by the task's end state, the file and what the
// server saw.
#include "engine/download/http_peer_connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "engine/download/download_task.h"
#include "tests/engine/download/fixture_source.h"
#include "tests/engine/download/http_test_helpers.h"
#include "tests/engine/download/stand_in_server.h"
#include "tests/support/nginx_server.h"

namespace nimbrel::test {
namespace {

constexpr int64_t kMiB = 1048576;

// Serves content with correct range answers; fault(number, first, last, fd) may
// answer instead (returns 1 to keep the connection, 0 to close it, -1 to pass).
// Request 1 is the link's probe.
StandInServer::Handler rangeServer(const std::string& content,
                                   std::function<int(int, int64_t, int64_t, int)> fault = nullptr) {
  return [content, fault](int number, const std::string& head, int fd) {
    int64_t first = 0, last = 0;
    if (!StandInServer::requestedRange(head, &first, &last)) return false;
    if (fault) {
      int handled = fault(number, first, last, fd);
      if (handled >= 0) return handled == 1;
    }
    return StandInServer::sendAll(fd, partialAnswer(content, first, last));
  };
}

TEST(HttpPeerConnection, RequestLineIsNotDecodedAndHostCarriesThePort) {
  TempDir folder;
  std::string content = readFile(writeRandomFile(folder.file("source.bin"), 300000, 7));
  StandInServer server(rangeServer(content));
  TaskStatus status = downloadUrl(server.url("/dir/a%20b.bin?k=v%2F"), folder.path(), "a b.bin");
  ASSERT_EQ(status.state, TASK_STATE_COMPLETE);
  EXPECT_EQ(readFile(folder.file("a b.bin")), content);
  std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  for (const std::string& head : server.heads()) {
    EXPECT_EQ(head.rfind("GET /dir/a%20b.bin?k=v%2F HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find(host), std::string::npos) << head;
    EXPECT_NE(head.find("User-Agent: Mozilla/5.0"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nAccept-Encoding: identity\r\n"), std::string::npos) << head;
  }
}

TEST(HttpPeerConnection, ContentRangeOtherThanAskedIsNeverStored) {
  TempDir folder;
  std::string content = readFile(writeRandomFile(folder.file("source.bin"), 1 * kMiB, 8));
  // The probe is answered with the size only; every range answer is shifted by one piece.
  StandInServer server(rangeServer(content, [&](int number, int64_t first, int64_t last, int fd) {
    if (number == 1) return StandInServer::sendAll(fd, partialAnswer(content, 0, 5)) ? 1 : 0;
    int64_t shifted = std::min<int64_t>(first + 16384, static_cast<int64_t>(content.size()) - 1);
    return StandInServer::sendAll(fd, partialAnswer(content, shifted, last)) ? 1 : 0;
  }));
  TaskStatus status = downloadUrl(server.url("/f.bin"), folder.path(), "f.bin");
  EXPECT_EQ(status.state, TASK_STATE_STOPPED);
  EXPECT_EQ(status.completedLength, 0u);
  EXPECT_EQ(status.totalLength, content.size());
}

TEST(HttpPeerConnection, BodyCutMidRangeAndDroppedConnectionsAreRecovered) {
  TempDir folder;
  std::string content = readFile(writeRandomFile(folder.file("source.bin"), 6 * kMiB + 12345, 9));
  std::atomic<int> cuts{0}, drops{0};
  StandInServer server(rangeServer(content, [&](int number, int64_t first, int64_t last, int fd) {
    // The probe's answer stops after 4 MiB (as from a server that caps its
    // answers): the rest is for the other connections.
    if (number == 1) return StandInServer::sendAll(fd, partialAnswer(content, first, std::min(last, 4 * kMiB - 1))) ? 1 : 0;
    if (drops.fetch_add(1) < 2) return 0;  // closes without an answer
    if (cuts.fetch_add(1) < 3) {
      // Headers for the whole range, then half the body, then the connection goes.
      std::string answer = partialAnswer(content, first, last);
      StandInServer::sendAll(fd, answer.substr(0, answer.size() / 2 + 777));
      return 0;
    }
    return -1;
  }));
  TaskStatus status = downloadUrl(server.url("/f.bin"), folder.path(), "f.bin");
  ASSERT_EQ(status.state, TASK_STATE_COMPLETE);
  EXPECT_EQ(readFile(folder.file("f.bin")), content);
  EXPECT_GE(cuts.load(), 3);
}

TEST(HttpPeerConnection, ProbeOfAServerIgnoringRangesKeepsOnlyItsPiecesAndLetsGo) {
  // The probe takes the first pieces of a whole-file answer as data; when the
  // source is given up (404 to every range request), its connection goes too
  // instead of reading the rest of the body.
  TempDir folder;
  const int64_t announced = 1024 * kMiB;
  std::atomic<bool> probeClosedEarly{false};
  StandInServer server([&](int number, const std::string&, int fd) {
    if (number > 1) return StandInServer::sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    // A server that ignores "Range": a 1 GiB body, of which only 64 KiB are sent
    // before the server waits to see whether the client hangs up.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n";
    StandInServer::sendAll(fd, head + std::string(65536, 'x'));
    char byte;
    timeval wait{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    probeClosedEarly = recv(fd, &byte, 1, 0) <= 0;
    return false;
  });
  TaskStatus status = downloadUrl(server.url("/big.bin"), folder.path(), "big.bin");
  EXPECT_TRUE(probeClosedEarly.load());
  EXPECT_EQ(status.totalLength, static_cast<uint64_t>(announced));
  EXPECT_EQ(status.state, TASK_STATE_STOPPED);  // every range request found a 404
}

TEST(HttpPeerConnection, TheOtherConnectionsAskAsSoonAsTheProbesHeadNamesTheSize) {
  // A 100 MiB file: 25 groups of 4 MiB. Nothing but the probe connects while the
  // size is unknown; the probe's answer (its first group) names the size at once and
  // the server holds its body until each of the other 24 groups is asked for: the
  // download has all its connections before the probe's first byte.
  constexpr int64_t kSize = 100 * kMiB;
  constexpr int kGroups = 25;
  TempDir folder;
  StandInServer* self = nullptr;
  std::atomic<int> connectionsBeforeHead{-1}, requestsBeforeBody{-1};
  std::mutex mutex;
  std::set<int64_t> askedStarts;
  StandInServer server([&](int number, const std::string& head, int fd) {
    int64_t first = 0, last = 0;
    if (!StandInServer::requestedRange(head, &first, &last)) return false;
    if (number > 1) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        askedStarts.insert(first);
      }
      StandInServer::waitForHangUp(fd);  // the test ends the download before any of these
      return false;
    }
    connectionsBeforeHead = self->connectionCount();
    const int64_t length = std::min<int64_t>(last, 4 * kMiB - 1) + 1;
    if (!StandInServer::sendAll(fd, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-" +
                                        std::to_string(length - 1) + "/" + std::to_string(kSize) +
                                        "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n"))
      return false;
    waitFor([&] { return static_cast<int>(self->heads().size()) >= kGroups; });
    requestsBeforeBody = static_cast<int>(self->heads().size()) - 1;
    StandInServer::sendAll(fd, std::string(static_cast<size_t>(length), 'x'));
    StandInServer::waitForHangUp(fd);
    return false;
  });
  self = &server;
  EngineManager* manager = EngineManager::getInstance();
  int id = manager->addUrlTask(server.url("/big.bin"), folder.path(), "big.bin", "");
  manager->startTask(id);
  ASSERT_TRUE(waitFor([&] { return requestsBeforeBody.load() >= 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(connectionsBeforeHead.load(), 1);
  EXPECT_EQ(requestsBeforeBody.load(), kGroups - 1);
  // The server logs a head before its handler notes the range asked for.
  EXPECT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return askedStarts.size() >= static_cast<size_t>(kGroups - 1);
  }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    std::set<int64_t> groups;
    for (int group = 1; group < kGroups; ++group) groups.insert(group * 4 * kMiB);
    EXPECT_EQ(askedStarts, groups);
  }
  EXPECT_EQ(server.connectionCount(), kGroups);  // none opened that asked for nothing
  manager->removeTask(id);
}

// Byte at of a generated file (no two 4 MiB groups alike), made on demand.
std::string generatedBytes(int64_t at, int64_t count) {
  std::string bytes(static_cast<size_t>(count), '\0');
  for (int64_t i = 0; i < count; ++i) {
    uint64_t x = static_cast<uint64_t>(at + i) * 0x9E3779B97F4A7C15ULL;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ULL;
    bytes[static_cast<size_t>(i)] = static_cast<char>(x >> 56);
  }
  return bytes;
}

TEST(HttpPeerConnection, TheProbesAnswerGoesOnWhileTheOtherConnectionsWaitForTheirs) {
  // 36 groups of 4 MiB and a few bytes: more groups than the task opens
  // connections. The server answers the probe at once, and holds every other
  // answer until the file has more than its first two groups: the probe's
  // connection reads on past its first group through the groups of its answer (no
  // round trip for the next ones) while the other connections hold the groups after
  // them. Then the other answers go; the file is byte-identical.
  constexpr int64_t kSize = 36 * 4 * kMiB + 4321;
  constexpr int64_t kChunk = kMiB;
  TempDir folder;
  std::atomic<bool> release{false};
  StandInServer server([&](int number, const std::string& head, int fd) {
    int64_t first = 0, last = 0;
    if (!StandInServer::requestedRange(head, &first, &last) || first >= kSize) return false;
    last = std::min(last, kSize - 1);
    if (number > 1) {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!StandInServer::sendAll(fd, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) +
                                        "-" + std::to_string(last) + "/" + std::to_string(kSize) +
                                        "\r\nContent-Length: " + std::to_string(last - first + 1) + "\r\n\r\n"))
      return false;
    for (int64_t at = first; at <= last; at += kChunk)
      if (!StandInServer::sendAll(fd, generatedBytes(at, std::min(kChunk, last + 1 - at)))) return false;
    return true;
  });
  EngineManager* manager = EngineManager::getInstance();
  int id = manager->addUrlTask(server.url("/big.bin"), folder.path(), "big.bin", "");
  manager->startTask(id);
  TaskStatus status;
  bool streamed = waitFor(
      [&] { return manager->getTaskStatus(id, &status) == 0 && status.completedLength > 8 * kMiB; },
      std::chrono::seconds(10));
  release = true;
  EXPECT_TRUE(streamed) << status.completedLength << " bytes before the other answers";
  waitFor(
      [&] {
        return manager->getTaskStatus(id, &status) == 0 &&
               (status.state == TASK_STATE_COMPLETE || status.state == TASK_STATE_STOPPED);
      },
      std::chrono::seconds(60));
  manager->removeTask(id);
  ASSERT_EQ(status.state, TASK_STATE_COMPLETE);
  FILE* file = fopen(folder.file("big.bin").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  std::string chunk(static_cast<size_t>(kChunk), '\0');
  int64_t at = 0;
  for (size_t got; (got = fread(&chunk[0], 1, chunk.size(), file)) > 0; at += static_cast<int64_t>(got))
    if (chunk.compare(0, got, generatedBytes(at, static_cast<int64_t>(got))) != 0) {
      ADD_FAILURE() << "the file differs in the MiB at " << at;
      break;
    }
  fclose(file);
  EXPECT_EQ(at, kSize);
}

TEST(HttpPeerConnection, AStreamThatStallsLeavesItsGroupsToTheOthers) {
  // The probe's answer covers the whole 30 MiB file, its first 6 MiB at once, then
  // nothing (the server holds the rest until the test ends). The stream's pace is
  // looked at also while no byte comes, so the other connections take its groups
  // long before its request would time out (30 s without a whole piece); the
  // last pieces of its own group come in the end game. Byte-identical.
  constexpr int64_t kSize = 30 * kMiB;
  TempDir folder;
  std::atomic<bool> over{false};
  StandInServer server([&](int number, const std::string& head, int fd) {
    int64_t first = 0, last = 0;
    if (!StandInServer::requestedRange(head, &first, &last) || first >= kSize) return false;
    last = std::min(last, kSize - 1);
    if (!StandInServer::sendAll(fd, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) +
                                        "-" + std::to_string(last) + "/" + std::to_string(kSize) +
                                        "\r\nContent-Length: " + std::to_string(last - first + 1) + "\r\n\r\n"))
      return false;
    const int64_t sent = number == 1 ? std::min(last + 1 - first, 6 * kMiB) : last + 1 - first;
    if (!StandInServer::sendAll(fd, generatedBytes(first, sent))) return false;
    if (number == 1) {
      while (!over.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return false;
    }
    return true;
  });
  EngineManager* manager = EngineManager::getInstance();
  int id = manager->addUrlTask(server.url("/stall.bin"), folder.path(), "stall.bin", "");
  manager->startTask(id);
  TaskStatus status;
  bool ended = waitFor(
      [&] {
        return manager->getTaskStatus(id, &status) == 0 &&
               (status.state == TASK_STATE_COMPLETE || status.state == TASK_STATE_STOPPED);
      },
      std::chrono::seconds(15));
  manager->removeTask(id);
  over = true;
  ASSERT_TRUE(ended) << status.completedLength << " bytes while the stream was stalled";
  ASSERT_EQ(status.state, TASK_STATE_COMPLETE);
  EXPECT_EQ(readFile(folder.file("stall.bin")), generatedBytes(0, kSize));
}

TEST(HttpPeerConnection, AProbeDoesNotReadFarIntoItsAnswerToReachAPlayer) {
  // The size is known before the probe's answer (as from a resource service), and a
  // player waits at 30 MiB of the 64 MiB file. The probe asked for 52 MiB from the
  // first byte: its connection does not read 30 MiB it cannot keep to get to the
  // player's group (the other connections' answers never come).
  constexpr int64_t kSize = 64 * kMiB;
  TempDir folder;
  std::atomic<bool> ready{false}, over{false};
  std::atomic<int64_t> probeBytes{-1};
  StandInServer server([&](int number, const std::string& head, int fd) {
    int64_t first = 0, last = 0;
    if (!StandInServer::requestedRange(head, &first, &last) || first >= kSize) return false;
    if (number > 1) {
      while (!over.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return false;
    }
    last = std::min(last, kSize - 1);
    while (!ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int64_t sent = 0;
    if (StandInServer::sendAll(fd, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) +
                                       "-" + std::to_string(last) + "/" + std::to_string(kSize) +
                                       "\r\nContent-Length: " + std::to_string(last - first + 1) + "\r\n\r\n"))
      for (int64_t at = first; at <= last; at += kMiB) {
        if (!StandInServer::sendAll(fd, generatedBytes(at, std::min(kMiB, last + 1 - at)))) break;
        sent += std::min(kMiB, last + 1 - at);
      }
    probeBytes = sent;
    return false;
  });
  EngineManager* manager = EngineManager::getInstance();
  int id = manager->addUrlTask(server.url("/play.bin"), folder.path(), "play.bin", "");
  manager->startTask(id);
  bool placed = waitFor([&] {
    if (server.heads().empty()) return false;
    bool done = false;
    onLoop([&] {
      auto* task = static_cast<DownloadTask*>(manager->findTask(id));
      if (!task) return;
      task->setTotalLength(static_cast<uint64_t>(kSize));
      task->setPlayPosition(static_cast<uint64_t>(30 * kMiB));
      done = task->getDownloadBitfield() != nullptr;
    });
    return done;
  });
  ready = true;
  bool answered = waitFor([&] { return probeBytes.load() >= 0; }, std::chrono::seconds(20));
  manager->removeTask(id);
  over = true;
  ASSERT_TRUE(placed);
  ASSERT_TRUE(answered);
  EXPECT_LT(probeBytes.load(), 16 * kMiB) << "bytes of the probe's answer sent before its connection let go";
}

// Serves content in answers of at most 1 MiB (a server that caps its ranges, so a
// connection asks again for the rest of its run), and reports, for every answer
// after the probe's, whether the connection's next request arrived before the
// answer's last byte was sent (waiting at most 300 ms for it). Modes: kKeep, every
// answer keeps its connection; kClose, every answer after the probe's closes its
// connection ("Connection: close"); kBreakWhenAsked, an answer with a request
// waiting behind it is cut off; kCloseAll, the probe's answer closes its connection too.
enum class AheadMode { kKeep, kClose, kBreakWhenAsked, kCloseAll };
struct AheadLog {
  std::atomic<int> askedAhead{0};
};
StandInServer::Handler aheadServer(const std::string& content, AheadMode mode, std::shared_ptr<AheadLog> log) {
  return [content, mode, log](int number, const std::string& head, int fd) {
    int64_t first = 0, last = 0;
    if (!StandInServer::requestedRange(head, &first, &last)) return false;
    std::string answer = partialAnswer(content, first, std::min(last, first + kMiB - 1));
    bool close = mode == AheadMode::kCloseAll || (mode == AheadMode::kClose && number > 1);
    if (close) answer.insert(answer.find("\r\n") + 2, "Connection: close\r\n");
    if (number == 1) return StandInServer::sendAll(fd, answer) && !close;
    if (!StandInServer::sendAll(fd, answer.substr(0, answer.size() - 1))) return false;
    bool ahead = StandInServer::nextRequestArrives(fd, std::chrono::milliseconds(300));
    if (ahead) log->askedAhead++;
    if (ahead && mode == AheadMode::kBreakWhenAsked) return false;
    return StandInServer::sendAll(fd, answer.substr(answer.size() - 1)) && !close;
  };
}

TEST(HttpPeerConnection, TheNextRangeIsAskedBeforeTheAnswerEndsWhereConnectionsAreKept) {
  // 12 MiB in answers of 1 MiB: as an answer begins, its connection asks for the
  // rest of its run. Where the server closes each connection after an answer, the
  // range asked behind it goes out again on a new connection; where asking ahead
  // breaks an answer, the source gets one request at a time from then on; where the
  // server keeps no connection, nothing is asked ahead. Every download completes
  // with the right bytes.
  struct Case {
    const char* name;
    AheadMode mode;
    int minAhead;  // answers with a request arriving behind them, at least
    int maxAhead;  // and at most
  };
  const Case cases[] = {
      {"kept", AheadMode::kKeep, 4, 100},
      {"closed after each answer", AheadMode::kClose, 4, 100},
      // Only the connections that asked ahead before the first break was seen.
      {"broken by a request behind it", AheadMode::kBreakWhenAsked, 1, 4},
      {"no connection kept", AheadMode::kCloseAll, 0, 0},
  };
  TempDir files;
  std::string content = readFile(writeRandomFile(files.file("source.bin"), 12 * kMiB + 5, 12));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    auto log = std::make_shared<AheadLog>();
    StandInServer server(aheadServer(content, c.mode, log));
    TaskStatus status = downloadUrl(server.url("/f.bin"), folder.path(), "f.bin", std::chrono::seconds(60));
    ASSERT_EQ(status.state, TASK_STATE_COMPLETE);
    EXPECT_EQ(readFile(folder.file("f.bin")), content);
    EXPECT_GE(log->askedAhead.load(), c.minAhead);
    EXPECT_LE(log->askedAhead.load(), c.maxAhead);
  }
}

class HttpPeerConnectionNginx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files = new TempDir();
    writeRandomFile(files->file("f.bin"), 5 * kMiB + 100, 21);
    writeRandomFile(files->file("a b.bin"), 200000, 22);
    NginxServer::Options options;
    options.root = files->path();
    options.extraLocations =
        "    absolute_redirect off;\n"
        "    location = /loop { return 302 /loop; }\n"
        "    location = /dir/moved { return 302 ../f.bin; }\n"
        "    location /noranges/ { alias " + files->path() + "/; max_ranges 0; }\n";
    nginx = new NginxServer(options);
  }
  static void TearDownTestSuite() {
    delete nginx;
    delete files;
  }
  void SetUp() override { ASSERT_TRUE(nginx->started()) << nginx->errorLog(); }

  static TempDir* files;
  static NginxServer* nginx;
};
TempDir* HttpPeerConnectionNginx::files = nullptr;
NginxServer* HttpPeerConnectionNginx::nginx = nullptr;

TEST_F(HttpPeerConnectionNginx, NotFoundEndsTheTaskAfterSixProbes) {
  TempDir folder;
  // Counted by path: the server is shared by the suite's tests.
  int before = nginx->requestCount(" /missing.bin ");
  TaskStatus status = downloadUrl(nginx->url("/missing.bin"), folder.path(), "missing.bin");
  EXPECT_EQ(status.state, TASK_STATE_STOPPED);
  EXPECT_EQ(nginx->requestCount(" /missing.bin ") - before, 6);
}

TEST_F(HttpPeerConnectionNginx, RedirectLoopStopsAfterTenHops) {
  TempDir folder;
  int before = nginx->requestCount(" /loop ");
  TaskStatus status = downloadUrl(nginx->url("/loop"), folder.path(), "loop.bin");
  EXPECT_EQ(status.state, TASK_STATE_STOPPED);
  EXPECT_EQ(nginx->requestCount(" /loop ") - before, 1 + HttpPeerConnection::kMaxRedirects);
}

TEST_F(HttpPeerConnectionNginx, RelativeRedirectAndEscapedNames) {
  TempDir folder;
  TaskStatus status = downloadUrl(nginx->url("/dir/moved"), folder.path(), "moved.bin");
  ASSERT_EQ(status.state, TASK_STATE_COMPLETE);
  EXPECT_EQ(sha1OfFile(folder.file("moved.bin")), sha1OfFile(files->file("f.bin")));
  status = downloadUrl(nginx->url("/a%20b.bin"), folder.path(), "a b.bin");
  ASSERT_EQ(status.state, TASK_STATE_COMPLETE);
  EXPECT_EQ(sha1OfFile(folder.file("a b.bin")), sha1OfFile(files->file("a b.bin")));
}

TEST_F(HttpPeerConnectionNginx, ServerThatIgnoresRangesGivesACorrectFile) {
  TempDir folder;
  TaskStatus status = downloadUrl(nginx->url("/noranges/f.bin"), folder.path(), "f.bin");
  ASSERT_EQ(status.state, TASK_STATE_COMPLETE);
  EXPECT_EQ(sha1OfFile(folder.file("f.bin")), sha1OfFile(files->file("f.bin")));
}

}  // namespace
}  // namespace nimbrel::test
