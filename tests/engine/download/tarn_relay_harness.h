#pragma once
// Puts the relay connection in front of an HTTP client: "/relay" on the engine's
// local HTTP server answers each request's "Range: bytes=a-b" (or "bytes=a-") by
// relaying those bytes of one task's file from one Tarn peer. The engine itself
// never builds a relay; this harness is what constructs it.
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include <cstdio>
#include <string>

#include "engine/download/download_local_server.h"
#include "engine/download/engine_manager.h"
#include "engine/download/local_http_guard.h"
#include "engine/download/local_http_handlers.h"
#include "engine/download/tarn_relay_connection.h"
#include "tests/engine/download/tarn_test_fixture.h"

namespace nimbrel::test {

class TarnRelayHarness {
 public:
  // Relays bytes of task id's file from the peer on 127.0.0.1:peerPort.
  TarnRelayHarness(int id, int peerPort) : taskId(id) {
    peer.host = "127.0.0.1";
    peer.port = static_cast<uint16_t>(peerPort);
    peer.peerValue = kTarnPeerValue;
    onLoop([this] {
      static bool registered = false;
      if (!registered)
        EngineManager::getInstance()->getLocalServer()->setHttpCallback("/relay", &TarnRelayHarness::onRequest, nullptr);
      registered = true;
      current() = this;
    });
  }
  ~TarnRelayHarness() {
    onLoop([] { current() = nullptr; });
  }

  // Connections of the local server that the guard still watches (open ones).
  static size_t watchedConnections() {
    size_t watched = 0;
    onLoop([&] {
      if (LocalHttpHandlers* handlers = EngineManager::getInstance()->getLocalServer()->getHttpHandlers())
        watched = handlers->getGuard().watchedConnections();
    });
    return watched;
  }

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(EngineManager::getInstance()->getLocalServer()->getHttpPort()) +
           "/relay";
  }
  // The peer record; read it on the loop thread.
  RelayPeer peer;

 private:
  static TarnRelayHarness*& current() {
    static TarnRelayHarness* harness = nullptr;
    return harness;
  }

  static void onRequest(evhttp_request* request, void*) {
    // As every handler of the server does: the head's deadline ends here.
    if (LocalHttpGuard* guard = LocalHttpGuard::ofThisLoop()) guard->headComplete(request);
    TarnRelayHarness* self = current();
    DownloadTask* task = self ? findDownloadTask(self->taskId) : nullptr;
    const char* range = evhttp_find_header(evhttp_request_get_input_headers(request), "Range");
    unsigned long long first = 0, last = 0;
    int fields = range ? sscanf(range, "bytes=%llu-%llu", &first, &last) : 0;
    if (!task || fields < 1 || task->getTotalLength() == 0) {
      evhttp_send_reply(request, 400, "Bad Request", nullptr);
      return;
    }
    if (fields == 1) last = task->getTotalLength() - 1;
    if (last < first) {
      evhttp_send_reply(request, 400, "Bad Request", nullptr);
      return;
    }
    event_base* base = EngineManager::getInstance()->getLocalServer()->getEventBase();
    (void)DownloadConnection::open(task, &self->peer, 0, first, last - first + 1, base, request);
  }

  int taskId;
};

}  // namespace nimbrel::test
