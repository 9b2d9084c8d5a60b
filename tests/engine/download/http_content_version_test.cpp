// A file replaced on the server while it downloads, or between two runs of a
// download: the result is the new version, never a mix of the two. nginx sends
// an ETag (its modification time and size) and honours "If-Range".
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "engine/common/engine_config.h"
#include "engine/common/engine_log.h"
#include "engine/common/state_tables.h"
#include "engine/download/content_validator.h"
#include "engine/download/download_task.h"
#include "engine/download/engine_manager.h"
#include "tests/engine/download/fixture_source.h"
#include "tests/engine/download/task_log.h"
#include "tests/engine/download/stand_in_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

constexpr uint64_t kSize = 4 * 1048576 + 77;

using test::TaskLog;

size_t linesAbout(int id, const std::string& part) { return TaskLog::linesAbout(id, part); }

TEST(ContentValidator, StrongTagsElseTheModificationTime) {
  struct Case {
    const char* etag;
    const char* lastModified;
    std::string expected;
  };
  const std::string date = "Mon, 14 Dec 2026 10:00:00 GMT";
  const std::vector<Case> cases = {
      {"\"5f-1a\"", date.c_str(), "\"5f-1a\""},
      {" \"5f-1a\"\t", nullptr, "\"5f-1a\""},
      {"W/\"5f-1a\"", date.c_str(), date},  // weak tags cannot go into If-Range
      {"5f-1a", date.c_str(), date},        // not a quoted tag
      {nullptr, date.c_str(), date},
      {nullptr, nullptr, ""},
      {"\"a\rb\"", nullptr, ""},
      {nullptr, "x\ny", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(content_validator(c.etag, c.lastModified), c.expected) << c.expected;
  std::string huge = "\"" + std::string(300, 'x') + "\"";
  EXPECT_EQ(content_validator(huge.c_str(), nullptr), "");
}

class HttpContentVersionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static test::TempDir data;
    EngineConfig::getInstance()->setDataDir(data.path());
    TaskLog::collect();
  }
  void SetUp() override {
    test::writeRandomFile(files.file("v.bin"), kSize, 61);
  }

  // Slow until the file "fast" exists.
  test::NginxServer::Options serverOptions() {
    test::NginxServer::Options options;
    options.root = files.path();
    options.extraLocations = "    location /slow/ { alias " + files.path() + "/; limit_rate 1m; if (-f " +
                             files.path() + "/fast) { set $limit_rate 0; } }\n";
    return options;
  }
  uint64_t received(int id) {
    uint64_t bytes = 0;
    test::onLoop([&] {
      if (auto* found = dynamic_cast<DownloadTask*>(manager->findTask(id))) bytes = found->getDownloaded();
    });
    return bytes;
  }
  // Puts a new version of v.bin of the same size in place, one that nginx dates
  // a minute later (so its ETag differs), and lifts the rate limit.
  std::string replaceOnTheServer() {
    std::string next = test::writeRandomFile(files.file("v.next"), kSize, 62);
    struct stat info {};
    EXPECT_EQ(stat(files.file("v.bin").c_str(), &info), 0);
    timespec times[2] = {{info.st_mtim.tv_sec + 60, 0}, {info.st_mtim.tv_sec + 60, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, next.c_str(), times, 0), 0);
    EXPECT_EQ(rename(next.c_str(), files.file("v.bin").c_str()), 0);
    test::writeRandomFile(files.file("fast"), 1, 1);
    return files.file("v.bin");
  }

  test::TempDir files, downloads;
  EngineManager* manager = EngineManager::getInstance();
};

TEST_F(HttpContentVersionTest, ANewVersionMidDownloadStartsItOver) {
  // A stand-in that serves version "a" until half of its first long range is
  // sent, then cuts that answer and serves "b"; a range asked "If-Range" of
  // another version gets the whole new file, as servers do.
  std::string first = test::readFile(files.file("v.bin"));
  std::string second = test::readFile(test::writeRandomFile(files.file("v2.bin"), kSize, 62));
  std::atomic<bool> switched{false};
  test::StandInServer server([&](int, const std::string& head, int fd) {
    int64_t from = 0, to = 0;
    bool ranged = test::StandInServer::requestedRange(head, &from, &to);
    to = std::min<int64_t>(ranged ? to : static_cast<int64_t>(kSize) - 1, static_cast<int64_t>(kSize) - 1);
    bool cut = !switched && ranged && to - from >= 1048576 && !switched.exchange(true);
    bool old = cut || !switched;
    const std::string& content = old ? first : second;
    const char* tag = old ? "\"a\"" : "\"b\"";
    size_t at = head.find("If-Range: ");
    bool stale = at != std::string::npos && head.compare(at + 10, 3, tag) != 0;
    std::string answer;
    if (!ranged || stale) {
      answer = "HTTP/1.1 200 OK\r\nETag: " + std::string(tag) + "\r\nContent-Length: " + std::to_string(kSize) +
               "\r\n\r\n" + content;
    } else {
      answer = "HTTP/1.1 206 Partial Content\r\nETag: " + std::string(tag) + "\r\nContent-Range: bytes " +
               std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(kSize) +
               "\r\nContent-Length: " + std::to_string(to - from + 1) + "\r\n\r\n" +
               content.substr(static_cast<size_t>(from), static_cast<size_t>(to - from + 1));
    }
    if (cut) answer.resize(answer.size() / 2);
    return test::StandInServer::sendAll(fd, answer) && !cut;
  });
  ASSERT_GT(server.port(), 0);
  int id = manager->addUrlTask(server.url("/v.bin"), downloads.path(), "v.bin", "");
  manager->startTask(id);
  ASSERT_EQ(test::waitForTaskEnd(id), TASK_STATE_COMPLETE);
  manager->removeTask(id);
  test::onLoop([] {});
  EXPECT_TRUE(switched.load());
  EXPECT_EQ(test::sha1OfFile(downloads.file("v.bin")), test::sha1OfFile(files.file("v2.bin")));
  EXPECT_EQ(linesAbout(id, "downloading it again"), 1u);
  // Ranges named the version they belong to.
  int asked = 0;
  for (const std::string& head : server.heads()) asked += head.find("If-Range: \"a\"\r\n") != std::string::npos;
  EXPECT_GT(asked, 0);
}

TEST_F(HttpContentVersionTest, AWholeFileAnswerWithoutValidatorIsNeverStoredAsARange) {
  // A stand-in that serves version "a" by ranges (with its ETag) to the probe,
  // then answers every request with the whole of another version, 200 and no
  // validator at all: its bytes are read as the whole file from the first byte,
  // never written over the pieces of "a" as the range asked for.
  std::string first = test::readFile(files.file("v.bin"));
  std::string second = test::readFile(test::writeRandomFile(files.file("v2.bin"), kSize, 63));
  std::atomic<int> wholeAnswers{0};
  test::StandInServer server([&](int number, const std::string& head, int fd) {
    int64_t from = 0, to = 0;
    if (!test::StandInServer::requestedRange(head, &from, &to)) return false;
    to = std::min<int64_t>(to, static_cast<int64_t>(kSize) - 1);
    std::string answer;
    if (number == 1) {
      to = std::min<int64_t>(to, from + 4 * 1048576 - 1);  // at most one group to the probe
      answer = "HTTP/1.1 206 Partial Content\r\nETag: \"a\"\r\nContent-Range: bytes " + std::to_string(from) + "-" +
               std::to_string(to) + "/" + std::to_string(kSize) + "\r\nContent-Length: " +
               std::to_string(to - from + 1) + "\r\n\r\n" +
               first.substr(static_cast<size_t>(from), static_cast<size_t>(to - from + 1));
    } else {
      wholeAnswers++;
      answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n" + second;
    }
    return test::StandInServer::sendAll(fd, answer);
  });
  ASSERT_GT(server.port(), 0);
  int id = manager->addUrlTask(server.url("/v.bin"), downloads.path(), "whole.bin", "");
  manager->startTask(id);
  ASSERT_EQ(test::waitForTaskEnd(id), TASK_STATE_COMPLETE);
  manager->removeTask(id);
  test::onLoop([] {});
  EXPECT_GT(wholeAnswers.load(), 0);
  EXPECT_EQ(test::sha1OfFile(downloads.file("whole.bin")), test::sha1OfFile(files.file("v2.bin")));
}

TEST_F(HttpContentVersionTest, AResumeOfAnotherVersionStartsOver) {
  test::NginxServer nginx(serverOptions());
  ASSERT_TRUE(nginx.started()) << nginx.errorLog();
  int id = manager->addUrlTask(nginx.url("/slow/v.bin"), downloads.path(), "v.bin", "");
  manager->startTask(id);
  ASSERT_TRUE(test::waitFor([&] { return received(id) >= 512 * 1024; }));
  manager->removeTask(id);  // stops it, saving its state
  test::onLoop([] {});
  DownloadTask::waitForSavedStates();
  SavedPieceState saved;
  ASSERT_EQ(db_load_piece_state(&saved, downloads.file("v.bin"), EngineConfig::getInstance()->getDatabasePath()), 1);
  EXPECT_EQ(saved.validator.substr(0, 1), "\"");  // nginx's ETag
  ASSERT_NE(saved.bits.find_first_not_of('\0'), std::string::npos);

  std::string replaced = replaceOnTheServer();
  id = manager->addUrlTask(nginx.url("/slow/v.bin"), downloads.path(), "v.bin", "");
  manager->startTask(id);
  ASSERT_EQ(test::waitForTaskEnd(id), TASK_STATE_COMPLETE);
  manager->removeTask(id);
  test::onLoop([] {});
  EXPECT_EQ(test::sha1OfFile(downloads.file("v.bin")), test::sha1OfFile(replaced));
  EXPECT_EQ(linesAbout(id, "the server's file has changed since"), 1u);
}

}  // namespace
}  // namespace nimbrel
