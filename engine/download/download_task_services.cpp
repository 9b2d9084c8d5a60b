// What a download task asks of the product resource service: sources, size and
// piece hashes before the download, and the hash report after it. Both are off
// while no service endpoint is configured.
#include "engine/download/download_task.h"
#include "engine/download/engine_manager.h"

namespace nimbrel {

bool DownloadTask::resourceQueryPending() const { return false; }

void DownloadTask::cancelResourceQuery() {}

void DownloadTask::startHashUpload() {}

BaseDownloadTask* makeBuiltinTask(const TaskInfo& record, int type) {
  switch (type) {
    case TASK_TYPE_URL:
    case TASK_TYPE_ED2K:
    case TASK_TYPE_TORRENT_FILE:
      return new DownloadTask(record.id, record.name, record.savePath, record.fileSize, record.url, type,
                              record.fileIndex, record.hash, record.token);
    default:
      return nullptr;
  }
}

}  // namespace nimbrel
