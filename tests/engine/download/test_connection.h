#pragma once
// A fake clock, fake connection timers and a small BasePeerConnection subclass
// whose answers the test chooses.
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "engine/download/base_peer_connection.h"
#include "platform/clock.h"

namespace nimbrel::test {

// Microseconds returned by the fake clock.
inline std::atomic<int64_t> fakeNowUs{1700000000LL * 1000000};
inline int64_t fakeClock() { return fakeNowUs.load(); }

// The engine clock stands still from the moment the object is made, and moves only
// when the test says, until it is released (at the latest when the object goes).
struct StillClock {
  StillClock() {
    fakeNowUs = system_wall_clock_us();
    set_clock_source(fakeClock);
  }
  ~StillClock() { release(); }
  void advance(int64_t microseconds) { fakeNowUs += microseconds; }
  void release() { set_clock_source(nullptr); }
};

// What the fake timers were asked to do, kept by the test.
struct TimerRecord {
  bool armed[2] = {false, false};
  int64_t deadlineUs[2] = {0, 0};           // fake-clock time the timer fires at
  std::vector<std::pair<int, int64_t>> arms;  // (timer, seconds) in order
  int cancels[2] = {0, 0};
};

class FakeTimers : public ConnectionTimers {
 public:
  explicit FakeTimers(TimerRecord* record) : record(record) {}
  void arm(Timer timer, int64_t seconds) override {
    record->armed[timer] = true;
    record->deadlineUs[timer] = fakeNowUs.load() + seconds * 1000000;
    record->arms.emplace_back(timer, seconds);
  }
  void cancel(Timer timer) override {
    record->armed[timer] = false;
    ++record->cancels[timer];
  }

 private:
  TimerRecord* record;
};

inline ConnectionTimersFactory fakeTimersFactory(TimerRecord* record) {
  return [record](BasePeerConnection*) { return std::make_unique<FakeTimers>(record); };
}

class TestConnection : public BasePeerConnection {
 public:
  TestConnection(DownloadResource* resource, int peerType, const ConnectionTimersFactory& makeTimers)
      : BasePeerConnection(resource, peerType, makeTimers) {}

  int poll() override {
    ++polls;
    return pollResult;
  }
  int canRetry() override { return canRetryResult; }
  int fillRequests(RequestMap& map) override {
    ++fills;
    if (fillResult < 0) return fillResult;
    for (PieceState* piece : work) map[piece->index] = piece;
    return static_cast<int>(work.size());
  }
  void sendRequest(PieceState* piece) override { sent.push_back(piece->index); }
  void sendRangeRequest(PieceState* first, PieceState* last) override {
    ranges.emplace_back(first->index, last->index);
  }
  void close() override {
    ++closes;
    onClosed();
  }

  void receive(uint64_t bytes) { downsz += bytes; }
  void send(uint64_t bytes) { uploadsz += bytes; }
  RequestMap& requestMap() { return requests; }

  int pollResult = 1;
  int canRetryResult = 1;
  int fillResult = 0;
  std::vector<PieceState*> work;  // handed out by fillRequests
  int polls = 0;
  int fills = 0;
  int closes = 0;
  std::vector<int> sent;
  std::vector<std::pair<int, int>> ranges;
};

}  // namespace nimbrel::test
