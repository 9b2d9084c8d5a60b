// The engine's builders of source connections for download tasks.
#include "engine/download/download_task.h"
#include "engine/download/http_peer_connection.h"
#include "engine/download/tarn_peer_connection.h"
#include "engine/download/ovex_peer_connection.h"

namespace nimbrel {
namespace {

class EngineConnectionFactory : public SourceConnectionFactory {
 public:
  BasePeerConnection* createHttpConnection(DownloadTask* task, DownloadResource* source, bool probe) override {
    return new HttpPeerConnection(task, source, probe);
  }
  BasePeerConnection* createTarnConnection(DownloadTask* task, DownloadResource* source) override {
    return new TarnPeerConnection(task, source);
  }
  // Only while the Ovex client runs, and once the task has its piece state.
  BasePeerConnection* createOvexConnection(DownloadTask* task, DownloadResource* source) override {
    OvexTrackerClient* client = OvexTrackerClient::running();
    if (!client || !task->getDownloadBitfield()) return nullptr;
    return new OvexPeerConnection(task, source, client);
  }
};

}  // namespace

SourceConnectionFactory* defaultConnectionFactory() {
  static EngineConnectionFactory factory;
  return &factory;
}

}  // namespace nimbrel
