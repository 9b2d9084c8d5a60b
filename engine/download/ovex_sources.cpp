/*
 * Turns one entry of a resource reply into a download source marked fromService, which makes its
 * connection run as a server query instead of a peer.
 */
#include "engine/download/ovex_sources.h"

#include <arpa/inet.h>

#include <cstring>

#include "engine/common/resource_reply.h"
#include "engine/download/download_resource.h"
#include "engine/download/ovex_tracker_client.h"

namespace nimbrel {

DownloadResource* make_ovex_service_source(const ResourceReplySource& entry) {
  if (entry.type != REPLY_SOURCE_OVEX || !OvexTrackerClient::running()) return nullptr;
  auto* source = new DownloadResource();
  // Checked before the copy below, which reads as many bytes as the source's own id holds.
  if (entry.fileId.size() != source->fileId.size()) {
    delete source;
    return nullptr;
  }
  source->type = RESOURCE_TYPE_OVEX;
  source->host = entry.host;
  source->port = entry.port;
  source->ipv4 = htonl(entry.ipv4);
  memcpy(source->fileId.data(), entry.fileId.data(), source->fileId.size());
  source->hasFileId = true;
  source->fromService = true;
  return source;
}

}  // namespace nimbrel
