#pragma once
// What the download service needs of the download engine. EngineManagerEngine
// forwards to the process's EngineManager; tests substitute a scripted engine.
// Add operations answer a task id; any id <= 0 means no task was created.
#include <map>
#include <string>
#include <vector>

#include "engine/download/task_types.h"

namespace nimbrel {

class DownloadEngine {
 public:
  virtual ~DownloadEngine() = default;
  virtual int addUrlTask(const std::string& url, const std::string& savePath, const std::string& name,
                         const std::string& token) = 0;
  virtual int addTorrentTask(const std::string& torrentPath, const std::string& name,
                             const std::string& savePath, const std::vector<int>& fileIndexes,
                             const std::string& token) = 0;
  virtual int addAria2Task(const std::string& url, const std::string& savePath, const std::string& name,
                           const std::map<std::string, std::string>& headers,
                           const std::map<std::string, std::string>& options, int maxConnections,
                           const std::string& token) = 0;
  virtual int addEd2kTask(const std::string& link, const std::string& savePath, const std::string& name,
                          const std::string& token) = 0;
  virtual int addMagnetTask(const std::string& infoHash, const std::string& savePath,
                            const std::string& name, const std::string& token) = 0;
  virtual int startTask(int id) = 0;
  virtual int removeTask(int id) = 0;
  virtual int selectTorrentFiles(int id, const std::vector<int>& fileIndexes) = 0;
  // 0 or more with status filled; -1 when the engine does not know the id.
  virtual int getTaskStatus(int id, TaskStatus* status) = 0;
  virtual int getSubTaskStatus(int id, int fileIndex, TaskStatus* status) = 0;
  virtual void shutdown() = 0;
  // Waits at most timeoutMs milliseconds for what shutdown() set going to end (the
  // engine's own threads then no longer run); true when it has.
  virtual bool waitForShutdown(int timeoutMs) {
    (void)timeoutMs;
    return true;
  }
};

// The real engine: EngineManager::getInstance(), built by the first call that needs it.
class EngineManagerEngine : public DownloadEngine {
 public:
  int addUrlTask(const std::string& url, const std::string& savePath, const std::string& name,
                 const std::string& token) override;
  int addTorrentTask(const std::string& torrentPath, const std::string& name, const std::string& savePath,
                     const std::vector<int>& fileIndexes, const std::string& token) override;
  int addAria2Task(const std::string& url, const std::string& savePath, const std::string& name,
                   const std::map<std::string, std::string>& headers,
                   const std::map<std::string, std::string>& options, int maxConnections,
                   const std::string& token) override;
  int addEd2kTask(const std::string& link, const std::string& savePath, const std::string& name,
                  const std::string& token) override;
  int addMagnetTask(const std::string& infoHash, const std::string& savePath, const std::string& name,
                    const std::string& token) override;
  int startTask(int id) override;
  int removeTask(int id) override;
  int selectTorrentFiles(int id, const std::vector<int>& fileIndexes) override;
  int getTaskStatus(int id, TaskStatus* status) override;
  int getSubTaskStatus(int id, int fileIndex, TaskStatus* status) override;
  // Both do nothing when the engine manager was never built.
  void shutdown() override;
  bool waitForShutdown(int timeoutMs) override;
};

}  // namespace nimbrel
