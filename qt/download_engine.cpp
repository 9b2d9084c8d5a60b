/*
 * Forwards download operations to the process-wide EngineManager and passes its results back
 * unchanged. Task calls go through manager(), which obtains the singleton and then sets
 * managerBuilt. The two shutdown calls read that flag first, so ending a process that never used
 * the engine does not build one just to stop it.
 */
#include "qt/download_engine.h"

#include <atomic>

#include "engine/download/engine_manager.h"

namespace nimbrel {
namespace {

std::atomic<bool> managerBuilt{false};

EngineManager* manager() {
  EngineManager* built = EngineManager::getInstance();
  // Set only after getInstance() has returned, so a true flag means the instance exists and the
  // shutdown calls merely fetch it.
  managerBuilt.store(true);
  return built;
}

}  // namespace

int EngineManagerEngine::addUrlTask(const std::string& url, const std::string& savePath,
                                    const std::string& name, const std::string& token) {
  return manager()->addUrlTask(url, savePath, name, token);
}

// Takes name before savePath, unlike the other add calls; both are strings, so swapped arguments
// would still compile.
int EngineManagerEngine::addTorrentTask(const std::string& torrentPath, const std::string& name,
                                        const std::string& savePath, const std::vector<int>& fileIndexes,
                                        const std::string& token) {
  // The service names a single-file torrent's record after its file.
  return manager()->addTorrentTask(torrentPath, name, savePath, fileIndexes, token, name);
}

int EngineManagerEngine::addAria2Task(const std::string& url, const std::string& savePath,
                                      const std::string& name,
                                      const std::map<std::string, std::string>& headers,
                                      const std::map<std::string, std::string>& options, int maxConnections,
                                      const std::string& token) {
  return manager()->addAria2Task(url, savePath, name, headers, options, maxConnections, token);
}

int EngineManagerEngine::addEd2kTask(const std::string& link, const std::string& savePath,
                                     const std::string& name, const std::string& token) {
  return manager()->addEd2kTask(link, savePath, name, token);
}

int EngineManagerEngine::addMagnetTask(const std::string& infoHash, const std::string& savePath,
                                       const std::string& name, const std::string& token) {
  return manager()->addMagnetTask(infoHash, savePath, name, token);
}

int EngineManagerEngine::startTask(int id) { return manager()->startTask(id); }
int EngineManagerEngine::removeTask(int id) { return manager()->removeTask(id); }

int EngineManagerEngine::selectTorrentFiles(int id, const std::vector<int>& fileIndexes) {
  return manager()->selectTorrentFiles(id, fileIndexes);
}

int EngineManagerEngine::getTaskStatus(int id, TaskStatus* status) {
  return manager()->getTaskStatus(id, status);
}

int EngineManagerEngine::getSubTaskStatus(int id, int fileIndex, TaskStatus* status) {
  return manager()->getSubTaskStatus(id, fileIndex, status);
}

// Tests the flag directly, because going through manager() would create the instance and set the
// flag.
void EngineManagerEngine::shutdown() {
  if (managerBuilt.load()) EngineManager::getInstance()->shutdown();
}

// With no manager built there is nothing to wait for, so the answer is true at once, whatever
// timeoutMs is; otherwise the manager's own answer decides.
bool EngineManagerEngine::waitForShutdown(int timeoutMs) {
  return !managerBuilt.load() || EngineManager::getInstance()->waitForShutdown(timeoutMs);
}

}  // namespace nimbrel
