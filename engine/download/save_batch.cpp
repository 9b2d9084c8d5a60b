/*
 * Collects saves until a timer, a save for another database, submitNow or the destructor hands
 * them over as one. The timer is armed by the first save alone, so later ones join without
 * prolonging its wait.
 */
#include "engine/download/save_batch.h"

#include <event2/event.h>

#include <utility>

namespace nimbrel {

SaveBatch::SaveBatch(event_base* base, int64_t delayMicroseconds, Submit submit)
    : delay(delayMicroseconds), submit(std::move(submit)) {
  if (!this->submit) this->submit = [](StateSave save) { StateWriter::instance().submit(std::move(save)); };
  timer = evtimer_new(base, onTimer, this);
}

SaveBatch::~SaveBatch() {
  submitNow();
  if (timer) event_free(timer);
}

void SaveBatch::add(StateSave save) {
  if (save.empty()) return;
  // Keeps the gathered saves to one database, which lets submitNow join them without looking.
  if (!gathered.empty() && gathered.front().getDatabase() != save.getDatabase()) submitNow();
  const bool first = gathered.empty();
  gatheredRows += save.size();
  gathered.push_back(std::move(save));
  if (!first) return;
  timeval wait{static_cast<time_t>(delay / 1000000), static_cast<suseconds_t>(delay % 1000000)};
  // Without a timer the save goes at once.
  if (!timer || evtimer_add(timer, &wait) != 0) submitNow();
}

void SaveBatch::submitNow() {
  if (timer) evtimer_del(timer);
  if (gathered.empty()) return;
  std::vector<StateSave> parts;
  // Emptied before submit runs, so a save added from inside submit starts a new batch.
  parts.swap(gathered);
  StateSave joined = std::move(parts.front());
  // Saves of 3, 5 and 2 rows reserve 10 at once; the total must be read before it is reset.
  joined.reserve(gatheredRows);
  gatheredRows = 0;
  for (size_t i = 1; i < parts.size(); ++i) joined.append(std::move(parts[i]));
  submit(std::move(joined));
}

void SaveBatch::onTimer(int, short, void* self) { static_cast<SaveBatch*>(self)->submitNow(); }

}  // namespace nimbrel
