// One service request (a resource query's POST, a tracker's GET) against a
// stand-in that answers with raw heads: a header field sent on several lines is
// one list, and a reply whose body would be read other than as it is meant (chunk
// framing or coded bytes taken for the reply) is no reply at all.
#include "engine/download/service_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/download/download_local_server.h"
#include "platform/net_policy.h"
#include "tests/engine/download/run_on_loop.h"
#include "tests/engine/download/stand_in_server.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

// What the owner of a request heard.
struct Heard {
  std::mutex mutex;
  bool done = false;
  int status = -1;
  std::string body;
};

class ServiceRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_loopback_only(true);
    loop.start();
    ASSERT_NE(loop.getEventBase(), nullptr);
  }
  void TearDown() override {
    onLoop([&] { request.reset(); });
    loop.post([](void* server) { static_cast<DownloadLocalServer*>(server)->loopBreak(); }, &loop);
    loop.join();
  }

  // Runs fn on the loop thread and waits for it.
  void onLoop(const std::function<void()>& fn) { test::runOnLoop(loop, fn); }

  // Sends one request to endpoint (a GET when get) and waits for what its owner hears.
  void exchange(const std::string& endpoint, bool get, Heard* heard) {
    onLoop([&] {
      request = std::make_unique<ServiceRequest>(&loop, "test request", [heard](int status, const uint8_t* body,
                                                                                  size_t length) {
        std::lock_guard<std::mutex> lock(heard->mutex);
        heard->done = true;
        heard->status = status;
        heard->body.assign(reinterpret_cast<const char*>(body), length);
      });
      int sent = get ? request->sendGet(endpoint, "/announce?x=1", 5000000)
                     : request->send(endpoint, "/resource", {'q'}, 5000000);
      EXPECT_EQ(sent, 0);
    });
    ASSERT_TRUE(test::waitFor([&] {
      std::lock_guard<std::mutex> lock(heard->mutex);
      return heard->done;
    }));
  }

  DownloadLocalServer loop;
  std::unique_ptr<ServiceRequest> request;
};

TEST_F(ServiceRequestTest, RepliesFramedTwoWaysAreNoReplies) {
  const std::string reply = "d8:intervali900e5:peers0:e";  // what the stand-in means to send
  std::string coded = reply;
  for (char& c : coded) c = static_cast<char>(~c);
  // text in two chunks and the last one.
  auto chunked = [](const std::string& text) {
    char sizes[2][16];
    snprintf(sizes[0], sizeof sizes[0], "%zx", size_t{5});
    snprintf(sizes[1], sizeof sizes[1], "%zx", text.size() - 5);
    return std::string(sizes[0]) + "\r\n" + text.substr(0, 5) + "\r\n" + sizes[1] + "\r\n" + text.substr(5) +
           "\r\n0\r\n\r\n";
  };
  const std::string chunks = chunked(reply);
  const std::string codedChunks = chunked(coded);
  const std::string length = std::to_string(reply.size());
  struct Case {
    const char* name;
    std::string lines;  // header lines
    std::string body;
    bool replied;       // the owner hears status 200 and the reply (else status 0)
  };
  const Case cases[] = {
      {"a length", "Content-Length: " + length + "\r\n", reply, true},
      {"equal length lines", "Content-Length: " + length + "\r\nContent-Length: " + length + "\r\n", reply, true},
      {"chunked", "Transfer-Encoding: chunked\r\n", chunks, true},
      {"identity on two lines", "Content-Encoding: identity\r\nContent-Encoding: identity\r\nContent-Length: " +
                                    length + "\r\n", reply, true},
      {"length lines that differ", "Content-Length: " + length + "\r\nContent-Length: 5\r\n", reply, false},
      {"identity, then chunked on a second line", "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n",
       chunks, false},
      {"an empty line, then chunked", "Transfer-Encoding:\r\nTransfer-Encoding: chunked\r\n", chunks, true},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", codedChunks, false},
      {"chunked, then gzip on a second line", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
       codedChunks, false},
      {"identity, then gzip on a second line",
       "Content-Encoding: identity\r\nContent-Encoding: gzip\r\nContent-Length: " + length + "\r\n", coded, false},
  };
  for (const Case& c : cases) {
    for (bool get : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (get ? ", GET" : ", POST"));
      test::StandInServer server([&c](int, const std::string&, int fd) {
        test::StandInServer::sendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n" + c.lines + "\r\n" + c.body);
        return false;
      });
      Heard heard;
      exchange("127.0.0.1:" + std::to_string(server.port()), get, &heard);
      EXPECT_EQ(heard.status, c.replied ? 200 : 0);
      EXPECT_EQ(heard.body, c.replied ? reply : "");
    }
  }
}

}  // namespace
}  // namespace nimbrel
