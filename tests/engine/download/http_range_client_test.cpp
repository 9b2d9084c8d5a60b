// The range client against a stand-in server on loopback: answer framing (length,
// chunked, until close), keep-alive reuse, the retry on a connection the server
// closed while idle, and the answers it refuses.
#include "engine/download/http_range_client.h"

#include <event2/event.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <set>

#include "tests/engine/download/stand_in_server.h"

namespace nimbrel::test {
namespace {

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
      {"HTTP/2 200 OK\r\n", -1, 0, nullptr},
      {"HTTP/1.1 20x OK\r\n", -1, 0, nullptr},
      {"HTTP/1.1 200OK\r\n", -1, 0, nullptr},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n", -1, 0, nullptr},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\n", -1, 0, nullptr},
      {"garbage", -1, 0, nullptr},
  };
  for (const Case& c : cases) {
    HttpAnswerHead head;
    std::string text = c.text;
    ASSERT_EQ(parse_answer_head(text.data(), text.size(), &head), c.result) << c.text;
    if (c.result != 0) continue;
    EXPECT_EQ(head.status, c.status) << c.text;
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
  bool onAnswerHead(const HttpAnswerHead& head) override {
    status = head.status;
    return acceptHead;
  }
  bool onAnswerBody(const uint8_t* data, size_t length) override {
    body.append(reinterpret_cast<const char*>(data), length);
    return !stopBody;
  }
  void onAnswerEnd(bool wasAnswered) override {
    ended = true;
    answered = wasAnswered;
  }
  bool acceptHead = true;
  bool stopBody = false;
  int status = 0;
  std::string body;
  bool ended = false;
  bool answered = false;
};

// The client of one test: an event loop, a listener and the server's address.
struct ClientRun {
  explicit ClientRun(int port) {
    base = event_base_new();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    client = new HttpRangeClient(base, reinterpret_cast<sockaddr*>(&address), sizeof address, 5, &recorder);
  }
  ~ClientRun() {
    delete client;
    event_base_free(base);
  }
  // Sends one request and runs the loop until it ends.
  void request() {
    recorder.status = 0;
    recorder.body.clear();
    recorder.ended = recorder.answered = false;
    ASSERT_EQ(client->send("GET /f HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9\r\n\r\n"), 0);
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
  void add(int fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length);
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

TEST(HttpRangeClient, ChunkedAndLengthBodiesShareOneConnection) {
  Connections connections;
  StandInServer server([&](int number, const std::string&, int fd) {
    connections.add(fd);
    if (number == 1)
      return StandInServer::sendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n5\r\nhello\r\n"
                                        "6;name=value\r\n world\r\n0\r\nTrailer: a\r\n\r\n");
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

TEST(HttpRangeClient, IdleConnectionClosedByTheServerIsReplacedOnce) {
  Connections connections;
  StandInServer server([&](int number, const std::string&, int fd) {
    connections.add(fd);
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

TEST(HttpRangeClient, RefusedAnswersCloseTheConnection) {
  struct Case {
    const char* name;
    std::string answer;
    bool acceptHead;
    bool stopBody;
    bool answered;
    std::string body;
  };
  const Case cases[] = {
      {"overlong head", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", true, false, false, ""},
      {"not http", "SSH-2.0-server\r\n\r\n", true, false, false, ""},
      {"bad length", "HTTP/1.1 206 P\r\nContent-Length: -4\r\n\r\nabcd", true, false, true, ""},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", true, false, true, ""},
      {"head refused", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd", false, false, true, ""},
      {"body stopped", "HTTP/1.1 206 P\r\nContent-Length: 4\r\n\r\nabcd", true, true, true, "abcd"},
      {"cut body", "HTTP/1.1 206 P\r\nContent-Length: 9\r\n\r\nabcd", true, false, true, "abcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInServer server([&](int, const std::string&, int fd) {
      StandInServer::sendAll(fd, c.answer);
      return false;
    });
    ClientRun run(server.port());
    run.recorder.acceptHead = c.acceptHead;
    run.recorder.stopBody = c.stopBody;
    run.request();
    EXPECT_EQ(run.recorder.answered, c.answered);
    EXPECT_EQ(run.recorder.body, c.body);
    EXPECT_FALSE(run.client->isReusable());
  }
}

}  // namespace
}  // namespace nimbrel::test
