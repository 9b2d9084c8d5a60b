// "/down_info": a plain diagnostic page listing the peer connections of a torrent task.
#include <event2/buffer.h>
#include <event2/http.h>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine/bittorrent/torrent_download_task.h"
#include "engine/bittorrent/torrent_peer_connection.h"
#include "engine/common/engine_clock.h"
#include "engine/download/base_download_task.h"
#include "engine/download/download_local_server.h"
#include "engine/download/local_http_handlers.h"
#include "engine/download/local_http_request.h"
#include "engine/download/task_types.h"

namespace nimbrel {

// libevent callbacks are plain functions, so the handlers object travels as the untyped argument
// and is cast back here.
void LocalHttpHandlers::onDownInfoRequest(evhttp_request* request, void* handlers) {
  static_cast<LocalHttpHandlers*>(handlers)->handleDownInfo(request);
}

void LocalHttpHandlers::handleDownInfo(evhttp_request* request) {
  if (!request) return;
  guard.headComplete(request);
  if (!checkRequestHead(request, server->getHttpPort())) return;
  std::map<std::string, std::string> query;
  if (!readRequestQuery(request, &query)) return;
  int id = 0;
  // A missing id reads as an empty string; an id that is no whole number and one without a task
  // both end in the same 400 answer as a task of another type.
  BaseDownloadTask* task = wholeNumber(query["id"], &id) ? findTask(id) : nullptr;
  if (!task || task->getType() != TASK_TYPE_TORRENT) {
    sendTextReply(request, 400, "error taskid.");
    return;
  }
  // The count, then one line per peer connection of the torrent.
  std::vector<TorrentPeerConnection*> connections;
  // Should the object not be a TorrentDownloadTask despite its type, the list stays empty and the
  // page reports conn:0.
  if (auto* torrent = dynamic_cast<TorrentDownloadTask*>(task)) connections = torrent->getConnections();
  std::string page = "conn:" + std::to_string(connections.size()) + "</br>";
  int64_t now = now_us() / 1000000;
  for (TorrentPeerConnection* connection : connections) {
    page += "\tip:" + connection->getHost();
    // The flags widen to 0 or 1, so that one loop prints them and the byte counts alike. The age
    // in seconds is held at 0 when the creation time lies ahead of now, as the unsigned field
    // would otherwise show a huge number.
    const std::pair<const char*, uint64_t> fields[] = {
        {"isConnected", connection->isConnected()},
        {"isClosed", connection->isClosed()},
        {"is_handshake", connection->isHandshake()},
        {"peer_unchoking", connection->peerUnchoking()},
        {"peer_interested", connection->peerInterested()},
        {"peer_enable_dht", connection->peerEnableDht()},
        {"am_unchoking", connection->amUnchoking()},
        {"am_interested", connection->amInterested()},
        {"downsz", connection->getDownsz()},
        {"uploadsz", connection->getUploadsz()},
        {"time", static_cast<uint64_t>(std::max<int64_t>(0, now - connection->getCreateTime()))},
    };
    for (const auto& field : fields) page += std::string("\t") + field.first + ":" + std::to_string(field.second);
    page += "</br>";
  }
  evbuffer* body = evbuffer_new();
  if (body) evbuffer_add(body, page.data(), page.size());
  // Without a buffer the reply goes out with an empty body. The call moves the bytes out of body
  // but does not take the buffer itself, which is freed here.
  evhttp_send_reply(request, 200, "OK", body);
  if (body) evbuffer_free(body);
}

}  // namespace nimbrel
