// The range client against a stand-in server on loopback: answer framing (length,
// chunked, until close), keep-alive reuse, the retry on a connection the server
// closed while idle, and the answers it refuses.
#include "engine/download/http_range_client.h"

#include <event2/event.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "engine/common/engine_config.h"
#include "engine/download/http_tls.h"
#include "tests/engine/download/stand_in_server.h"
#include "tests/support/nginx_server.h"

namespace nimbrel::test {
namespace {

// Each text is a head without the blank line that would end it, so the parser gets exactly the
// lines to judge. The accepted rows allow bare line feeds, space around a value and a missing
// reason phrase; the refused ones return -1 for the version, the status code, the space after it,
// a missing colon or a space in a name.
TEST(HttpRangeClient, ParsesAnswerHeads) {
  struct Case {
    const char* text;
    int result;
    int status;
    const char* contentRange;  // expected value, null when absent
  };
  const Case cases[] = {
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-5/10\r\n", 0, 206, "bytes 0-5/10"},
      {"HTTP/1.0 200 OK\ncontent-range:   bytes 1-2/3  \n", 0, 200, "bytes 1-2/3"},
      {"HTTP/1.1 206\r\nContent-Range: bytes\r\n 0-5/10\r\n", 0, 206, "bytes 0-5/10"},
      {"HTTP/1.1 404 Not Found\r\n", 0, 404, nullptr},
      // A field on several lines is one list, in the order of its lines; a folded
      // line continues the line before it.
      {"HTTP/1.1 206\r\nContent-Range: a\r\nX: y\r\ncontent-range: b\r\n", 0, 206, "a, b"},
      {"HTTP/1.1 206\r\nContent-Range: a\r\nX: y\r\nContent-Range: b\r\n c\r\nX: z\r\n", 0, 206, "a, b c"},
      {"HTTP/1.1 206\r\nContent-Range:\r\nContent-Range: b\r\n", 0, 206, ", b"},
      {"HTTP/2 200 OK\r\n", -1, 0, nullptr},
      {"HTTP/1.1 20x OK\r\n", -1, 0, nullptr},
      {"HTTP/1.1 200OK\r\n", -1, 0, nullptr},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n", -1, 0, nullptr},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\n", -1, 0, nullptr},
      {"garbage", -1, 0, nullptr},
  };
  for (const Case& c : cases) {
    // A fresh head for each row, so that no field of the row before can be found in this one.
    HttpAnswerHead head;
    std::string text = c.text;
    ASSERT_EQ(parse_answer_head(text.data(), text.size(), &head), c.result) << c.text;
    // A refused text has no fields to compare; the 0 and null in its row only fill the columns.
    if (c.result != 0) continue;
    EXPECT_EQ(head.status, c.status) << c.text;
    // Asked for in capitals while the texts spell the name in other ways: the lookup must ignore
    // case.
    const char* range = head.find("CONTENT-RANGE");
    if (c.contentRange) {
      ASSERT_NE(range, nullptr) << c.text;
      EXPECT_STREQ(range, c.contentRange) << c.text;
    } else {
      EXPECT_EQ(range, nullptr) << c.text;
    }
  }
}

// Records what the client reports; can stop a body after its first part.
class Recorder : public HttpRangeClientListener {
 public:
  // The return value steers the client: false refuses the answer, which then ends as kStopped with
  // no body delivered.
  bool onAnswerHead(const HttpAnswerHead& head) override {
    status = head.status;
    return acceptHead;
  }
  // The bytes are stored before the answer is stopped, so the part that triggers the stop still
  // counts: "body stopped" expects "abcd", not an empty body.
  bool onAnswerBody(const uint8_t* data, size_t length) override {
    body.append(reinterpret_cast<const char*>(data), length);
    return !stopBody;
  }
  void onAnswerEnd(const HttpAnswerEnd& end) override {
    ended = true;
    answered = end.answered;
    failure = end.failure;
  }
  // Settings of the test, not results: request() leaves these two as they are, so they are set
  // once before it.
  bool acceptHead = true;
  bool stopBody = false;
  int status = 0;
  std::string body;
  bool ended = false;
  // Separates a failure before a whole head was read (false) from one found afterwards (true, even
  // when the body is refused unread).
  bool answered = false;
  HttpFailure failure = HttpFailure::kNone;
};

// The client of one test: an event loop, a listener and the server's address.
struct ClientRun {
  // Both time-outs get the same value, so a test cannot tell from the failure alone which of them
  // fired. The address is loopback in all cases; tlsHost is the name the certificate is checked
  // against and has no part in where the connection goes.
  explicit ClientRun(int port, int timeoutMs = 5000, SSL_CTX* tls = nullptr, const std::string& tlsHost = "") {
    base = event_base_new();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    HttpClientSettings settings;
    settings.idleTimeoutMs = timeoutMs;
    settings.headTimeoutMs = timeoutMs;
    settings.tlsContext = tls;
    settings.tlsHost = tlsHost;
    settings.tlsPort = port;
    client = new HttpRangeClient(base, reinterpret_cast<sockaddr*>(&address), sizeof address, settings, &recorder);
  }
  ~ClientRun() {
    // The client was built on the loop, so it goes first. The recorder is a member and outlives
    // this body, so a callback during the deletion would still find its listener.
    delete client;
    event_base_free(base);
  }
  // Sends one request and runs the loop until it ends.
  void request() {
    // Clears what the last request left, so that a second request on the same client cannot pass
    // on old results.
    recorder.status = 0;
    recorder.body.clear();
    recorder.ended = recorder.answered = false;
    recorder.failure = HttpFailure::kNone;
    // The handlers used with this client ignore the range and send fixed answers. An ASSERT here
    // leaves only request(); the calling test goes on and its own checks run on the cleared
    // results.
    ASSERT_EQ(client->send("GET /f HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9\r\n\r\n"), 0);
    // EVLOOP_ONCE sleeps until an event is ready, so this deadline is looked at between events and
    // does not itself wake the loop.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!recorder.ended && std::chrono::steady_clock::now() < deadline) event_base_loop(base, EVLOOP_ONCE);
    ASSERT_TRUE(recorder.ended);
  }
  event_base* base;
  Recorder recorder;
  HttpRangeClient* client;
};

// Peer ports of the connections the server saw.
struct Connections {
  // A further request on a kept connection comes from the same client port, which the set folds
  // into one entry; a new connection adds a port.
  void add(int fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length);
    // add() runs in the server's handlers while count() is called from the test's thread.
    std::lock_guard<std::mutex> lock(mutex);
    ports.insert(ntohs(peer.sin_port));
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return ports.size();
  }
  std::mutex mutex;
  std::set<int> ports;
};

// The first answer must be read to its very last byte, trailer included; anything left over would
// be taken for the start of the second one. A handler's return value decides about the connection:
// true keeps it, false closes it.
TEST(HttpRangeClient, ChunkedAndLengthBodiesShareOneConnection) {
  Connections connections;
  StandInServer server([&](int number, const std::string&, int fd) {
    connections.add(fd);
    // Chunks of 5 and 6 bytes make the 11 of "hello world". The capital in "Chunked", the
    // extension after the second size and the trailer field are all to be accepted without
    // reaching the body.
    if (number == 1)
      return StandInServer::sendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n"
                                        "6;name=value\r\n world\r\n0\r\nTrailer: a\r\n\r\n");
    // The interim 100 head comes before the real one; the status that remains in the recorder has
    // to be 206.
    return StandInServer::sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 206 Partial Content\r\n"
                                      "Content-Length: 10\r\n\r\n0123456789");
  });
  ClientRun run(server.port());
  run.request();
  EXPECT_TRUE(run.recorder.answered);
  EXPECT_EQ(run.recorder.body, "hello world");
  EXPECT_TRUE(run.client->isReusable());
  run.request();
  EXPECT_EQ(run.recorder.status, 206);
  EXPECT_EQ(run.recorder.body, "0123456789");
  EXPECT_TRUE(run.client->isReusable());
  EXPECT_EQ(connections.count(), 1u);
}

TEST(HttpRangeClient, BodyWithoutLengthEndsWithTheConnection) {
  // With neither a length nor chunks, the close is the only mark of the body's end: returning
  // false is what completes this answer, and it is also why the connection cannot be used again.
  StandInServer server([](int, const std::string&, int fd) {
    StandInServer::sendAll(fd, "HTTP/1.0 200 OK\r\n\r\nuntil the end");
    return false;
  });
  ClientRun run(server.port());
  run.request();
  EXPECT_TRUE(run.recorder.answered);
  EXPECT_EQ(run.recorder.body, "until the end");
  EXPECT_FALSE(run.client->isReusable());
}

// The first answer has a length and no "Connection: close", so the client has reason to keep the
// connection and learns of the close only when it wants to use it. The request then has to go out
// on a new one without the listener seeing a failure.
TEST(HttpRangeClient, IdleConnectionClosedByTheServerIsReplacedOnce) {
  Connections connections;
  StandInServer server([&](int number, const std::string&, int fd) {
    connections.add(fd);
    // The request's number is the third body byte, and it counts across connections: "ab2" on the
    // second connection shows that the repeated request reached a handler once, where a further
    // repeat would give "ab3".
    StandInServer::sendAll(fd, "HTTP/1.1 206 Partial Content\r\nContent-Length: 3\r\n\r\nab" +
                                   std::string(1, static_cast<char>('0' + number)));
    return false;  // closed after every answer, without saying so
  });
  ClientRun run(server.port());
  run.request();
  EXPECT_EQ(run.recorder.body, "ab1");
  run.request();
  EXPECT_TRUE(run.recorder.answered);
  EXPECT_EQ(run.recorder.body, "ab2");
  EXPECT_EQ(connections.count(), 2u);
}

// In each row, answered tells whether the head was read whole, body what was delivered before the
// failure, and failure the reason reported. Whatever the reason, the connection must not be used
// again, since the place where a next answer would start is unknown or was not reached.
TEST(HttpRangeClient, RefusedAnswersCloseTheConnection) {
  struct Case {
    const char* name;
    std::string answer;
    bool acceptHead;
    bool stopBody;
    bool answered;
    std::string body;
    HttpFailure failure;
  };
  const Case cases[] = {
      {"overlong head", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", true, false, false, "",
       HttpFailure::kMalformed},
      {"101 header lines", "HTTP/1.1 200 OK\r\n" + [] {
         // X-0 to X-100 are 101 fields, and the Content-Length after them makes 102, against the
         // 100 that AHundredHeaderLinesAreAccepted lets through.
         std::string lines;
         for (int i = 0; i < 101; ++i) lines += "X-" + std::to_string(i) + ": a\r\n";
         return lines;
       }() + "Content-Length: 0\r\n\r\n", true, false, false, "", HttpFailure::kMalformed},
      {"not http", "SSH-2.0-server\r\n\r\n", true, false, false, "", HttpFailure::kMalformed},
      {"bad length", "HTTP/1.1 206 P\r\nContent-Length: -4\r\n\r\nabcd", true, false, true, "",
       HttpFailure::kMalformed},
      {"lengths that differ", "HTTP/1.1 206 P\r\nContent-Length: 4\r\nContent-Length: 2\r\n\r\nabcd", true, false,
       true, "", HttpFailure::kMalformed},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", true, false, true, "",
       HttpFailure::kMalformed},
      {"a coding before chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
       true, false, true, "", HttpFailure::kTransferCoding},
      {"chunked under a second line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked"
       "\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", true, false, true, "", HttpFailure::kTransferCoding},
      {"head refused", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd", false, false, true, "",
       HttpFailure::kStopped},
      {"body stopped", "HTTP/1.1 206 P\r\nContent-Length: 4\r\n\r\nabcd", true, true, true, "abcd",
       HttpFailure::kStopped},
      {"cut body", "HTTP/1.1 206 P\r\nContent-Length: 9\r\n\r\nabcd", true, false, true, "abcd",
       HttpFailure::kCutShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result of sendAll is ignored because the client may hang up in the middle of the answer.
    // The close that follows is what cuts the "cut body" row: 4 of the 9 announced bytes have
    // come.
    StandInServer server([&](int, const std::string&, int fd) {
      StandInServer::sendAll(fd, c.answer);
      return false;
    });
    ClientRun run(server.port());
    // Set before the request, as the callbacks return these values while it runs.
    run.recorder.acceptHead = c.acceptHead;
    run.recorder.stopBody = c.stopBody;
    run.request();
    EXPECT_EQ(run.recorder.answered, c.answered);
    EXPECT_EQ(run.recorder.body, c.body);
    EXPECT_EQ(run.recorder.failure, c.failure) << http_failure_name(run.recorder.failure);
    EXPECT_FALSE(run.client->isReusable());
  }
}

TEST(HttpRangeClient, AHundredHeaderLinesAreAccepted) {
  std::string lines;
  // 99 fields here and the Content-Length make exactly 100, the accepted side of the limit on
  // header lines.
  for (int i = 0; i < 99; ++i) lines += "X-" + std::to_string(i) + ": a\r\n";
  StandInServer server([&](int, const std::string&, int fd) {
    return StandInServer::sendAll(fd, "HTTP/1.1 206 P\r\n" + lines + "Content-Length: 2\r\n\r\nok");
  });
  ClientRun run(server.port());
  run.request();
  EXPECT_EQ(run.recorder.failure, HttpFailure::kNone);
  EXPECT_EQ(run.recorder.body, "ok");
  EXPECT_TRUE(run.client->isReusable());
}

// Servers that never finish: each request ends on its time-out (300 ms here),
// whatever arrived before stays delivered, and the connection is not kept.
TEST(HttpRangeClient, AnswersThatNeverEndTimeOut) {
  struct Case {
    const char* name;
    std::function<void(int fd)> answer;
    bool answered;
    std::string body;
  };
  // Announces 8 body bytes. It is declared ahead of the rows because their lambdas hold it by
  // reference.
  const std::string head = "HTTP/1.1 206 P\r\nContent-Length: 8\r\n\r\n";
  const Case cases[] = {
      {"silence after half the body", [&](int fd) {
         StandInServer::sendAll(fd, head + "abcd");
         // The socket stays open until the client leaves; closing it here would end the answer as
         // kCutShort instead of kTimeout.
         StandInServer::waitForHangUp(fd);
       }, true, "abcd"},
      {"a head dripped a byte every 50 ms", [&](int fd) {
         // The head is 37 bytes, so at 50 ms each it would take about 1.85 s. No gap comes near
         // 300 ms, so a limit on silence alone would not fire: the head needs a limit on its whole
         // duration, which ends this after some six bytes.
         for (char c : head + "abcdefgh")
           if (!StandInServer::sendAll(fd, std::string(1, c))) return;
           else std::this_thread::sleep_for(std::chrono::milliseconds(50));
       }, false, ""},
      {"no answer at all", [](int fd) { StandInServer::waitForHangUp(fd); }, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInServer server([&](int, const std::string&, int fd) {
      c.answer(fd);
      return false;
    });
    ClientRun run(server.port(), 300);
    auto began = std::chrono::steady_clock::now();
    run.request();
    EXPECT_EQ(run.recorder.failure, HttpFailure::kTimeout);
    EXPECT_EQ(run.recorder.answered, c.answered);
    EXPECT_EQ(run.recorder.body, c.body);
    EXPECT_FALSE(run.client->isReusable());
    // Ten times the time-out, to allow for a slow machine, yet below the 5 s default and the 20 s
    // of request(), so a time-out setting that is not applied shows up here.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
  }
}

TEST(HttpRangeClient, BytesPastTheLengthAreNotKept) {
  // The answer is read to its length; what follows is neither delivered nor kept,
  // and the next request goes out on a new connection.
  Connections connections;
  // Request 1 gets the endless surplus; any later number gets a plain two-byte answer.
  StandInServer server([&](int number, const std::string&, int fd) {
    connections.add(fd);
    if (number > 1) return StandInServer::sendAll(fd, "HTTP/1.1 206 P\r\nContent-Length: 2\r\n\r\nok");
    if (!StandInServer::sendAll(fd, "HTTP/1.1 206 P\r\nContent-Length: 4\r\n\r\nabcd")) return false;
    // Ends only when a send fails, that is when the client has closed the connection. A client
    // that went on reading the surplus would keep this loop running.
    while (StandInServer::sendAll(fd, std::string(65536, 'z'))) {
    }
    return false;
  });
  ClientRun run(server.port());
  run.request();
  // The surplus does not turn a complete answer into a failure; it only costs the connection.
  EXPECT_EQ(run.recorder.failure, HttpFailure::kNone);
  EXPECT_EQ(run.recorder.body, "abcd");
  run.request();
  EXPECT_EQ(run.recorder.failure, HttpFailure::kNone) << http_failure_name(run.recorder.failure);
  EXPECT_EQ(run.recorder.body, "ok");
  EXPECT_EQ(connections.count(), 2u);
}

// Records every answer in order, and sends a request behind the first one from
// inside its head callback when asked (as a source connection does).
class QueueRecorder : public HttpRangeClientListener {
 public:
  // Opens a new body slot for each answer, which onAnswerBody then fills through back(). This
  // relies on the client reporting a head before any of its body.
  bool onAnswerHead(const HttpAnswerHead& head) override {
    statuses.push_back(head.status);
    bodies.emplace_back();
    if (nextOnHead && client) {
      // Cleared before sending, so that the head of the second answer does not queue a third
      // request.
      nextOnHead = false;
      // The slot of the current answer is already counted: at the first head bodies.size() is 1,
      // so this sends request 2.
      nextSent = client->sendNext(request(bodies.size() + 1)) == 0;
    }
    return true;
  }
  bool onAnswerBody(const uint8_t* data, size_t length) override {
    bodies.back().append(reinterpret_cast<const char*>(data), length);
    return true;
  }
  void onAnswerEnd(const HttpAnswerEnd& end) override {
    ends.push_back(end.failure);
    // Gives up the waiting request from inside the callback that ends the one before it, before
    // the client can turn to its answer.
    if (dropOnEnd && client) client->dropNext();
  }
  // The number goes into the path, and numberedAnswers puts it into the body, so a body shows
  // which request it belongs to.
  static std::string request(size_t number) {
    return "GET /" + std::to_string(number) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  HttpRangeClient* client = nullptr;
  bool nextOnHead = false;
  bool nextSent = false;
  bool dropOnEnd = false;
  std::vector<int> statuses;
  std::vector<std::string> bodies;
  std::vector<HttpFailure> ends;
};

// The client of one queue test, on the event loop of the test's thread.
struct QueueRun {
  explicit QueueRun(int port) {
    base = event_base_new();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    HttpClientSettings settings;
    // Well under the 20 seconds of runUntil, so a server that stays silent shows up as a failure
    // in ends rather than as a wait that runs out.
    settings.idleTimeoutMs = settings.headTimeoutMs = 5000;
    client = new HttpRangeClient(base, reinterpret_cast<sockaddr*>(&address), sizeof address, settings, &recorder);
    // The two refer to each other: the client needs its listener when it is built, so the recorder
    // learns of the client only afterwards and checks for null until then.
    recorder.client = client;
  }
  ~QueueRun() {
    delete client;
    event_base_free(base);
  }
  // Runs the loop until count answers ended (or 20 seconds passed).
  void runUntil(size_t count) {
    // count is the total since the start, not the number still to come, and failed answers count
    // too; a test therefore calls this with 1 and then 2, and checks bodies or ends afterwards.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (recorder.ends.size() < count && std::chrono::steady_clock::now() < deadline)
      event_base_loop(base, EVLOOP_ONCE);
  }
  event_base* base;
  QueueRecorder recorder;
  HttpRangeClient* client;
};

// Answers "GET /n" with body "answer n"; the heads of all requests are kept.
StandInServer::Handler numberedAnswers(std::function<bool(int number)> closeAfter = nullptr) {
  return [closeAfter](int, const std::string& head, int fd) {
    // Skips the five characters of "GET /" and reads up to the next space: in "GET /12 HTTP/1.1"
    // the space is at 7, which gives the two characters "12".
    std::string name = head.substr(5, head.find(' ', 5) - 5);
    std::string body = "answer " + name;
    // Decided by the number in the path, not by the server's own count of requests, so a request
    // that is sent again keeps its behaviour.
    bool close = closeAfter && closeAfter(atoi(name.c_str()));
    return StandInServer::sendAll(fd, "HTTP/1.1 206 P\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                                          (close ? "Connection: close\r\n" : "") + "\r\n" + body) &&
           !close;
  };
}

TEST(HttpRangeClient, ARequestSentBehindAnotherIsAnsweredOnTheSameConnection) {
  Connections connections;
  auto answers = numberedAnswers();
  StandInServer server([&](int number, const std::string& head, int fd) {
    connections.add(fd);
    return answers(number, head, fd);
  });
  QueueRun run(server.port());
  // Nothing is answered until the loop runs, so request 1 is still unanswered when the next two
  // lines queue behind it.
  ASSERT_EQ(run.client->send(QueueRecorder::request(1)), 0);
  ASSERT_EQ(run.client->sendNext(QueueRecorder::request(2)), 0);
  EXPECT_EQ(run.client->sendNext(QueueRecorder::request(3)), -1);  // one waits at most
  run.runUntil(2);
  ASSERT_EQ(run.recorder.ends.size(), 2u);
  // The order of the bodies is the order of the requests, and the refused third one has left no
  // trace.
  EXPECT_EQ(run.recorder.bodies, (std::vector<std::string>{"answer 1", "answer 2"}));
  EXPECT_EQ(run.recorder.ends[1], HttpFailure::kNone);
  EXPECT_TRUE(run.client->isReusable());
  EXPECT_EQ(connections.count(), 1u);
  // Both requests were on the wire before the first answer ended.
  EXPECT_EQ(server.heads().size(), 2u);
}

TEST(HttpRangeClient, ARequestBehindAnAnswerThatClosesIsSentAgainOnceOnANewConnection) {
  // The first answer closes its connection: the request behind it was read by the
  // server and never answered; it goes out again on a new connection and is
  // answered once. Sent from inside the first head, as a source connection does.
  Connections connections;
  // Only request 1 closes its connection; request 2, sent again, finds one that is kept.
  auto answers = numberedAnswers([](int number) { return number == 1; });
  StandInServer server([&](int number, const std::string& head, int fd) {
    connections.add(fd);
    return answers(number, head, fd);
  });
  QueueRun run(server.port());
  run.recorder.nextOnHead = true;
  ASSERT_EQ(run.client->send(QueueRecorder::request(1)), 0);
  run.runUntil(2);
  EXPECT_TRUE(run.recorder.nextSent);
  // Exactly two ends: losing the first connection is not reported as a failure of request 2, and
  // its second sending does not yield a second answer.
  ASSERT_EQ(run.recorder.ends.size(), 2u);
  EXPECT_EQ(run.recorder.bodies, (std::vector<std::string>{"answer 1", "answer 2"}));
  EXPECT_EQ(run.recorder.ends[1], HttpFailure::kNone);
  EXPECT_EQ(connections.count(), 2u);
}

TEST(HttpRangeClient, ADroppedRequestIsNeitherAnsweredNorSentAgain) {
  // The request behind the first one is given up when the first answer ends: no
  // callback reports it and, since the server may answer it, its connection is not
  // used again.
  auto answers = numberedAnswers();
  StandInServer server(answers);
  QueueRun run(server.port());
  // The drop happens inside the end of answer 1, so when runUntil(1) returns, request 2 is already
  // given up.
  run.recorder.dropOnEnd = true;
  ASSERT_EQ(run.client->send(QueueRecorder::request(1)), 0);
  ASSERT_EQ(run.client->sendNext(QueueRecorder::request(2)), 0);
  run.runUntil(1);
  // A later request of its own gets its own answer, not the dropped one's.
  run.recorder.dropOnEnd = false;
  ASSERT_EQ(run.client->send(QueueRecorder::request(3)), 0);
  run.runUntil(2);
  // Had the old connection been used again, "answer 2" could have arrived first and been taken for
  // the answer to request 3.
  EXPECT_EQ(run.recorder.bodies, (std::vector<std::string>{"answer 1", "answer 3"}));
  EXPECT_EQ(run.recorder.ends.size(), 2u);
}

TEST(HttpRangeClient, AConnectionOpenedAheadCarriesTheFirstRequest) {
  Connections connections;
  auto answers = numberedAnswers();
  StandInServer server([&](int number, const std::string& head, int fd) {
    connections.add(fd);
    return answers(number, head, fd);
  });
  QueueRun run(server.port());
  // The first call starts the connection; the second is refused while that one exists.
  ASSERT_EQ(run.client->preconnect(), 0);
  EXPECT_EQ(run.client->preconnect(), -1);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The connection is set up by events, so the loop has to run before it can count as reusable
  // without having carried a request.
  while (run.client->isWarming() && std::chrono::steady_clock::now() < deadline)
    event_base_loop(run.base, EVLOOP_ONCE);
  EXPECT_TRUE(run.client->isReusable());
  // The system completes a loopback connection before the server's thread has accepted and counted
  // it, so the client may be ready first. This wait shares the deadline of the one above.
  while (server.connectionCount() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(server.connectionCount(), 1);
  EXPECT_TRUE(server.heads().empty());
  ASSERT_EQ(run.client->send(QueueRecorder::request(1)), 0);
  run.runUntil(1);
  EXPECT_EQ(run.recorder.bodies, (std::vector<std::string>{"answer 1"}));
  EXPECT_EQ(server.connectionCount(), 1);
  // The connection opened ahead is included in the count, so 1 means that the request opened none
  // of its own.
  EXPECT_EQ(run.client->connectionsOpened(), 1);
}

}  // namespace
}  // namespace nimbrel::test

namespace nimbrel::test {
namespace {

class HttpRangeClientTls : public ::testing::Test {
 protected:
  // The extra CA file is a setting of the whole process. It is set before any test asks for the
  // shared TLS context, and a test that changes it has to put it back for the others.
  static void SetUpTestSuite() {
    keys = new TempDir();
    certificates = new TestCertificates(keys->path());
    EngineConfig::getInstance()->extraCaFile = certificates->caFile;
  }
  static void TearDownTestSuite() {
    // Cleared before the folder goes, so that later suites in the process are not pointed at a
    // file that is no longer there.
    EngineConfig::getInstance()->extraCaFile.clear();
    delete certificates;
    delete keys;
  }
  static TempDir* keys;
  static TestCertificates* certificates;
};
TempDir* HttpRangeClientTls::keys = nullptr;
TestCertificates* HttpRangeClientTls::certificates = nullptr;

StandInServer::Handler answerOk() {
  return [](int, const std::string&, int fd) {
    return StandInServer::sendAll(fd, "HTTP/1.1 206 P\r\nContent-Length: 2\r\n\r\nok");
  };
}

TEST_F(HttpRangeClientTls, TheTrustStoreIsReadOnceAndAgainWhenTheExtraCaChanges) {
  ASSERT_TRUE(certificates->ok);
  SSL_CTX* first = http_tls_shared_context();
  ASSERT_NE(first, nullptr);
  // The counter runs for the whole process and other tests may have raised it, so only differences
  // from this value are checked.
  const int builds = http_tls_context_builds();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(http_tls_shared_context(), first);
  EXPECT_EQ(http_tls_context_builds(), builds);
  // Another extra CA file: the store is read again, and what it trusts follows.
  std::string copy = keys->file("ca-copy.pem");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the context reads it. Its contents are those of the first CA file: a changed path is enough to
  // have the store read again.
  std::ofstream(copy) << readFile(certificates->caFile);
  EngineConfig::getInstance()->extraCaFile = copy;
  EXPECT_NE(http_tls_shared_context(), nullptr);
  EXPECT_EQ(http_tls_context_builds(), builds + 1);
  // Without the extra CA nothing vouches for the test server's certificate, so the connection
  // below, which is otherwise in order, has to fail as untrusted.
  EngineConfig::getInstance()->extraCaFile.clear();
  StandInServer::Tls tls{certificates->certificateFile, certificates->keyFile};
  StandInServer server(answerOk(), &tls);
  ClientRun run(server.port(), 5000, http_tls_shared_context(), "127.0.0.1");
  run.request();
  EXPECT_EQ(run.recorder.failure, HttpFailure::kUntrusted) << http_failure_name(run.recorder.failure);
  // Other tests of the suite need this CA. The checks after the change are EXPECTs, which do not
  // leave the test, so this line is reached even when one of them fails.
  EngineConfig::getInstance()->extraCaFile = certificates->caFile;
}

TEST_F(HttpRangeClientTls, KeepsTheConnectionAndResumesTheSessionOnANewOne) {
  ASSERT_TRUE(certificates->ok);
  // A session left by an earlier test could let the first handshake resume and upset the counts
  // below.
  http_tls_forget_sessions();
  StandInServer::Tls tls{certificates->certificateFile, certificates->keyFile};
  StandInServer server(answerOk(), &tls);
  const int resumedBefore = http_tls_resumed_handshakes();
  ClientRun first(server.port(), 5000, http_tls_shared_context(), "127.0.0.1");
  first.request();
  EXPECT_EQ(first.recorder.body, "ok");
  first.request();  // the same connection
  EXPECT_EQ(first.recorder.body, "ok");
  EXPECT_EQ(first.client->connectionsOpened(), 1);
  // The first connection made a full handshake, and the second request on it needed none.
  EXPECT_EQ(http_tls_resumed_handshakes(), resumedBefore);
  // Another client with the same context, host and port, while the first still holds its
  // connection: the session has to come from a store that the clients share.
  ClientRun second(server.port(), 5000, http_tls_shared_context(), "127.0.0.1");
  second.request();
  EXPECT_EQ(second.recorder.body, "ok");
  EXPECT_EQ(http_tls_resumed_handshakes(), resumedBefore + 1);
  // Three requests over two connections: two on the first, one on the second.
  EXPECT_EQ(server.connectionCount(), 2);
}

TEST_F(HttpRangeClientTls, ASessionStaysResumableWhenItsConnectionsAreDropped) {
  // The engine drops connections without a TLS goodbye (a connection opened ahead
  // and not needed, an answer cut short, the end of a download): the session the
  // next connections resume must survive that.
  ASSERT_TRUE(certificates->ok);
  http_tls_forget_sessions();
  StandInServer::Tls tls{certificates->certificateFile, certificates->keyFile};
  StandInServer server(answerOk(), &tls);
  {
    // Both clients live only in this block, so their connections are dropped at its end, before
    // the third client starts.
    ClientRun first(server.port(), 5000, http_tls_shared_context(), "127.0.0.1");
    first.request();
    EXPECT_EQ(first.recorder.body, "ok");
    ClientRun second(server.port(), 5000, http_tls_shared_context(), "127.0.0.1");
    second.request();
    EXPECT_EQ(second.recorder.body, "ok");
  }
  // Taken after the block, since the second client may itself have resumed a session; only the
  // third client's handshake is to be counted.
  const int resumedBefore = http_tls_resumed_handshakes();
  ClientRun third(server.port(), 5000, http_tls_shared_context(), "127.0.0.1");
  third.request();
  EXPECT_EQ(third.recorder.body, "ok");
  EXPECT_EQ(http_tls_resumed_handshakes(), resumedBefore + 1) << "a full handshake after connections were dropped";
}

TEST_F(HttpRangeClientTls, ACertificateThatDoesNotVerifyIsUntrusted) {
  ASSERT_TRUE(certificates->ok);
  // The first two rows change the certificate the server shows and keep the name; the third shows
  // the good certificate and changes the name it is checked against.
  struct Case {
    const char* name;
    std::string certificate, key, host;
  } cases[] = {
      {"another host's certificate", certificates->wrongHostCertificateFile, certificates->wrongHostKeyFile,
       "127.0.0.1"},
      {"a certificate no CA vouches for", certificates->untrustedCertificateFile, certificates->untrustedKeyFile,
       "127.0.0.1"},
      {"a name the certificate does not carry", certificates->certificateFile, certificates->keyFile,
       "downloads.example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInServer::Tls tls{c.certificate, c.key};
    StandInServer server(answerOk(), &tls);
    // The host is used for the TLS check only. The connection still goes to loopback, so the name
    // in the third row does not have to resolve.
    ClientRun run(server.port(), 5000, http_tls_shared_context(), c.host);
    run.request();
    // The failure belongs to the handshake, so no answer may be reported, although the server
    // would have sent a valid one.
    EXPECT_FALSE(run.recorder.answered);
    EXPECT_EQ(run.recorder.failure, HttpFailure::kUntrusted) << http_failure_name(run.recorder.failure);
  }
}

}  // namespace
}  // namespace nimbrel::test
