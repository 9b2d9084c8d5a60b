// What a download task asks of the product resource service: sources, size and
// piece hashes before the download. Off while no service endpoint and key are
// configured; the task then runs on its own link.
#include "engine/common/engine_config.h"
#include "engine/download/aria2_download_task.h"
#include "engine/download/download_local_server.h"
#include "engine/download/download_resource.h"
#include "engine/download/download_task.h"
#include "engine/download/engine_manager.h"
#include "engine/download/resource_query.h"

namespace nimbrel {

void DownloadTask::startResourceQuery() {
  ResourceServiceEndpoints endpoints = ResourceServiceEndpoints::fromConfig();
  if (!endpoints.enabled()) return;
  ResourceQueryCallbacks callbacks;
  callbacks.fields = [this] {
    ResourceQueryFields fields;
    fields.token = token;
    fields.clientId = EngineConfig::getInstance()->getClientId();
    fields.taskType = type;
    fields.name = name;
    fields.totalLength = totalLength;
    fields.url = url;
    fields.hash = hash;
    fields.fileIndex = static_cast<uint32_t>(fileIndex);
    return fields;
  };
  callbacks.needsHashes = [this] { return pieceHashes.empty(); };
  callbacks.onReply = [this](const ResourceReply& reply) { applyResourceReply(reply); };
  resourceQuery = std::make_unique<ResourceQuery>(EngineManager::getInstance()->getLocalServer(), endpoints,
                                                  std::move(callbacks), resourceQueryTiming);
  if (resourceQuery->start() != 0) resourceQuery.reset();
}

void DownloadTask::applyResourceReply(const ResourceReply& reply) {
  if (!reply.hasContent || stopped) return;
  if (reply.hasBlobs && !serviceBlobs) {
    serviceBlobs = std::make_unique<ServiceBlobs>();
    serviceBlobs->blobA.assign(reply.blobA.begin(), reply.blobA.end());
    serviceBlobs->blobB.assign(reply.blobB.begin(), reply.blobB.end());
  }
  uint64_t length = resource_reply_total_length(type, totalLength, reply);
  if (length != totalLength) setTotalLength(length);
  for (const ResourceReplySource& named : reply.sources) {
    // Only URL sources: the Tarn and Ovex peer networks are not part of this build.
    if (named.type != REPLY_SOURCE_HTTP && named.type != REPLY_SOURCE_MIRROR) continue;
    auto source = std::make_unique<DownloadResource>();
    source->type = named.type == REPLY_SOURCE_HTTP ? RESOURCE_TYPE_HTTP : RESOURCE_TYPE_MIRROR;
    source->url = named.url;
    source->headers = named.headers;
    source->mirrorInterval = named.mirrorInterval;
    if (hasResource(source.get())) continue;
    addResource(source.release());
  }
  if (resource_reply_takes_hashes(!pieceHashes.empty(), reply))
    setPieceHashes(static_cast<int>(reply.hashPieceLength), reply.pieceHashes);
  scheduleSources();
}

bool DownloadTask::resourceQueryPending() const {
  // Until the first cycle has had its answers, sources may still be on their way;
  // an empty reply ends the cycle with nothing more to come.
  return resourceQuery && resourceQuery->isRunning() && !resourceQuery->isFinished() &&
         resourceQuery->getAttempts() == 0;
}

void DownloadTask::cancelResourceQuery() {
  if (resourceQuery) resourceQuery->stop();
}

int DownloadTask::getErrorCode() { return resourceQuery ? resourceQuery->getErrorCode() : errorCode; }

void DownloadTask::startHashUpload() {}

BaseDownloadTask* makeBuiltinTask(const TaskInfo& record, int type) {
  switch (type) {
    case TASK_TYPE_URL:
    case TASK_TYPE_ED2K:
    case TASK_TYPE_TORRENT_FILE:
      return new DownloadTask(record.id, record.name, record.savePath, record.fileSize, record.url, type,
                              record.fileIndex, record.hash, record.token);
    case TASK_TYPE_ARIA2:
      return makeAria2Task(record, type);
    default:
      return nullptr;
  }
}

}  // namespace nimbrel
