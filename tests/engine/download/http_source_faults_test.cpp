// Downloads against servers in trouble, through the engine manager as the download
// service runs them: outages and slow servers are waited out, a server that stays
// down or answers for good that the file is gone ends the task in state 3, a size
// the disk cannot hold fails that task alone, and an empty file completes. The
// connection timers run through their seam where a rule takes minutes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <set>

#include "engine/common/engine_config.h"
#include "engine/download/base_peer_connection.h"
#include "engine/download/download_resource.h"
#include "engine/download/download_task.h"
#include "engine/download/http_peer_connection.h"
#include "platform/clock.h"
#include "tests/engine/download/faulty_file_server.h"
#include "tests/engine/download/fixture_source.h"
#include "tests/engine/download/http_test_helpers.h"
#include "tests/support/nginx_server.h"

namespace nimbrel::test {
namespace {

constexpr int64_t kMiB = 1048576;

// Connection timers where a second lasts microsecondsPerSecond (1000000: real time).
void scaleConnectionTimers(int64_t microsecondsPerSecond) {
  onLoop([microsecondsPerSecond] {
    if (microsecondsPerSecond == 1000000) {
      BasePeerConnection::setTimersFactory(nullptr);
      return;
    }
    BasePeerConnection::setTimersFactory([microsecondsPerSecond](BasePeerConnection* owner) {
      return makeEventConnectionTimers(EngineManager::getInstance()->getLocalServer()->getEventBase(), owner,
                                       microsecondsPerSecond);
    });
  });
}

// The engine clock, moved forward by the test.
std::atomic<int64_t> clockOffsetUs{0};
int64_t offsetClock() { return system_wall_clock_us() + clockOffsetUs.load(); }

class HttpSourceFaults : public ::testing::Test {
 protected:
  void TearDown() override {
    scaleConnectionTimers(1000000);
    set_clock_source(nullptr);
    clockOffsetUs = 0;
  }

  // Starts a URL task; the caller waits and removes it.
  int start(const std::string& url, const std::string& name) {
    int id = manager->addUrlTask(url, folder.path(), name, "");
    manager->startTask(id);
    return id;
  }
  TaskStatus status(int id) {
    TaskStatus s;
    EXPECT_EQ(manager->getTaskStatus(id, &s), 0);
    return s;
  }

  TempDir files, folder;
  EngineManager* manager = EngineManager::getInstance();
};

TEST_F(HttpSourceFaults, AShortOutageIsWaitedOut) {
  // The probe is answered, then every request gets 503 for 1.2 s: the connections
  // wait (1 s, then 2 s) instead of giving the source up.
  std::string content = readFile(writeRandomFile(files.file("f.bin"), 6 * kMiB + 77, 1));
  auto log = std::make_shared<FaultLog>();
  FaultPlan plan;
  plan.fault = Fault::kUnavailableFor;
  plan.duration = std::chrono::milliseconds(1200);
  StandInServer server(faultyFileServer(content, plan, log));
  TaskStatus result = downloadUrl(server.url("/f.bin"), folder.path(), "f.bin", std::chrono::seconds(60));
  ASSERT_EQ(result.state, TASK_STATE_COMPLETE);
  EXPECT_EQ(readFile(folder.file("f.bin")), content);
  EXPECT_GT(log->faultyAnswers.load(), 0);
}

TEST_F(HttpSourceFaults, ASlowServerFinishes) {
  // 512 KiB/s per connection: the run of the first connection outlasts its request
  // time-out (a hundredth of a second per second here) while whole pieces keep
  // arriving, and the connections without work meanwhile do not set the source aside.
  writeRandomFile(files.file("slow.bin"), 3 * kMiB + 5, 2);
  NginxServer::Options options;
  options.root = files.path();
  options.extraLocations = "    location /slow/ { alias " + files.path() + "/; limit_rate 512k; }\n";
  NginxServer nginx(options);
  ASSERT_TRUE(nginx.started()) << nginx.errorLog();
  scaleConnectionTimers(10000);
  TaskStatus result = downloadUrl(nginx.url("/slow/slow.bin"), folder.path(), "slow.bin", std::chrono::seconds(60));
  ASSERT_EQ(result.state, TASK_STATE_COMPLETE);
  EXPECT_EQ(sha1OfFile(folder.file("slow.bin")), sha1OfFile(files.file("slow.bin")));
}

TEST_F(HttpSourceFaults, AServerDownForMinutesEndsTheTaskAfterTheGiveUpTime) {
  std::string content = readFile(writeRandomFile(files.file("f.bin"), 6 * kMiB, 3));
  auto log = std::make_shared<FaultLog>();
  FaultPlan plan;
  plan.fault = Fault::kUnavailable;
  StandInServer server(faultyFileServer(content, plan, log));
  scaleConnectionTimers(10000);
  set_clock_source(offsetClock);
  int id = start(server.url("/f.bin"), "down.bin");
  // The source keeps being asked, with growing waits, and the task keeps running
  // with what the probe's answer brought.
  ASSERT_TRUE(waitFor([&] { return log->faultyAnswers.load() >= 12; }, std::chrono::seconds(30)));
  ASSERT_TRUE(waitFor([&] { return status(id).completedLength > 0; }));
  EXPECT_EQ(status(id).state, TASK_STATE_RUNNING);
  // Past the give-up time without a byte: the next failure gives the source up.
  clockOffsetUs += (EngineConfig::getInstance()->httpGiveUpSeconds + 1) * 1000000;
  EXPECT_EQ(waitForTaskEnd(id, std::chrono::seconds(30)), TASK_STATE_STOPPED);
  manager->removeTask(id);
}

// A clock running fast (a minute of the engine clock in 1.2 s) for rules of minutes.
constexpr int64_t kFastClockRate = 50;
std::atomic<int64_t> fastClockStartUs{0};
int64_t fastClock() {
  int64_t real = system_wall_clock_us();
  return fastClockStartUs.load() + (real - fastClockStartUs.load()) * kFastClockRate;
}

TEST_F(HttpSourceFaults, ABusyServerIsNotHammered) {
  // nginx takes two connections of this client at a time and answers the others
  // 503. The task settles at what the server takes: after the first minute (of a
  // clock and timers running 50 times fast) at most a few refused requests a
  // minute, and the download completes.
  writeRandomFile(files.file("busy.bin"), 16 * kMiB + 3, 5);
  NginxServer::Options options;
  options.root = files.path();
  options.extraHttp = "  limit_conn_zone $binary_remote_addr zone=perclient:1m;\n";
  options.extraLocations =
      "    location /busy/ { alias " + files.path() + "/; limit_conn perclient 2; limit_rate 1m; }\n";
  NginxServer nginx(options);
  ASSERT_TRUE(nginx.started()) << nginx.errorLog();
  fastClockStartUs = system_wall_clock_us();
  set_clock_source(fastClock);
  scaleConnectionTimers(1000000 / kFastClockRate);
  int64_t startedAt = wall_clock_us();
  int id = start(nginx.url("/busy/busy.bin"), "busy.bin");
  ASSERT_TRUE(waitFor([&] { return wall_clock_us() - startedAt > 60 * 1000000LL; }));
  int refusedInTheFirstMinute = nginx.statusCount(503);
  EXPECT_EQ(waitForTaskEnd(id, std::chrono::seconds(60)), TASK_STATE_COMPLETE);
  double laterMinutes = static_cast<double>(wall_clock_us() - startedAt) / 60e6 - 1;
  int refusedLater = nginx.statusCount(503) - refusedInTheFirstMinute;
  manager->removeTask(id);
  EXPECT_EQ(sha1OfFile(folder.file("busy.bin")), sha1OfFile(files.file("busy.bin")));
  EXPECT_GT(refusedInTheFirstMinute, 0);
  EXPECT_LE(refusedLater, 3 * (static_cast<int>(laterMinutes) + 1)) << laterMinutes << " minutes";
}

TEST_F(HttpSourceFaults, ABusyServerGetsItsConnectionsBackOnceItServes) {
  // After the probe, a burst of 503s: the refused connections leave the source with
  // its one connection and a wait of a minute (of the engine clock) before one more
  // is tried. The server then serves again: once one more connection is served, the
  // next may follow at once, so the count grows back without a minute each. The
  // answers come 16 KiB every 20 ms until the test has seen four at once.
  std::string content = readFile(writeRandomFile(files.file("f.bin"), 40 * kMiB + 5, 7));
  struct Server {
    std::atomic<bool> busy{true};
    std::atomic<bool> released{false};
    std::atomic<int> refused{0};
    std::atomic<int> serving{0};
    std::atomic<int> mostServing{0};
  };
  auto shared = std::make_shared<Server>();
  StandInServer server([content, shared](int number, const std::string& head, int fd) {
    int64_t first = 0, last = 0;
    if (!StandInServer::requestedRange(head, &first, &last)) return false;
    if (number > 1 && shared->busy) {
      shared->refused++;
      return StandInServer::sendAll(fd, fault_detail::statusAnswer(503));
    }
    std::string answer = partialAnswer(content, first, last);
    int now = ++shared->serving;
    for (int most = shared->mostServing.load(); now > most && !shared->mostServing.compare_exchange_weak(most, now);) {
    }
    size_t at = 0;
    bool ok = true;
    for (size_t step = answer.find("\r\n\r\n") + 4 + 16384; ok && at < answer.size() && !shared->released;
         step = 16384) {
      size_t take = std::min(step, answer.size() - at);
      ok = StandInServer::sendAll(fd, answer.substr(at, take));
      at += take;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ok && at < answer.size()) ok = StandInServer::sendAll(fd, answer.substr(at));
    shared->serving--;
    return ok;
  });
  set_clock_source(offsetClock);
  int id = start(server.url("/f.bin"), "f.bin");
  // Every refusal doubles the wait for the next try: after six it is a minute.
  ASSERT_TRUE(waitFor([&] { return shared->refused.load() >= 6; }, std::chrono::seconds(30)));
  shared->busy = false;
  // The minute passes (again, should a late refusal have started it anew) until one
  // more connection is served; from then on the clock runs as it does.
  bool served = false;
  for (int tries = 0; tries < 5 && !served; ++tries) {
    clockOffsetUs += 61 * 1000000LL;
    served = waitFor([&] { return shared->serving.load() >= 2; }, std::chrono::seconds(5));
  }
  ASSERT_TRUE(served);
  // Before, each one more waited a minute: four at once took two minutes or more.
  EXPECT_TRUE(waitFor([&] { return shared->mostServing.load() >= 4; }, std::chrono::seconds(45)))
      << shared->mostServing.load() << " connections served at once";
  shared->released = true;
  EXPECT_EQ(waitForTaskEnd(id, std::chrono::seconds(60)), TASK_STATE_COMPLETE);
  manager->removeTask(id);
  EXPECT_EQ(readFile(folder.file("f.bin")), content);
}

TEST_F(HttpSourceFaults, AServerThatCutsEveryAnswerShortEndsTheTask) {
  // Every answer, the probe's too, is a 206 without a length that the server's
  // close ends halfway through the bytes asked for. The whole pieces before each
  // cut are kept, so the runs shrink until each is one piece of which an answer
  // brings half: bytes that make no whole piece are no progress, and the source is
  // given up after the give-up time (of a clock and timers running 50 times fast)
  // like a silent one. The task ends, never asking again every second for ever.
  std::string content = readFile(writeRandomFile(files.file("f.bin"), 2 * kMiB, 12));
  auto log = std::make_shared<FaultLog>();
  FaultPlan plan;
  plan.fault = Fault::kCutInHalf;
  StandInServer server(faultyFileServer(content, plan, log));
  fastClockStartUs = system_wall_clock_us();
  set_clock_source(fastClock);
  scaleConnectionTimers(1000000 / kFastClockRate);
  int id = start(server.url("/f.bin"), "cut.bin");
  ASSERT_EQ(waitForTaskEnd(id, std::chrono::seconds(60)), TASK_STATE_STOPPED)
      << log->faultyAnswers.load() << " answers, " << status(id).completedLength << " bytes";
  TaskStatus ended = status(id);
  EXPECT_EQ(manager->getErrorCode(id, -1), TASK_FAILURE_NO_SOURCE);
  EXPECT_EQ(ended.totalLength, content.size());
  EXPECT_GT(ended.completedLength, content.size() / 2);
  EXPECT_LT(ended.completedLength, content.size());
  manager->removeTask(id);
}

TEST_F(HttpSourceFaults, AnswersWithoutTheirPiecesAreWaitedOutNotRepeated) {
  // Range answers with the right head and no body: each connection waits before it
  // asks again, so the server sees a few requests a second, not a storm.
  std::string content = readFile(writeRandomFile(files.file("f.bin"), 6 * kMiB, 8));
  auto log = std::make_shared<FaultLog>();
  FaultPlan plan;
  plan.fault = Fault::kEmptyBody;
  StandInServer server(faultyFileServer(content, plan, log));
  int id = start(server.url("/f.bin"), "empty-answers.bin");
  // Two rounds of failures have doubled the source's wait to 4 s; by then each of
  // its (at most 12) connections has asked twice or so, where asking again at once
  // would have made thousands of requests.
  int backoff = 0;
  ASSERT_TRUE(waitFor(
      [&] {
        onLoop([&] {
          auto* task = static_cast<DownloadTask*>(manager->findTask(id));
          if (task && !task->getResources().empty()) backoff = task->getResources().front()->backoffSeconds;
        });
        return backoff >= 4;
      },
      std::chrono::seconds(30)));
  EXPECT_LE(log->faultyAnswers.load(), 40);
  EXPECT_EQ(status(id).state, TASK_STATE_RUNNING);
  manager->removeTask(id);
}

TEST_F(HttpSourceFaults, AWholeFileAnswerThatStallsDoesNotKeepTheDownloadToItself) {
  // Every request from byte 0 is answered 200 with a few bytes of the file, then
  // nothing; later ranges are answered 206. Once the whole-file answer has timed
  // out, other connections fetch the later parts while its connection waits.
  const int64_t size = 12 * kMiB + 5;
  std::string content = readFile(writeRandomFile(files.file("stall.bin"), size, 9));
  std::atomic<bool> release{false};
  std::atomic<int> laterRanges{0};
  StandInServer server([&](int, const std::string& head, int fd) {
    int64_t from = 0, to = 0;
    if (!StandInServer::requestedRange(head, &from, &to)) return false;
    to = std::min(to, size - 1);
    if (from == 0) {
      if (!StandInServer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
                                          content.substr(0, 1000)))
        return false;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return false;
    }
    laterRanges++;
    return StandInServer::sendAll(fd, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) +
                                          "-" + std::to_string(to) + "/" + std::to_string(size) +
                                          "\r\nContent-Length: " + std::to_string(to - from + 1) + "\r\n\r\n" +
                                          content.substr(static_cast<size_t>(from), static_cast<size_t>(to - from + 1)));
  });
  scaleConnectionTimers(2000);  // the 4 MiB run's time-out of 409 s lasts 0.8 s
  int id = start(server.url("/stall.bin"), "stall.bin");
  bool others = waitFor([&] { return laterRanges.load() > 0; });
  release = true;
  manager->removeTask(id);
  EXPECT_TRUE(others) << "only the stalled whole-file connection was asked";
}

TEST_F(HttpSourceFaults, ALinkThatAnswersTheWholeFileAndStallsLeavesTheDownloadToAMirror) {
  // The link answers every request 200 with a few bytes of the file, then nothing
  // more; a mirror on nginx serves ranges. After the link's first whole-file
  // answer broke off, its later ones are refused: the mirror's pieces are kept
  // and the download completes from it.
  const int64_t size = 12 * kMiB + 5;
  std::string content = readFile(writeRandomFile(files.file("mirrored.bin"), size, 12));
  std::atomic<bool> release{false};
  std::atomic<int> wholeFileAnswers{0};
  StandInServer server([&](int, const std::string&, int fd) {
    wholeFileAnswers++;
    if (!StandInServer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
                                        content.substr(0, 1000)))
      return false;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return false;
  });
  NginxServer::Options options;
  options.root = files.path();
  options.extraLocations = "    location /mirror/ { alias " + files.path() + "/; limit_rate 2m; }\n";
  NginxServer nginx(options);
  ASSERT_TRUE(nginx.started()) << nginx.errorLog();
  scaleConnectionTimers(2000);  // the whole-file run's time-out of 409 s lasts 0.8 s
  int id = start(server.url("/mirrored.bin"), "mirrored.bin");
  bool sized = waitFor([&] {
    bool known = false;
    onLoop([&] {
      auto* task = static_cast<DownloadTask*>(manager->findTask(id));
      if (!task || task->getTotalLength() == 0) return;
      known = true;
      auto* mirror = new DownloadResource();
      mirror->type = RESOURCE_TYPE_MIRROR;
      mirror->url = nginx.url("/mirror/mirrored.bin");
      task->addResource(mirror);
      task->scheduleSources();
    });
    return known;
  });
  int state = sized ? waitForTaskEnd(id, std::chrono::seconds(30)) : -1;
  int answers = wholeFileAnswers.load();
  release = true;
  manager->removeTask(id);
  ASSERT_EQ(state, TASK_STATE_COMPLETE) << answers << " whole-file answers";
  EXPECT_EQ(readFile(folder.file("mirrored.bin")), content);
  EXPECT_GT(nginx.statusCount(206), 0);
}

TEST_F(HttpSourceFaults, PermanentAnswersEndTheTask) {
  std::string content = readFile(writeRandomFile(files.file("f.bin"), 6 * kMiB + 3, 4));
  struct Case {
    const char* name;
    Fault fault;
    int status;
    std::string location;
  } cases[] = {
      {"404", Fault::kStatus, 404, ""},
      {"410", Fault::kStatus, 410, ""},
      {"another total length", Fault::kOtherTotal, 0, ""},
      {"redirect to ftp", Fault::kRedirect, 0, "ftp://127.0.0.1/f.bin"},
      {"redirect to an outside name", Fault::kRedirect, 0, "http://downloads.example.com/f.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<FaultLog>();
    FaultPlan plan;
    plan.fault = c.fault;
    plan.status = c.status;
    plan.location = c.location;
    StandInServer server(faultyFileServer(content, plan, log));
    // Given up at the first such answer, long before the give-up time of transient
    // trouble (minutes), and without a storm of repeats.
    TaskStatus result = downloadUrl(server.url("/f.bin"), folder.path(), "gone.bin", std::chrono::seconds(60));
    EXPECT_EQ(result.state, TASK_STATE_STOPPED);
    EXPECT_LE(log->faultyAnswers.load(), 64);
  }
}

TEST_F(HttpSourceFaults, ASizeTheDiskCannotHoldFailsThatTaskOnly) {
  std::string content = readFile(writeRandomFile(files.file("f.bin"), 100000, 5));
  struct statvfs space {};
  ASSERT_EQ(statvfs(folder.path().c_str(), &space), 0);
  const int64_t freeBytes = static_cast<int64_t>(space.f_bavail) * static_cast<int64_t>(space.f_frsize);
  const int64_t totals[] = {
      35184372088832,             // 32 TiB: more pieces than 32 bits count
      17592186044416,             // 16 TiB
      freeBytes + 1024 * kMiB,    // more than the free space
  };
  for (int64_t total : totals) {
    SCOPED_TRACE(total);
    FaultPlan plan;
    plan.fault = Fault::kLyingTotal;
    plan.total = total;
    StandInServer server(faultyFileServer(content, plan));
    TaskStatus result = downloadUrl(server.url("/f.bin"), folder.path(), "huge.bin", std::chrono::seconds(30));
    EXPECT_EQ(result.state, TASK_STATE_STOPPED);
    EXPECT_EQ(result.totalLength, static_cast<uint64_t>(total));
  }
  // The engine goes on: the next download completes.
  StandInServer healthy(faultyFileServer(content, FaultPlan()));
  ASSERT_EQ(downloadUrl(healthy.url("/f.bin"), folder.path(), "fine.bin").state, TASK_STATE_COMPLETE);
  EXPECT_EQ(readFile(folder.file("fine.bin")), content);
}

TEST_F(HttpSourceFaults, AFileThatCannotBeWrittenEndsTheTask) {
  // The pieces go straight to the file: writes that fail (the name is taken by a
  // folder) make them missing again, and the task gives up after a few.
  std::string content = readFile(writeRandomFile(files.file("f.bin"), 6 * kMiB, 10));
  StandInServer server(faultyFileServer(content, FaultPlan()));
  ASSERT_EQ(mkdir(folder.file("taken.bin").c_str(), 0755), 0);
  TaskStatus result = downloadUrl(server.url("/f.bin"), folder.path(), "taken.bin", std::chrono::seconds(30));
  EXPECT_EQ(result.state, TASK_STATE_STOPPED);
  EXPECT_EQ(result.completedLength, 0u);
}

TEST_F(HttpSourceFaults, AFileThatMayNotGrowEndsTheTaskWithWhatReachedIt) {
  // Once the download runs, the file may not grow past 1 MB (ulimit -f): the bodies
  // moved from the sockets into the file fail there, the task ends in state 3 as a
  // file too large, and its progress is what reached the file. The server holds
  // its answers (the probe's after its first 512 KiB) until the limit is set.
  std::string content = readFile(writeRandomFile(files.file("f.bin"), 6 * kMiB, 11));
  std::atomic<bool> released{false};
  std::atomic<int> rangeRequests{0};
  StandInServer server([&](int number, const std::string& head, int fd) {
    int64_t first = 0, last = 0;
    if (!StandInServer::requestedRange(head, &first, &last)) return false;
    if (number == 1) last = std::min(last, first + 4 * kMiB - 1);  // one group to the probe
    std::string answer = partialAnswer(content, first, last);
    size_t held = 0;
    if (number == 1) {
      held = answer.find("\r\n\r\n") + 4 + 512 * 1024;
      if (!StandInServer::sendAll(fd, answer.substr(0, held))) return false;
    } else {
      rangeRequests++;
    }
    waitFor([&] { return released.load(); });
    return StandInServer::sendAll(fd, answer.substr(held));
  });
  int id = start(server.url("/f.bin"), "limited.bin");
  // The size is known (other connections ask for their ranges): the limit applies.
  ASSERT_TRUE(waitFor([&] { return rangeRequests.load() > 0; }));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = 1000000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  released = true;
  uint64_t largestReport = 0;
  TaskStatus last;
  waitFor([&] {
    last = status(id);
    largestReport = std::max(largestReport, last.completedLength);
    return last.state == TASK_STATE_STOPPED || last.state == TASK_STATE_COMPLETE;
  });
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  EXPECT_EQ(last.state, TASK_STATE_STOPPED);
  EXPECT_LE(largestReport, 1000000u);
  EXPECT_EQ(manager->getErrorCode(id, -1), TASK_FAILURE_FILE_TOO_LARGE);
  manager->removeTask(id);
}

TEST_F(HttpSourceFaults, AnEmptyFileCompletes) {
  writeRandomFile(files.file("empty.bin"), 0, 6);
  NginxServer::Options options;
  options.root = files.path();
  NginxServer nginx(options);
  ASSERT_TRUE(nginx.started()) << nginx.errorLog();
  // nginx answers 200 with "Content-Length: 0"; another server 416 with "bytes */0".
  StandInServer unsatisfiable([](int, const std::string&, int fd) {
    return StandInServer::sendAll(fd, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */0\r\n"
                                      "Content-Length: 0\r\n\r\n");
  });
  for (const std::string& url : {nginx.url("/empty.bin"), unsatisfiable.url("/empty.bin")}) {
    SCOPED_TRACE(url);
    TempDir target;
    TaskStatus result = downloadUrl(url, target.path(), "empty.bin", std::chrono::seconds(30));
    EXPECT_EQ(result.state, TASK_STATE_COMPLETE);
    struct stat info {};
    ASSERT_EQ(stat(target.file("empty.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 0);
  }
}

TEST_F(HttpSourceFaults, AResumedLinkDoesNotAskForItsDoneGroupAgain) {
  // The first run gets the probe's group and then only 503s; the task is removed
  // (its piece state saved) and the link added again. Its probe, sent before the
  // size and so the saved pieces are known, asks for one piece, not for the 4 MiB
  // group it already has.
  std::string content = readFile(writeRandomFile(files.file("f.bin"), 6 * kMiB, 11));
  FaultPlan plan;
  plan.fault = Fault::kUnavailable;
  StandInServer server(faultyFileServer(content, plan));
  int id = start(server.url("/f.bin"), "resumed.bin");
  ASSERT_TRUE(waitFor([&] {
    TaskStatus s;  // the task is added by the loop, maybe after this first asks
    return manager->getTaskStatus(id, &s) == 0 && s.completedLength >= static_cast<uint64_t>(4 * kMiB);
  }));
  manager->removeTask(id);
  onLoop([] {});
  const size_t before = server.heads().size();
  int again = start(server.url("/f.bin"), "resumed.bin");
  ASSERT_TRUE(waitFor([&] { return server.heads().size() > before; }));
  const std::string probe = server.heads()[before];
  EXPECT_NE(probe.find("Range: bytes=0-16383\r\n"), std::string::npos) << probe;
  manager->removeTask(again);
  onLoop([] {});
}

TEST_F(HttpSourceFaults, TheProbeCarriesTheFirstPiecesAndConnectionsAreKept) {
  // A server that answers at most 1 MiB per request: a connection asks again for
  // the rest of its run, on the connection it already has.
  std::string content = readFile(writeRandomFile(files.file("f.bin"), 3 * kMiB, 7));
  FaultPlan plan;
  plan.fault = Fault::kCappedRanges;
  plan.total = kMiB;
  StandInServer server(faultyFileServer(content, plan));
  TaskStatus result = downloadUrl(server.url("/f.bin"), folder.path(), "f.bin");
  ASSERT_EQ(result.state, TASK_STATE_COMPLETE);
  EXPECT_EQ(readFile(folder.file("f.bin")), content);
  std::vector<std::string> heads = server.heads();
  std::vector<int> connections = server.connectionOfRequests();
  ASSERT_FALSE(heads.empty());
  // The first request asks for the first group and the lead after it, and its answer is taken as data (no
  // request asks for those bytes again, none for the probe's six bytes).
  EXPECT_NE(heads.front().find("Range: bytes=0-54525951\r\n"), std::string::npos) << heads.front();
  for (size_t i = 1; i < heads.size(); ++i) EXPECT_EQ(heads[i].find("Range: bytes=0-"), std::string::npos) << heads[i];
  // Three 1 MiB answers at least (more when the end game asks twice), on fewer
  // connections than requests: a connection asks for the rest of its run on the
  // connection it has (which one goes on depends on which answer ends first).
  EXPECT_GE(heads.size(), 3u);
  std::set<int> used(connections.begin(), connections.end());
  EXPECT_LT(used.size(), heads.size());
}

}  // namespace
}  // namespace nimbrel::test
