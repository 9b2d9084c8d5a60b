// Status reads of aria2 tasks from the interface thread: while three aria2 tasks
// download from nginx on loopback (slowed to 512 KiB/s per connection, so the
// session's passes wait on their sockets), this thread asks the engine manager for
// the status of one of them 1,000 times, one read per millisecond, the way the
// download service's poll does. Reported: p50_us, p99_us and max_us of one read
// (target: p99 under 5 ms), and passes_seen, the number of distinct completed
// lengths the reads saw (the snapshot moved while they ran).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/engine_config.h"
#include "engine/download/engine_manager.h"
#include "tests/engine/download/aria2_test_server.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

constexpr int kReads = 1000;
constexpr int kTasks = 3;
constexpr uint64_t kFileBytes = uint64_t{24} << 20;  // about 4 s per task at the slowed rate

void BM_StatusReadsWhileThreeAria2TasksRun(benchmark::State& state) {
  test::Aria2TestServer server;
  if (!server.started()) {
    state.SkipWithError("nginx did not start");
    return;
  }
  test::TempDir out;
  for (int i = 0; i < kTasks; ++i) server.write("file" + std::to_string(i) + ".bin", kFileBytes, 80 + i);
  EngineConfig::getInstance()->localServerPort = test::freeLoopbackPort();
  EngineManager* engine = EngineManager::getInstance();

  std::vector<double> micros;
  std::set<uint64_t> lengthsSeen;
  int run = 0;
  for (auto _ : state) {
    std::vector<int> ids;
    for (int i = 0; i < kTasks; ++i) {
      std::string name = "file" + std::to_string(i) + ".bin";
      int id = engine->addAria2Task(server.url("slow", name), out.path(), "run" + std::to_string(run) + "-" + name,
                                    test::Aria2TestServer::guardHeaders(), {{"min-split-size", "128K"}}, 128, "");
      engine->startTask(id);
      ids.push_back(id);
    }
    // Reads start once all three are moving.
    for (int id : ids) {
      test::waitFor([&] {
        TaskStatus status;
        return engine->getTaskStatus(id, &status) == 0 && status.completedLength > 0;
      });
    }
    for (int i = 0; i < kReads; ++i) {
      TaskStatus status{};
      auto started = std::chrono::steady_clock::now();
      (void)engine->getTaskStatus(ids[static_cast<size_t>(i) % ids.size()], &status);
      auto took = std::chrono::steady_clock::now() - started;
      micros.push_back(std::chrono::duration<double, std::micro>(took).count());
      lengthsSeen.insert(status.completedLength);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int id : ids) (void)engine->removeTask(id);
    ++run;
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double fraction) { return micros[static_cast<size_t>(fraction * (micros.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.back();
  state.counters["passes_seen"] = static_cast<double>(lengthsSeen.size());
}

BENCHMARK(BM_StatusReadsWhileThreeAria2TasksRun)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nimbrel
