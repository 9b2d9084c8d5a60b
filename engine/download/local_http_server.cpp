#include "engine/download/download_local_server.h"

namespace nimbrel {

// The local play server is created here once it exists; until then the loop runs
// without it and the port stays 0.
bool DownloadLocalServer::setupHttpServer() { return true; }

}  // namespace nimbrel
