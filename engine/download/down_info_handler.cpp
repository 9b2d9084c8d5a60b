// "/down_info": a plain diagnostic page listing the peer connections of a torrent task.
#include <event2/buffer.h>
#include <event2/http.h>
#include <map>
#include <string>

#include "engine/download/base_download_task.h"
#include "engine/download/download_local_server.h"
#include "engine/download/local_http_handlers.h"
#include "engine/download/local_http_request.h"
#include "engine/download/task_types.h"

namespace nimbrel {

void LocalHttpHandlers::onDownInfoRequest(evhttp_request* request, void* handlers) {
  static_cast<LocalHttpHandlers*>(handlers)->handleDownInfo(request);
}

void LocalHttpHandlers::handleDownInfo(evhttp_request* request) {
  if (!request) return;
  guard.headComplete(request);
  if (!checkRequestHost(request, server->getHttpPort())) return;
  std::map<std::string, std::string> query;
  if (!readRequestQuery(request, &query)) return;
  int id = 0;
  BaseDownloadTask* task = wholeNumber(query["id"], &id) ? findTask(id) : nullptr;
  if (!task || task->getType() != TASK_TYPE_TORRENT) {
    sendTextReply(request, 400, "error taskid.");
    return;
  }
  // One line per peer connection of the torrent ("\tip:...\tisConnected:..." and
  // the other fields) follows the count once torrent tasks list their connections.
  unsigned count = 0;
  std::string page = "conn:" + std::to_string(count) + "</br>";
  evbuffer* body = evbuffer_new();
  if (body) evbuffer_add(body, page.data(), page.size());
  evhttp_send_reply(request, 200, "OK", body);
  if (body) evbuffer_free(body);
}

}  // namespace nimbrel
