#pragma once
// Calls into a loop that a test started on a thread of its own.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "engine/download/download_local_server.h"

namespace nimbrel::test {

// Runs fn on loop's thread and waits for it to return (a failure of the calling
// test when the loop does not take it).
inline void runOnLoop(DownloadLocalServer& loop, const std::function<void()>& fn) {
  std::promise<void> done;
  std::function<void()> task = [&] {
    fn();
    done.set_value();
  };
  ASSERT_TRUE(loop.post([](void* argument) { (*static_cast<std::function<void()>*>(argument))(); }, &task));
  done.get_future().wait();
}

}  // namespace nimbrel::test
