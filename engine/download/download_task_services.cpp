// What a download task asks of the product resource service (sources, size and
// piece hashes before the download; off while no service endpoint and key are
// configured, and the task then runs on its own link) and what it reports to it
// afterwards (the finished file's hashes), and the engine's builder of tasks.
#include "engine/bittorrent/torrent_download_task.h"
#include "engine/common/engine_config.h"
#include "engine/download/aria2_download_task.h"
#include "engine/download/download_local_server.h"
#include "engine/download/download_resource.h"
#include "engine/download/download_task.h"
#include "engine/download/engine_manager.h"
#include "engine/download/hash_upload.h"
#include "engine/download/magnet_download_task.h"
#include "engine/download/ovex_sources.h"
#include "engine/download/resource_query.h"
#include "engine/download/tarn_peer_connection.h"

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
  if (reply.hasBlobs) {
    // Replaced in place: the Tarn sources point at this record.
    if (!serviceBlobs) serviceBlobs = std::make_unique<ServiceBlobs>();
    serviceBlobs->blobA.assign(reply.blobA.begin(), reply.blobA.end());
    serviceBlobs->blobB.assign(reply.blobB.begin(), reply.blobB.end());
  }
  uint64_t length = resource_reply_total_length(type, totalLength, reply);
  if (length != totalLength) setTotalLength(length);
  for (const ResourceReplySource& named : reply.sources) {
    if (named.type == REPLY_SOURCE_TARN) {
      std::unique_ptr<DownloadResource> peer = make_tarn_source(named, serviceBlobs.get());
      if (!hasResource(peer.get())) addResource(peer.release());
      continue;
    }
    if (named.type == REPLY_SOURCE_OVEX) {
      std::unique_ptr<DownloadResource> source(make_ovex_service_source(named));
      if (source && !hasResource(source.get())) addResource(source.release());
      continue;
    }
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
  // an empty reply ends the cycle and names nothing more.
  return resourceQuery && resourceQuery->isRunning() && !resourceQuery->isFinished() &&
         resourceQuery->getAttempts() == 0;
}

void DownloadTask::cancelResourceQuery() {
  if (resourceQuery) resourceQuery->stop();
}

int DownloadTask::getErrorCode() {
  // Why the task failed comes first; until then, the resource query's answer.
  if (int failure = failureCode.load()) return failure;
  return resourceQuery ? resourceQuery->getErrorCode() : errorCode;
}

void DownloadTask::startHashUpload() { uploadFileHash(filePath, url, name, totalLength, verified); }

void DownloadTask::uploadFileHash(const std::string& filePath, const std::string& url, const std::string& name,
                                  uint64_t totalLength, bool verified) {
  const std::string& endpoint = EngineConfig::getInstance()->btServiceHost;
  // The service is off (no host set): nothing of the file is copied for it.
  if (endpoint.empty()) return;
  HashUploader::instance().upload({filePath, url, name, totalLength, verified}, endpoint);
}

std::string DownloadTask::rewordScore(const std::string& first, const std::string& second) {
  const EngineConfig* config = EngineConfig::getInstance();
  return reword_score(first, second, config->btServiceHost, config->resourceServiceKey, config->getClientId());
}

BaseDownloadTask* makeBuiltinTask(const TaskInfo& record, int type) {
  switch (type) {
    case TASK_TYPE_URL:
    case TASK_TYPE_ED2K:
    case TASK_TYPE_TORRENT_FILE:
      return new DownloadTask(record.id, record.name, record.savePath, record.fileSize, record.url, type,
                              record.fileIndex, record.hash, record.token);
    case TASK_TYPE_TORRENT:
      return makeTorrentTask(record);
    case TASK_TYPE_MAGNET:
      return new MagnetDownloadTask(record.id, record.name, record.savePath, record.hash, record.token);
    case TASK_TYPE_ARIA2:
      return makeAria2Task(record, type);
    default:
      return nullptr;
  }
}

}  // namespace nimbrel
