#pragma once
// A paced download source for tests and benchmarks: HTTP-kind connections that serve
// the pieces of a local fixture file on a loop timer, so a test controls how fast
// and whether a DownloadTask receives its bytes (pause, held probe, delivery order,
// number of data connections); fixture_source.h is the simpler one-run-per-delay
// source of the download-task tests. Install with
// DownloadTask::setConnectionFactory(&factory) before the task starts.
//
// The probe connection reports the fixture's size and the link as a usable source,
// then closes; data connections take runs of pieces from the task's picker and
// deliver piecesPerTick of them every tickMicros.
#include <event2/event.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/common/piece_bitfield.h"
#include "engine/download/base_peer_connection.h"
#include "engine/download/download_bitfield.h"
#include "engine/download/download_local_server.h"
#include "engine/download/download_resource.h"
#include "engine/download/download_task.h"
#include "engine/download/engine_manager.h"

namespace nimbrel::test {

// What the fixture serves and how fast; the test may change the atomics at any time.
struct PacedSourceControl {
  std::string path;                   // the fixture file
  uint64_t size = 0;                  // its bytes
  std::atomic<int> piecesPerTick{64};
  std::atomic<int> tickMicros{1000};
  std::atomic<bool> paused{false};    // data connections deliver nothing while set
  std::atomic<bool> probeHeld{false}; // the probe does not report the size while set
  std::atomic<int> maxDataConnections{1};
  std::atomic<int> dataConnections{0};  // open right now
  std::atomic<uint64_t> bytesDelivered{0};
  std::mutex mutex;
  std::vector<int> deliveredPieces;   // in delivery order; guarded by mutex

  std::vector<int> delivered() {
    std::lock_guard<std::mutex> lock(mutex);
    return deliveredPieces;
  }
};

// Timers the fixture does not use: its own feed timer drives the poll step.
class PacedIdleTimers : public ConnectionTimers {
 public:
  void arm(Timer, int64_t) override {}
  void cancel(Timer) override {}
};

class PacedSourceConnection : public BasePeerConnection {
 public:
  PacedSourceConnection(DownloadTask* task, DownloadResource* source, bool probe, PacedSourceControl* control)
      : BasePeerConnection(source, RESOURCE_TYPE_HTTP,
                           [](BasePeerConnection*) { return std::make_unique<PacedIdleTimers>(); }),
        task(task),
        probe(probe),
        control(control) {
    fd = ::open(control->path.c_str(), O_RDONLY | O_CLOEXEC);
    event_base* base = EngineManager::getInstance()->getLocalServer()->getEventBase();
    feedTimer = evtimer_new(base, onFeed, this);
    if (!probe) control->dataConnections++;
    arm();
  }
  ~PacedSourceConnection() override {
    if (feedTimer) event_free(feedTimer);
    if (peerPieces) bitfield_free(peerPieces);
    if (fd >= 0) ::close(fd);
  }

  int poll() override { return 1; }
  int canRetry() override { return 1; }
  int fillRequests(RequestMap& map) override {
    DownloadBitfield* picker = task->getDownloadBitfield();
    if (!picker) return -1;
    if (!peerPieces) {
      // The fixture has every piece.
      peerPieces = bitfield_clone(picker->getBitfield());
      if (!peerPieces) return -1;
      (void)bitfield_set_all(peerPieces);
    }
    picker->pickPiecesDefault(getSerial(), getPeerType(), peerPieces, &map);
    return map.empty() ? -1 : 0;
  }
  void sendRequest(PieceState*) override {}
  void sendRangeRequest(PieceState*, PieceState*) override {}
  void close() override {
    if (closed) return;
    closed = true;
    if (feedTimer) event_del(feedTimer);
    for (auto& entry : requests) task->releaseRequest(entry.first);
    requests.clear();
    if (!probe) control->dataConnections--;
    onClosed();
    task->onConnectionClosed(this);
  }

 private:
  void arm(int micros = -1) {
    if (micros < 0) micros = control->tickMicros.load();
    timeval delay{micros / 1000000, micros % 1000000};
    evtimer_add(feedTimer, &delay);
  }

  static void onFeed(int, short, void* self) { static_cast<PacedSourceConnection*>(self)->feed(); }

  void feed() {
    if (closed) return;
    if (probe && control->probeHeld.load()) {
      arm();
      return;
    }
    if (probe) {
      task->setTotalLength(control->size);
      task->onHttpSourceChecked(this, getResource(), true);
      close();
      return;
    }
    if (control->paused.load()) {
      arm();
      return;
    }
    if (requests.empty()) {
      retries = 0;  // the fixture never gives up on its source
      if (onPollTimer() < 0) return;
      if (requests.empty()) {
        arm(20000);  // nothing to take right now
        return;
      }
    }
    std::vector<uint8_t> data(DownloadTask::kPieceLength);
    int budget = control->piecesPerTick.load();
    while (budget-- > 0 && !requests.empty()) {
      auto entry = requests.begin();
      int piece = entry->first;
      requests.erase(entry);
      auto [offset, length] = task->pieceRange(piece);
      if (length > data.size() || ::pread(fd, data.data(), length, static_cast<off_t>(offset)) !=
                                        static_cast<ssize_t>(length)) {
        task->releaseRequest(piece);
        continue;
      }
      (void)task->cacheBlock(piece, 0, data.data(), static_cast<int>(length));
      task->markPieceDone(piece);
      task->addDownloadedBytes(static_cast<int>(length));
      downsz += length;
      control->bytesDelivered += length;
      std::lock_guard<std::mutex> lock(control->mutex);
      control->deliveredPieces.push_back(piece);
    }
    if (!closed) arm();
  }

  DownloadTask* task;
  bool probe;
  PacedSourceControl* control;
  int fd = -1;
  event* feedTimer = nullptr;
  PieceBitfield* peerPieces = nullptr;  // every piece
  bool closed = false;
};

class PacedSourceFactory : public SourceConnectionFactory {
 public:
  explicit PacedSourceFactory(PacedSourceControl* control) : control(control) {}
  BasePeerConnection* createHttpConnection(DownloadTask* task, DownloadResource* source, bool probe) override {
    if (!probe && control->dataConnections.load() >= control->maxDataConnections.load()) return nullptr;
    return new PacedSourceConnection(task, source, probe, control);
  }
  BasePeerConnection* createTarnConnection(DownloadTask*, DownloadResource*) override { return nullptr; }
  BasePeerConnection* createOvexConnection(DownloadTask*, DownloadResource*) override { return nullptr; }

 private:
  PacedSourceControl* control;
};

}  // namespace nimbrel::test
