// Players reading a running download through "/play": 8 concurrent range readers
// against the same download with no readers. The download is fed by the fixture
// source as fast as the engine loop takes it (one connection, 1 MiB per loop turn),
// so any loop time the play server takes shows up as lost download speed. Each
// reader streams its eighth of the file in 4 MiB range requests and checks every
// byte; a request ahead of the data waits (the server's 4-second steps shortened
// to 20 ms) and steers the picker to it.
//
// Download speed = file bytes / time from the size being known until every byte
// was delivered. Reported: MiBps_no_readers, MiBps_8_readers and speed_ratio (with
// readers over without; 0.8 would be a 20% drop).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/engine_config.h"
#include "engine/download/download_local_server.h"
#include "engine/download/download_task.h"
#include "engine/download/engine_manager.h"
#include "engine/download/local_http_handlers.h"
#include "tests/engine/download/paced_source.h"
#include "tests/engine/download/http_test_client.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

constexpr uint64_t kFileBytes = uint64_t{256} << 20;
constexpr uint64_t kRequestBytes = uint64_t{4} << 20;

int64_t shortWait(int seconds) { return int64_t{seconds} * 5000; }

struct Setup {
  test::TempDir dir;
  std::string fixture;
  std::string source;
  EngineManager* engine = nullptr;
  int port = 0;
  int runs = 0;
};

Setup& setup() {
  static Setup* shared = [] {
    auto* s = new Setup();
    s->fixture = test::writeRandomFile(s->dir.file("fixture.bin"), kFileBytes, 11);
    s->source = test::readFile(s->fixture);
    LocalHttpHandlers::setWaitDelay(shortWait);
    EngineConfig::getInstance()->localServerPort = test::freeLoopbackPort();
    s->engine = EngineManager::getInstance();
    s->port = s->engine->getLocalServer()->getHttpPort();
    return s;
  }();
  return *shared;
}

// Reads [begin, end) of task id in kRequestBytes ranges; false on a wrong answer.
bool readRegion(int port, int id, uint64_t begin, uint64_t end, const std::string& source,
                std::atomic<uint64_t>* bytesRead) {
  for (uint64_t pos = begin; pos < end; pos += kRequestBytes) {
    uint64_t last = std::min(pos + kRequestBytes, end) - 1;
    test::RawHttpClient client(port);
    std::string request = "GET /play?id=" + std::to_string(id) + "&index=-1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port) + "\r\nRange: bytes=" + std::to_string(pos) + "-" +
                          std::to_string(last) + "\r\n\r\n";
    if (!client.send(request) || !client.readAnswer(last - pos + 1, std::chrono::seconds(120))) return false;
    test::HttpAnswer answer = client.answer();
    if (answer.status != 206 || answer.body.size() != last - pos + 1 ||
        answer.body.compare(0, answer.body.size(), source, pos, last - pos + 1) != 0)
      return false;
    *bytesRead += answer.body.size();
  }
  return true;
}

// Downloads the fixture once with `readers` players; returns the seconds from the
// size being known until every byte was delivered.
double downloadOnce(Setup& s, int readers, int piecesPerTick, int tickMicros, std::atomic<uint64_t>* bytesRead,
                    std::atomic<int>* wrongAnswers) {
  test::PacedSourceControl control;
  control.path = s.fixture;
  control.size = kFileBytes;
  control.piecesPerTick = piecesPerTick;
  control.tickMicros = tickMicros;
  test::PacedSourceFactory factory(&control);
  DownloadTask::setConnectionFactory(&factory);
  std::string name = "run-" + std::to_string(s.runs++) + ".bin";
  int id = s.engine->addUrlTask("http://127.0.0.1:9/" + name, s.dir.path(), name, "");
  s.engine->startTask(id);
  TaskStatus status;
  while (s.engine->getTaskStatus(id, &status) != 0 || status.totalLength == 0)
    std::this_thread::sleep_for(std::chrono::microseconds(200));

  auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> players;
  for (int r = 0; r < readers; ++r) {
    uint64_t begin = kFileBytes / readers * r, end = r + 1 == readers ? kFileBytes : kFileBytes / readers * (r + 1);
    players.emplace_back([&, begin, end] {
      if (!readRegion(s.port, id, begin, end, s.source, bytesRead)) (*wrongAnswers)++;
    });
  }
  while (control.bytesDelivered.load() < kFileBytes) std::this_thread::sleep_for(std::chrono::microseconds(200));
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (auto& player : players) player.join();

  (void)s.engine->removeTask(id);
  while (control.dataConnections.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the task is deleted on a later loop turn
  DownloadTask::setConnectionFactory(nullptr);
  std::remove(s.dir.file(name).c_str());
  return elapsed;
}

// Each iteration downloads the file twice, without readers and then with 8, so
// that both runs see the same machine load. Manual time: the run with readers.
// Arguments: pieces per feed turn, microseconds between feed turns (0: every loop
// turn, as fast as the loop goes).
void BM_DownloadWithEightPlayers(benchmark::State& state) {
  Setup& s = setup();
  const int piecesPerTick = static_cast<int>(state.range(0));
  const int tickMicros = static_cast<int>(state.range(1));
  std::atomic<uint64_t> bytesRead{0};
  std::atomic<int> wrongAnswers{0};
  double alone = 0, withReaders = 0;
  for (auto _ : state) {
    alone += downloadOnce(s, 0, piecesPerTick, tickMicros, &bytesRead, &wrongAnswers);
    double elapsed = downloadOnce(s, 8, piecesPerTick, tickMicros, &bytesRead, &wrongAnswers);
    withReaders += elapsed;
    state.SetIterationTime(elapsed);
  }
  if (wrongAnswers.load() != 0) state.SkipWithError("a reader received wrong bytes");
  double bytes = static_cast<double>(kFileBytes) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MiBps_no_readers"] = bytes / alone / 1048576.0;
  state.counters["MiBps_8_readers"] = bytes / withReaders / 1048576.0;
  state.counters["speed_ratio"] = alone / withReaders;
  state.counters["reader_bytes"] = static_cast<double>(bytesRead.load());
}

// As fast as the loop takes it, and with the source feeding 1 MiB per millisecond
// timer (about 200 MiB/s).
BENCHMARK(BM_DownloadWithEightPlayers)
    ->Args({64, 0})
    ->Args({64, 1000})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nimbrel
