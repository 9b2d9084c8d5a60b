#pragma once
// A source connection for download-task tests: serves the pieces of a fixture file
// through the connection base, like an HTTP source taking runs of pieces, with a
// chosen delay per run so a test controls the speed. Counts every byte it serves.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <event2/event.h>
#include <openssl/evp.h>
#include <string>
#include <vector>

#include "engine/common/engine_log.h"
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
  // Bytes served at most, by every connection together: a run due past it waits until
  // the bound is raised, so that a download cannot end before the test acts on it.
  std::atomic<uint64_t> serveLimit{UINT64_MAX};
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
    content = sharedContent(options->file);
    if (probe) {
      if (options->probeReportsSize) task->setTotalLength(content->size());
      task->onHttpSourceChecked(this, source, options->probeReportsSize && !content->empty());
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
    if (options->bytesServed.load() >= options->serveLimit.load()) {
      timeval later{0, 5000};
      event_add(deliveryTimer, &later);
      return;
    }
    RequestMap run;
    run.swap(requests);
    for (auto& [index, state] : run) {
      auto [offset, length] = task->pieceRange(index);
      if (offset + length > content->size()) {
        task->releaseRequest(index);
        continue;
      }
      const uint8_t* data = reinterpret_cast<const uint8_t*>(content->data()) + offset;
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
  std::shared_ptr<const std::string> content;

  // One copy of each served file per process, however many connections serve it.
  static std::shared_ptr<const std::string> sharedContent(const std::string& file) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const std::string>> files;
    std::lock_guard<std::mutex> lock(mutex);
    auto& entry = files[file];
    if (!entry || entry->empty()) entry = std::make_shared<const std::string>(readFile(file));
    return entry;
  }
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

// The piece hashes the resource service hands out for file: the first 8 bytes of the
// SHA-1 of every hashPiece bytes.
inline std::vector<uint8_t> pieceHashesOf(const std::string& file, int hashPiece) {
  std::string content = readFile(file);
  std::vector<uint8_t> hashes;
  for (size_t offset = 0; offset < content.size(); offset += static_cast<size_t>(hashPiece)) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(content.data() + offset, std::min<size_t>(static_cast<size_t>(hashPiece), content.size() - offset),
               digest, &length, EVP_sha1(), nullptr);
    hashes.insert(hashes.end(), digest, digest + 8);
  }
  return hashes;
}

// Counts the re-checks that found a bad hash piece ("event_check_piece_failed2")
// while it exists; one at a time per process.
class FailedCheckCounter {
 public:
  FailedCheckCounter() {
    counter().store(0);
    set_engine_event_hook([](const char* name, const char*) {
      if (std::string(name) == "event_check_piece_failed2") counter()++;
    });
  }
  ~FailedCheckCounter() { set_engine_event_hook(nullptr); }
  int count() const { return counter().load(); }

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> value{0};
    return value;
  }
};

// Waits until task id reports complete or stopped; returns that state, or the last
// state seen (-1 while unknown) when limit passes first.
inline int waitForTaskEnd(int id, std::chrono::seconds limit = std::chrono::seconds(60)) {
  EngineManager* manager = EngineManager::getInstance();
  int state = -1;
  waitFor(
      [&] {
        TaskStatus status;
        if (manager->getTaskStatus(id, &status) != 0) return false;
        state = status.state;
        return state == TASK_STATE_COMPLETE || state == TASK_STATE_STOPPED;
      },
      limit);
  return state;
}

}  // namespace nimbrel::test
