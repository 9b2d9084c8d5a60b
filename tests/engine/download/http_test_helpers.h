#pragma once
// Runs one URL task through the engine manager and waits for its end.
#include <chrono>
#include <string>
#include <thread>

#include "engine/download/engine_manager.h"
#include "engine/download/task_types.h"
#include "tests/support/test_support.h"

namespace nimbrel::test {

// The task's last status (state 2 or 3), or state 1 when it did not end in time.
inline TaskStatus downloadUrl(const std::string& url, const std::string& folder, const std::string& name,
                              std::chrono::seconds timeout = std::chrono::seconds(120)) {
  EngineManager* manager = EngineManager::getInstance();
  int id = manager->addUrlTask(url, folder, name, "");
  manager->startTask(id);
  TaskStatus status;
  waitFor(
      [&] {
        return manager->getTaskStatus(id, &status) == 0 &&
               (status.state == TASK_STATE_COMPLETE || status.state == TASK_STATE_STOPPED);
      },
      timeout);
  manager->removeTask(id);
  return status;
}

// "HTTP/1.1 206 ..." answer for bytes first..last of content.
inline std::string partialAnswer(const std::string& content, int64_t first, int64_t last) {
  if (last >= static_cast<int64_t>(content.size())) last = static_cast<int64_t>(content.size()) - 1;
  return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
         std::to_string(last) + "/" + std::to_string(content.size()) +
         "\r\nContent-Length: " + std::to_string(last - first + 1) + "\r\n\r\n" +
         content.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
}

}  // namespace nimbrel::test
