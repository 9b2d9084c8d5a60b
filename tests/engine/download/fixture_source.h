#pragma once
// A source connection for download-task tests: serves the pieces of a fixture file
// through the connection base, like an HTTP source taking runs of pieces, with a
// chosen delay per run so a test controls the speed. Counts every byte it serves.
#include <atomic>
#include <event2/event.h>
#include <string>
#include <vector>

#include "engine/common/piece_bitfield.h"
#include "engine/download/base_peer_connection.h"
#include "engine/download/download_bitfield.h"
#include "engine/download/download_local_server.h"
#include "engine/download/download_resource.h"
#include "engine/download/download_task.h"
#include "engine/download/engine_manager.h"
#include "tests/support/test_support.h"

namespace nimbrel::test {

struct FixtureSourceOptions {
  std::string file;            // served bytes
  int delayMicros = 0;         // between two runs
  int piecesPerRun = 4;        // at most this many pieces per request
  bool probeReportsSize = true;
  std::atomic<uint64_t> bytesServed{0};
  std::atomic<int> connectionsMade{0};
};

class FixtureConnection : public BasePeerConnection {
 public:
  FixtureConnection(DownloadTask* task, DownloadResource* source, bool probe, FixtureSourceOptions* options)
      : BasePeerConnection(source, RESOURCE_TYPE_HTTP), task(task), options(options), probe(probe) {
    options->connectionsMade++;
    handle = EngineManager::getInstance()->getLocalServer()->addHandle(this);
    deliveryTimer = evtimer_new(EngineManager::getInstance()->getLocalServer()->getEventBase(), onDeliver, handle);
    content = readFile(options->file);
    if (probe) {
      if (options->probeReportsSize) task->setTotalLength(content.size());
      task->onHttpSourceChecked(this, source, options->probeReportsSize && !content.empty());
      close();
      return;
    }
    PieceBitfield* own = task->getDownloadBitfield()->getBitfield();
    peerPieces = bitfield_clone(own);
    bitfield_set_all(peerPieces);
    (void)onPollTimer();
  }
  ~FixtureConnection() override {
    EngineManager::getInstance()->getLocalServer()->removeHandle(this);
    if (deliveryTimer) event_free(deliveryTimer);
    if (peerPieces) bitfield_free(peerPieces);
  }

  int poll() override { return requests.empty() ? 1 : 0; }
  int canRetry() override { return 1; }
  int fillRequests(RequestMap& map) override {
    DownloadBitfield* picker = task->getDownloadBitfield();
    if (!picker) return -1;
    int result = picker->pickPieces(getSerial(), RESOURCE_TYPE_HTTP, peerPieces, &map, 4, nullptr);
    // Keep runs short so a test sees progress piece by piece.
    while (static_cast<int>(map.size()) > options->piecesPerRun) {
      auto last = std::prev(map.end());
      picker->releaseRequest(last->first);
      map.erase(last);
    }
    return map.empty() ? -1 : result;
  }
  void sendRequest(PieceState*) override {}
  void sendRangeRequest(PieceState*, PieceState*) override {
    timeval delay{options->delayMicros / 1000000, options->delayMicros % 1000000};
    event_add(deliveryTimer, &delay);
  }
  void close() override {
    if (closed) return;
    closed = true;
    event_del(deliveryTimer);
    onClosed();
  }
  void onClosed() override {
    BasePeerConnection::onClosed();
    for (auto& [index, state] : requests) task->releaseRequest(index);
    requests.clear();
    if (resource) resource->state = 0;
    task->onConnectionClosed(this);
  }

 private:
  static void onDeliver(int, short, void* cell) {
    DownloadLocalServer* server = EngineManager::getInstance()->getLocalServer();
    if (!server->hasHandle(static_cast<HandleCell*>(cell))) return;
    auto* self = static_cast<FixtureConnection*>(static_cast<HandleCell*>(cell)->object);
    if (!self->isAlive() || !self->task->isAlive()) return;
    self->deliver();
  }

  void deliver() {
    RequestMap run;
    run.swap(requests);
    for (auto& [index, state] : run) {
      auto [offset, length] = task->pieceRange(index);
      const uint8_t* data = reinterpret_cast<const uint8_t*>(content.data()) + offset;
      options->bytesServed += length;
      downsz += length;
      if (task->cacheBlock(index, 0, data, static_cast<int>(length)) == 0) {
        if (task->markPieceDone(index) == 1) task->addDownloadedBytes(static_cast<int>(length));
      } else {
        task->releaseRequest(index);
      }
    }
    if (!closed) (void)onPollTimer();
  }

  DownloadTask* task;
  FixtureSourceOptions* options;
  bool probe;
  bool closed = false;
  HandleCell* handle = nullptr;
  event* deliveryTimer = nullptr;
  PieceBitfield* peerPieces = nullptr;
  std::string content;
};

class FixtureSourceFactory : public SourceConnectionFactory {
 public:
  explicit FixtureSourceFactory(FixtureSourceOptions* options) : options(options) {}
  BasePeerConnection* createHttpConnection(DownloadTask* task, DownloadResource* source, bool probe) override {
    if (!probe && !task->getDownloadBitfield()) return nullptr;
    return new FixtureConnection(task, source, probe, options);
  }
  BasePeerConnection* createTarnConnection(DownloadTask*, DownloadResource*) override { return nullptr; }
  BasePeerConnection* createOvexConnection(DownloadTask*, DownloadResource*) override { return nullptr; }

 private:
  FixtureSourceOptions* options;
};

// Runs fn on the engine loop and waits for it.
template <typename Function>
void onLoop(Function fn) {
  struct Call {
    Function* fn;
    std::atomic<bool> done{false};
  } call{&fn};
  EngineManager::getInstance()->getLocalServer()->post(
      [](void* argument) {
        auto* c = static_cast<Call*>(argument);
        (*c->fn)();
        c->done = true;
      },
      &call);
  waitFor([&] { return call.done.load(); }, std::chrono::seconds(60));
}

}  // namespace nimbrel::test
