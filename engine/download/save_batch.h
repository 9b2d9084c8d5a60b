#pragma once
// Gathers the saves of several downloads that come close together (the files of one
// torrent) into one save for the state writer, so that the files of one moment are
// flushed together and their rows stored in one transaction. A save waits at most
// `delay` for others to join it. Loop thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/download/state_writer.h"

struct event;
struct event_base;

namespace nimbrel {

class SaveBatch {
 public:
  static constexpr int64_t kDefaultDelayMicroseconds = 200000;
  // Where joined saves go; by default the engine's state writer.
  using Submit = std::function<void(StateSave)>;

  // base: the loop whose timer hands the gathered save over.
  explicit SaveBatch(event_base* base, int64_t delayMicroseconds = kDefaultDelayMicroseconds, Submit submit = {});
  // Hands over what it holds.
  ~SaveBatch();
  SaveBatch(const SaveBatch&) = delete;
  SaveBatch& operator=(const SaveBatch&) = delete;

  // Joins save to the one gathering (a save for another database first hands the
  // gathered one over); the first one starts the wait.
  void add(StateSave save);
  // Hands the gathered save over now (a stop, the engine's shutdown).
  void submitNow();
  // Rows gathered and not handed over.
  size_t size() const { return gatheredRows; }

 private:
  static void onTimer(int, short, void* self);

  event* timer = nullptr;
  int64_t delay;
  Submit submit;
  // Joined only as they are handed over: thousands of rows are then moved once,
  // not again at each growth of one save's rows.
  std::vector<StateSave> gathered;
  size_t gatheredRows = 0;
};

}  // namespace nimbrel
