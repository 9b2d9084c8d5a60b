// "/play" against running downloads fed by the fixture source, with curl and a raw
// socket client as the players.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <thread>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/engine_config.h"
#include "engine/download/download_bitfield.h"
#include "engine/download/download_local_server.h"
#include "engine/download/download_task.h"
#include "engine/download/engine_manager.h"
#include "engine/download/local_http_handlers.h"
#include "tests/engine/download/paced_source.h"
#include "tests/engine/download/http_test_client.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using test::curlGet;
using test::HttpAnswer;
using test::RawHttpClient;

// Counted in shortWait and read on the test thread, hence atomic. The counters are not reset
// between tests, so a test notes the value first and waits for it to grow.
std::atomic<int> sizeWaits{0};
std::atomic<int> dataWaits{0};

// The server's retry steps last 5 ms per second here; its 60-second connection
// timeout and 10-second head deadline last 2 seconds, still far above any pause
// of a loaded test machine.
constexpr int64_t kConnectionTimeoutMicros = 2000000;
int64_t shortWait(int seconds) {
  // The handlers pass only a number of seconds, so the kind of wait is recognised by comparing it
  // with their constants.
  if (seconds == LocalHttpHandlers::kSizeWaitSeconds) sizeWaits++;
  if (seconds == LocalHttpHandlers::kDataWaitSeconds) dataWaits++;
  // Scaled like the retry steps, 60 seconds would shrink to 300 ms and 10 seconds to 50 ms, short
  // enough for a slow machine to hit by accident.
  if (seconds == LocalHttpHandlers::kTimeoutSeconds || seconds == LocalHttpGuard::kHeadTimeoutSeconds)
    return kConnectionTimeoutMicros;
  // 5000 microseconds stand for each second; the product is taken in 64 bits.
  return int64_t{seconds} * 5000;
}

EngineManager* engine() {
  // The function-local static runs this setup once per process. The free port and the short waits
  // are set before the manager is first fetched here.
  static EngineManager* manager = [] {
    EngineConfig::getInstance()->localServerPort = test::freeLoopbackPort();
    LocalHttpHandlers::setWaitDelay(shortWait);
    return EngineManager::getInstance();
  }();
  return manager;
}

int serverPort() { return engine()->getLocalServer()->getHttpPort(); }

// Runs fn on the engine loop and waits for it.
void onLoop(const std::function<void()>& fn) {
  // Carries the function and its promise through the single pointer that post takes. It lies on
  // this stack frame, so the caller has to wait until the loop has run it.
  struct Call {
    std::function<void()> fn;
    std::promise<void> done;
  } call{fn, {}};
  auto finished = call.done.get_future();
  engine()->getLocalServer()->post(
      [](void* argument) {
        auto* c = static_cast<Call*>(argument);
        c->fn();
        c->done.set_value();
      },
      &call);
  finished.wait();
}

size_t openPlayRequests() {
  size_t count = 0;
  // The handlers' state belongs to the loop, so the count is read there and copied out.
  onLoop([&] { count = engine()->getLocalServer()->getHttpHandlers()->openPlayRequests(); });
  return count;
}

// Each test has its own directory, pace control and connection factory, while the engine and its
// server are shared by all tests. TearDown therefore has to leave the engine without tasks or
// requests of this fixture.
class PlayHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(engine(), nullptr);
    ASSERT_GT(serverPort(), 0);
    factory = std::make_unique<test::PacedSourceFactory>(&control);
    // The factory is installed for all tasks as a plain pointer to an object of this fixture, so
    // it must be in place before a download starts and taken out again in TearDown.
    DownloadTask::setConnectionFactory(factory.get());
  }

  void TearDown() override {
    for (int id : tasks) (void)engine()->removeTask(id);
    // The removal may finish later. Source connections keep a pointer to control, so the fixture
    // waits until the tasks are gone and every data connection is closed.
    EXPECT_TRUE(test::waitFor([&] {
      bool gone = true;
      onLoop([&] {
        for (int id : tasks) gone = gone && !engine()->findTask(id);
      });
      return gone && control.dataConnections == 0;
    }));
    // A player's request may end a little after its connection does, so this waits instead of
    // checking once.
    EXPECT_TRUE(test::waitFor([] { return openPlayRequests() == 0; }));
    // Uninstalls the factory before the fixture destroys it.
    DownloadTask::setConnectionFactory(nullptr);
  }

  // Writes a fixture of size bytes and starts a download of it; returns the task id.
  int startDownload(uint64_t size) {
    // Path and size are set before the task starts, because a source connection opens the path
    // when it is built and the probe reports the size.
    control.path = test::writeRandomFile(dir.file("source.bin"), size, 7);
    control.size = size;
    source = test::readFile(control.path);
    // The address only gives the task a source to name; the bytes come from the factory's
    // connections, which read the fixture file.
    int id = engine()->addUrlTask("http://127.0.0.1:9/movie.mp4", dir.path(), "movie.mp4", "");
    // Noted before the start, so TearDown removes the task even if the test stops early.
    tasks.push_back(id);
    engine()->startTask(id);
    return id;
  }

  TaskStatus status(int id) {
    TaskStatus result;
    (void)engine()->getTaskStatus(id, &result);
    return result;
  }

  bool waitComplete(int id) {
    return test::waitFor([&] { return status(id).state == TASK_STATE_COMPLETE; });
  }

  // index defaults to -1, and file names the download's target, not the fixture it is copied from.
  std::string playPath(int id, int index = -1) {
    return "/play?id=" + std::to_string(id) + "&index=" + std::to_string(index) + "&file=" + dir.file("movie.mp4");
  }
  std::string playUrl(int id, int index = -1) {
    return "http://127.0.0.1:" + std::to_string(serverPort()) + playPath(id, index);
  }
  // Leaves out the Range line for an empty range and ends with the blank line that completes the
  // head.
  std::string rawRequest(int id, const std::string& range) {
    std::string request = "GET " + playPath(id) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(serverPort()) + "\r\n";
    if (!range.empty()) request += "Range: " + range + "\r\n";
    return request + "\r\n";
  }

  // Gives 0 when the task or its bitfield does not exist, so a test should compare with an offset
  // other than 0.
  uint64_t preferredOffset(int id) {
    uint64_t offset = 0;
    onLoop([&] {
      auto* task = dynamic_cast<DownloadTask*>(engine()->findTask(id));
      if (task && task->getDownloadBitfield()) offset = task->getDownloadBitfield()->getPreferredOffset();
    });
    return offset;
  }

  test::TempDir dir;
  test::PacedSourceControl control;
  std::unique_ptr<test::PacedSourceFactory> factory;
  std::vector<int> tasks;
  std::string source;
};

struct RangeCase {
  std::string range;   // "" for no Range header; "T" stands for the total length
  int status;
  int64_t start;       // negative: from the end
  int64_t end;         // negative: from the end (-1 is the last byte)
};

std::string withTotal(std::string text, uint64_t total) {
  // Ends because the digits put in contain no T. "bytes=T-" then asks for the first byte past the
  // end, which is the smallest start that gets 416.
  for (size_t at; (at = text.find('T')) != std::string::npos;) text.replace(at, 1, std::to_string(total));
  return text;
}

TEST_F(PlayHandlerTest, RangeFormsGiveStatusHeadersAndBytes) {
  // The odd 777 bytes keep the end off a round boundary: total is 3146505, so the last byte is
  // 3146504.
  const uint64_t total = 3 * 1048576 + 777;
  int id = startDownload(total);
  ASSERT_TRUE(waitComplete(id));
  // A range that touches the file gives 206 and is cut to it, even a suffix longer than the file.
  // One wholly outside gives 416. A reversed range, several ranges or another unit are ignored and
  // the whole file comes with 200.
  const RangeCase cases[] = {
      {"", 200, 0, -1},
      {"bytes=0-", 206, 0, -1},
      {"bytes=1000-", 206, 1000, -1},
      {"bytes=100-199", 206, 100, 199},
      {"bytes=3000000-99999999999999", 206, 3000000, -1},
      {"bytes=-500", 206, -500, -1},
      {"bytes=-99999999", 206, 0, -1},
      {"bytes=0-0", 206, 0, 0},
      {"bytes=-1", 206, -1, -1},
      {"bytes=T-", 416, 0, 0},
      {"bytes=99999999-100000000", 416, 0, 0},
      {"bytes=-0", 416, 0, 0},
      {"bytes=200-100", 200, 0, -1},
      {"bytes=0-1,5-6", 200, 0, -1},
      {"items=0-1", 200, 0, -1},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.range);
    std::vector<std::string> headers;
    if (!c.range.empty()) headers.push_back("Range: " + withTotal(c.range, total));
    HttpAnswer answer = curlGet(playUrl(id), headers);
    ASSERT_EQ(answer.status, c.status);
    // A 416 names only the total length and has no body, so start and end of the case are not
    // used.
    if (c.status == 416) {
      EXPECT_EQ(answer.header("content-range"), "bytes */" + std::to_string(total));
      EXPECT_TRUE(answer.body.empty());
      continue;
    }
    // A negative value is added in unsigned arithmetic, which wraps to the right offset: -500
    // gives 3146505 - 500 = 3146005.
    uint64_t start = c.start < 0 ? total + c.start : c.start;
    uint64_t end = c.end < 0 ? total + c.end : c.end;
    if (c.status == 206) {
      EXPECT_EQ(answer.header("content-range"),
                "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(total));
    } else {
      EXPECT_FALSE(answer.has("content-range"));
    }
    // Both ends are included, so "bytes=100-199" has 199 - 100 + 1 = 100 bytes.
    EXPECT_EQ(answer.header("content-length"), std::to_string(end - start + 1));
    EXPECT_EQ(answer.header("accept-ranges"), "bytes");
    EXPECT_EQ(answer.header("content-type"), "video/mp4");
    ASSERT_EQ(answer.body.size(), end - start + 1);
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
    EXPECT_TRUE(answer.body == source.substr(start, end - start + 1));
  }
  // HEAD: the same head, no body.
  RawHttpClient player(serverPort());
  std::string request = rawRequest(id, "bytes=10-19");
  // substr(3) drops "GET" and leaves the rest of the request as it was.
  ASSERT_TRUE(player.send("HEAD" + request.substr(3)));
  ASSERT_TRUE(player.readAnswer(0, 10s));
  // The answer counts as read once its head is there, so this gives a wrongly sent body time to
  // arrive.
  player.readFor(100ms);
  HttpAnswer head = player.answer();
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.header("content-length"), "10");
  EXPECT_TRUE(head.body.empty());
}

TEST_F(PlayHandlerTest, RequestAheadOfTheDataWaitsAndSteersThePicker) {
  const uint64_t total = 24 * 1048576;
  const uint64_t position = 16 * 1048576;
  // The probe still reports the size while paused; only the data connections deliver nothing. The
  // server can thus answer with a head but has no body to send.
  control.paused = true;
  int id = startDownload(total);
  ASSERT_TRUE(test::waitFor([&] { return status(id).totalLength == total; }));

  RawHttpClient player(serverPort());
  ASSERT_TRUE(player.connected());
  // The last position is included, so position + 65535 asks for exactly 65536 bytes.
  ASSERT_TRUE(player.send(rawRequest(id, "bytes=" + std::to_string(position) + "-" + std::to_string(position + 65535))));
  ASSERT_TRUE(player.readAnswer(0, 10s));
  EXPECT_EQ(player.answer().status, 206);
  // Taken after the head has arrived. Three more data waits show that the stream retries and does
  // not give up or send early.
  int waitsBefore = dataWaits.load();
  ASSERT_TRUE(test::waitFor([&] { return dataWaits.load() >= waitsBefore + 3; }));
  ASSERT_TRUE(player.readFor(50ms));
  EXPECT_TRUE(player.answer().body.empty()) << "bytes sent before they were downloaded";
  // The waiting request has moved the picker's preferred offset to the byte the player needs.
  EXPECT_EQ(preferredOffset(id), position);
  EXPECT_TRUE(control.delivered().empty());

  // Longer than the connection timeout: a waiting stream is not cut.
  std::this_thread::sleep_for(std::chrono::microseconds(kConnectionTimeoutMicros) + 500ms);
  // The pause before this line lasted 2.5 seconds against a timeout of 2, and the same connection
  // must still deliver its body.
  control.paused = false;
  ASSERT_TRUE(player.readAnswer(65536, 30s));
  HttpAnswer answer = player.answer();
  ASSERT_EQ(answer.body.size(), 65536u);
  EXPECT_TRUE(answer.body == source.substr(position, 65536));
  std::vector<int> delivered = control.delivered();
  ASSERT_FALSE(delivered.empty());
  // The piece that holds the requested position comes first, although the pieces before it are
  // missing as well.
  EXPECT_EQ(delivered.front(), static_cast<int>(position / DownloadTask::kPieceLength));
}

TEST_F(PlayHandlerTest, WaitsForTheSizeInSizeSteps) {
  const uint64_t total = 100000;
  // Set before the start, because the probe would otherwise report the size at once.
  control.probeHeld = true;
  int id = startDownload(total);
  // The task must be known to the engine before the player asks, since an unknown id is answered
  // with 503 and not with a wait.
  ASSERT_TRUE(test::waitFor([&] {
    bool found = false;
    onLoop([&] { found = engine()->findTask(id) != nullptr; });
    return found;
  }));
  RawHttpClient player(serverPort());
  ASSERT_TRUE(player.send(rawRequest(id, "bytes=10-")));
  // Three further size waits show that the request is held in the size steps, with no head sent
  // yet.
  int waitsBefore = sizeWaits.load();
  ASSERT_TRUE(test::waitFor([&] { return sizeWaits.load() >= waitsBefore + 3; }));
  ASSERT_TRUE(player.readFor(20ms));
  EXPECT_FALSE(player.headComplete()) << "answered before the size was known";
  control.probeHeld = false;
  // "bytes=10-" of 100000 bytes leaves 99990 for the body.
  ASSERT_TRUE(player.readAnswer(total - 10, 30s));
  HttpAnswer answer = player.answer();
  EXPECT_EQ(answer.status, 206);
  EXPECT_EQ(answer.header("content-range"), "bytes 10-99999/100000");
  EXPECT_TRUE(answer.body == source.substr(10));
}

TEST_F(PlayHandlerTest, ClientLeavingWhileWaitingFreesItsRequest) {
  // No data will come, so the stream stays in its data wait and can end only because the player
  // leaves.
  control.paused = true;
  int id = startDownload(24 * 1048576);
  ASSERT_TRUE(test::waitFor([&] { return status(id).totalLength > 0; }));
  RawHttpClient player(serverPort());
  ASSERT_TRUE(player.send(rawRequest(id, "bytes=8388608-")));
  ASSERT_TRUE(player.readAnswer(0, 10s));
  // The head is out but the request is still open, which gives the wait below something to see
  // disappear.
  EXPECT_EQ(openPlayRequests(), 1u);
  player.abort();
  EXPECT_TRUE(test::waitFor([] { return openPlayRequests() == 0; }));
}

TEST_F(PlayHandlerTest, ClientLeavingMidStreamFreesItsRequest) {
  const uint64_t total = 24 * 1048576;
  int id = startDownload(total);
  ASSERT_TRUE(waitComplete(id));
  // Several players, each leaving after part of the body: the rest of a large
  // file segment is still queued on the connection when it goes.
  for (int round = 0; round < 4; ++round) {
    RawHttpClient player(serverPort());
    // Odd rounds ask for a range and end with abort; even rounds ask for the whole file and end
    // with closeNow, so both ways of leaving are tried twice.
    ASSERT_TRUE(player.send(rawRequest(id, round % 2 ? "bytes=1000-" : "")));
    ASSERT_TRUE(player.readAnswer(262144, 10s));
    // More than 262144 bytes may have come in by now, so only that much of the body is compared.
    EXPECT_TRUE(player.answer().body.substr(0, 262144) == source.substr(round % 2 ? 1000 : 0, 262144));
    if (round % 2)
      player.abort();
    else
      player.closeNow();
  }
  EXPECT_TRUE(test::waitFor([] { return openPlayRequests() == 0; }));
}

TEST_F(PlayHandlerTest, ClientLeavingDuringARunningDownloadFreesItsRequest) {
  const uint64_t total = 24 * 1048576;
  // The slower pace is meant to keep the download going while the player reads its first byte and
  // leaves.
  control.piecesPerTick = 4;
  control.tickMicros = 2000;
  int id = startDownload(total);
  ASSERT_TRUE(test::waitFor([&] { return status(id).totalLength > 0; }));
  RawHttpClient player(serverPort());
  ASSERT_TRUE(player.send(rawRequest(id, "")));
  ASSERT_TRUE(player.readAnswer(1, 30s));
  player.abort();
  EXPECT_TRUE(test::waitFor([] { return openPlayRequests() == 0; }));
}

TEST_F(PlayHandlerTest, OneConnectionCarriesSeveralRequests) {
  const uint64_t total = 200000;
  int id = startDownload(total);
  ASSERT_TRUE(waitComplete(id));
  RawHttpClient player(serverPort());
  // The last start, 199990, ends at 199999, the final byte of the file.
  for (uint64_t start : {0u, 5000u, 199990u}) {
    SCOPED_TRACE(start);
    // Empties the buffer so that the next answer is read from its own head and not from the one
    // before.
    player.received.clear();
    ASSERT_TRUE(player.send(rawRequest(id, "bytes=" + std::to_string(start) + "-" + std::to_string(start + 9))));
    ASSERT_TRUE(player.readAnswer(10, 10s));
    HttpAnswer answer = player.answer();
    EXPECT_EQ(answer.status, 206);
    EXPECT_TRUE(answer.body == source.substr(start, 10));
  }
  player.closeNow();
  EXPECT_TRUE(test::waitFor([] { return openPlayRequests() == 0; }));
}

TEST_F(PlayHandlerTest, RemovedTaskIsStillServedFromItsFile) {
  const uint64_t total = 1048576 + 5;
  int id = startDownload(total);
  ASSERT_TRUE(waitComplete(id));
  // This first stream makes the server record the file under the task's id and index, which lets
  // it serve the file after the task has gone.
  HttpAnswer first = curlGet(playUrl(id), {"Range: bytes=0-99"});
  ASSERT_EQ(first.status, 206);
  std::string recorded;
  // The map belongs to the loop, so the path is copied out there.
  onLoop([&] {
    auto& served = engine()->getLocalServer()->getHttpHandlers()->getServedFiles();
    auto it = served.find({id, -1});
    if (it != served.end()) recorded = it->second;
  });
  EXPECT_EQ(recorded, dir.file("movie.mp4"));

  (void)engine()->removeTask(id);
  // Until the task is really gone the request below could still be served through it and would
  // prove nothing about the record.
  ASSERT_TRUE(test::waitFor([&] {
    bool gone = false;
    onLoop([&] { gone = engine()->findTask(id) == nullptr; });
    return gone;
  }));
  HttpAnswer whole = curlGet(playUrl(id));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("content-length"), std::to_string(total));
  EXPECT_TRUE(whole.body == source);
  HttpAnswer tail = curlGet(playUrl(id), {"Range: bytes=-10"});
  EXPECT_EQ(tail.status, 206);
  EXPECT_TRUE(tail.body == source.substr(total - 10));
  // Another index of the same id, or another id, was never streamed.
  EXPECT_EQ(curlGet(playUrl(id, 0)).status, 503);
  // The record is looked up by id and index together, and the file parameter in the address does
  // not open anything by itself.
  EXPECT_EQ(curlGet(playUrl(id + 100000)).status, 503);
}

TEST_F(PlayHandlerTest, BadRequestsGetTheirAnswers) {
  int id = startDownload(4096);
  ASSERT_TRUE(waitComplete(id));
  std::string base = "http://127.0.0.1:" + std::to_string(serverPort());
  // Numbers must be valid to their last character, so a real id followed by "abc" is an error and
  // not that id. For "/down_info" even the id of this running URL task is answered with "error
  // taskid."
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/play", 400, "uri parse error."},
      {"/play?index=-1&file=x", 400, "id is null."},
      {"/play?id=999999&index=-1&file=" + dir.file("movie.mp4"), 503, ""},
      {"/play?id=abc", 400, "id error."},
      {"/play?id=" + std::to_string(id) + "abc&index=-1", 400, "id error."},
      {"/play?id=" + std::to_string(id) + "&index=-1x", 400, "index error."},
      {"/down_info?id=" + std::to_string(id) + "x", 400, "error taskid."},
      {"/down_info", 400, "uri parse error."},
      {"/down_info?x=1", 400, "id is null."},
      {"/down_info?id=" + std::to_string(id), 400, "error taskid."},
      {"/down_info?id=999999", 400, "error taskid."},
      {"/other?id=1", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpAnswer answer = curlGet(base + c.path);
    EXPECT_EQ(answer.status, c.status);
    // The body of a 404 is left unchecked; the other answers must match exactly, including the
    // empty body of the 503.
    if (c.status != 404) {
      EXPECT_EQ(answer.body, c.body);
    }
  }
  // Methods other than GET and HEAD are not served; a request with a body is
  // refused at its head, before the method is looked at.
  EXPECT_EQ(curlGet(playUrl(id), {}, "-X POST").status, 501);
  EXPECT_EQ(curlGet(playUrl(id), {}, "-X POST -d x").status, 413);
}

TEST_F(PlayHandlerTest, OnlyOriginTargetsWithOneLocalHostAndOneFraming) {
  int id = startDownload(4096);
  ASSERT_TRUE(waitComplete(id));
  std::string local = "127.0.0.1:" + std::to_string(serverPort());
  std::string query = "/play?id=" + std::to_string(id) + "&index=-1";
  // request leaves out the final blank line, which the loop adds. body is compared only for
  // refused requests, since a 200 must bring the whole file.
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"origin form, one local host", "GET " + query + " HTTP/1.1\r\nHost: " + local + "\r\n", 200, ""},
      {"a foreign host after the local one", "GET " + query + " HTTP/1.1\r\nHost: " + local + "\r\nHost: evil.example\r\n",
       400, "host not allowed."},
      {"the local host twice", "GET " + query + " HTTP/1.1\r\nHost: " + local + "\r\nhost: " + local + "\r\n", 400,
       "host not allowed."},
      {"no host", "GET " + query + " HTTP/1.1\r\n", 400, "host not allowed."},
      {"absolute form naming another host", "GET http://evil.example" + query + " HTTP/1.1\r\nHost: " + local + "\r\n",
       400, "target not allowed."},
      {"absolute form naming this server", "GET http://" + local + query + " HTTP/1.1\r\nHost: " + local + "\r\n", 400,
       "target not allowed."},
      // A field on several lines is one list: framing read two ways is refused
      // (what follows such a head is no request), and two Range lines are two
      // ranges, which are not served as such.
      {"equal Content-Length lines", "GET " + query + " HTTP/1.1\r\nHost: " + local +
                                         "\r\nContent-Length: 0\r\nContent-Length: 0\r\n", 200, ""},
      {"Content-Length lines that differ", "GET " + query + " HTTP/1.1\r\nHost: " + local +
                                               "\r\nContent-Length: 0\r\nContent-Length: 5\r\n", 400,
       "framing not allowed."},
      {"identity as the transfer coding", "GET " + query + " HTTP/1.1\r\nHost: " + local +
                                              "\r\nTransfer-Encoding: identity\r\n",
       400, "framing not allowed."},
      {"Range on two lines", "GET " + query + " HTTP/1.1\r\nHost: " + local +
                                 "\r\nRange: bytes=0-9\r\nRange: bytes=20-29\r\n", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpClient client(serverPort());
    // "Connection: close" makes the server end the connection after its answer, so reading can
    // stop there instead of lasting the full 10 seconds.
    ASSERT_TRUE(client.send(c.request + "Connection: close\r\n\r\n"));
    (void)client.readFor(10s);
    HttpAnswer answer = client.answer();
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200) {
      // Two Range lines also end here: all 4096 bytes with 200 and no part of them singled out.
      EXPECT_EQ(answer.body, source);
    } else {
      EXPECT_EQ(answer.body, c.body);
    }
  }
}

TEST_F(PlayHandlerTest, ForeignHostIsRefused) {
  int id = startDownload(4096);
  ASSERT_TRUE(waitComplete(id));
  std::string port = std::to_string(serverPort());
  // Takes a neighbouring port that is still valid; 65535 + 1 would be out of range, so 1025 is
  // used there.
  std::string otherPort = std::to_string(serverPort() == 65535 ? 1025 : serverPort() + 1);
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LocalHost:" + port, 200},
      {"[::1]:" + port, 200},
      {"evil.example:" + port, 403},
      {"evil.example", 403},
      {"127.0.0.1", 403},
      {"127.0.0.1:" + otherPort, 403},
      {"127.0.0.1.evil.example:" + port, 403},
      {"localhost:" + port + "0", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    HttpAnswer answer = curlGet(playUrl(id), {"Host: " + c.host});
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(answer.body, "host not allowed.");
    }
    HttpAnswer info = curlGet("http://127.0.0.1:" + port + "/down_info?id=" + std::to_string(id), {"Host: " + c.host});
    // "/down_info" answers 400 for this task anyway, so 400 here means that the host was accepted
    // and the request reached its handler.
    EXPECT_EQ(info.status, c.status == 200 ? 400 : 403);
  }
}

}  // namespace
}  // namespace nimbrel
