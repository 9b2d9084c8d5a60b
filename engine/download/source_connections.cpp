// The engine's builders of source connections for download tasks.
#include "engine/download/download_task.h"
#include "engine/download/http_peer_connection.h"
#include "engine/download/tarn_peer_connection.h"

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
  // The Ovex peer network is not part of this build.
  BasePeerConnection* createOvexConnection(DownloadTask*, DownloadResource*) override { return nullptr; }
};

}  // namespace

SourceConnectionFactory* defaultConnectionFactory() {
  static EngineConnectionFactory factory;
  return &factory;
}

}  // namespace nimbrel
