#pragma once
// Engine log lines kept by a test, and how many of them a task wrote about
// something: the evidence that a task said why it failed, once.
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "engine/common/engine_log.h"

namespace nimbrel::test {

class TaskLog {
 public:
  // Routes the engine's log here from now on (for the rest of the test program).
  static void collect() { set_engine_log_hook(add); }

  // Lines that contain part.
  static size_t linesWith(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex());
    size_t count = 0;
    for (const std::string& line : lines()) count += line.find(part) != std::string::npos;
    return count;
  }

  // Lines of task id ("download ID: ...") that contain part.
  static size_t linesAbout(int id, const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex());
    size_t count = 0;
    std::string prefix = "download " + std::to_string(id) + ":";
    for (const std::string& line : lines())
      count += line.rfind(prefix, 0) == 0 && line.find(part) != std::string::npos;
    return count;
  }

 private:
  static void add(const char* text) {
    std::lock_guard<std::mutex> lock(mutex());
    lines().push_back(text);
  }
  // Never destroyed: the engine's threads may still log while the program exits.
  static std::mutex& mutex() {
    static auto* guard = new std::mutex();
    return *guard;
  }
  static std::vector<std::string>& lines() {
    static auto* kept = new std::vector<std::string>();
    return *kept;
  }
};

}  // namespace nimbrel::test
