#pragma once
// The run of a benchmark program over the download service and its windows.
#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <functional>

namespace nimbrel::bench {

// Runs the benchmarks named on the command line with HOME and the service's data
// folder (NIMBREL_DATA_DIR: "data" inside HOME) in a new temporary folder, which
// *home points at from before prepare runs until the benchmarks have ended. A
// QApplication must exist. Returns the program's exit status.
inline int runInTemporaryHome(int* argc, char** argv, QTemporaryDir** home,
                              const std::function<void()>& prepare = nullptr) {
  QTemporaryDir folder;
  *home = &folder;
  qputenv("HOME", folder.path().toUtf8());
  qputenv("NIMBREL_DATA_DIR", folder.filePath("data").toUtf8());
  if (prepare) prepare();
  benchmark::Initialize(argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  *home = nullptr;
  return 0;
}

}  // namespace nimbrel::bench
