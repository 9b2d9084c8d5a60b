// Answers that are not plain range answers of a known size: bodies in a content
// encoding are never stored as the file's bytes (the source is given up and the
// task ends), and answers without a length are read as one stream whose size is
// known when it ends cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "engine/download/engine_manager.h"
#include "engine/download/task_types.h"
#include "tests/engine/download/fixture_source.h"
#include "tests/engine/download/http_test_helpers.h"
#include "tests/engine/download/stand_in_server.h"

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

}  // namespace
}  // namespace nimbrel::test
