// "/play": streams the bytes of a download that are on disk to a video player, as
// file segments that the HTTP library sends straight from the file, waiting for
// bytes that are not there yet and steering the download towards them.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/bittorrent/torrent_download_task.h"
#include "engine/download/aria2_download_task.h"
#include "engine/download/byte_range.h"
#include "engine/download/download_local_server.h"
#include "engine/download/download_task.h"
#include "engine/download/file_descriptor_pool.h"
#include "engine/download/http_header_fields.h"
#include "engine/download/local_http_handlers.h"
#include "engine/download/local_http_request.h"

namespace nimbrel {

// One "/play" request, from its handler until its stream ends. Owned by the
// handlers; libevent holds it as the argument of its timer, of the connection's
// close callback and of the pending chunk's completion callback, and all three are
// detached before it is freed.
struct PlayRequest {
  LocalHttpHandlers* handlers = nullptr;
  int id = 0;
  int index = -1;               // file index; -1 for a single-file task
  event_base* base = nullptr;
  evhttp_request* request = nullptr;  // null once the connection has freed it
  bool closed = false;          // the client's connection has closed
  bool headOnly = false;        // a HEAD request: headers, no body
  bool replyStarted = false;    // status and headers handed to the connection
  uint64_t start = 0;           // first byte of the answered range
  uint64_t end = 0;             // last byte of the answered range, inclusive
  uint64_t pos = 0;             // next byte to send
  bool hasRange = false;
  std::string range;            // the request's Range header
  uint64_t total = 0;           // bytes of the file
  event* timer = nullptr;       // retry timer: startPlay before the reply, then sendNextChunk
};

namespace {

std::atomic<PlayWaitDelay> waitDelay{nullptr};

// A player sends nothing while it receives or waits for the body, so the server's
// read timeout would cut every stream after kTimeoutSeconds: while a play request
// streams, its connection keeps only the write timeout (a player that stops
// reading). streaming false restores both for the next request on the connection.
void setStreamTimeouts(evhttp_request* request, bool streaming) {
  evhttp_connection* connection = request ? evhttp_request_get_connection(request) : nullptr;
  bufferevent* buffered = connection ? evhttp_connection_get_bufferevent(connection) : nullptr;
  if (!buffered) return;
  timeval timeout = LocalHttpHandlers::waitTime(LocalHttpHandlers::kTimeoutSeconds);
  bufferevent_set_timeouts(buffered, streaming ? nullptr : &timeout, &timeout);
}

}  // namespace

LocalHttpHandlers::PlayTarget::~PlayTarget() {
  if (fd >= 0) ::close(fd);
}

uint64_t LocalHttpHandlers::PlayTarget::totalLength() const {
  return kind == ARIA2 ? aria2->getTotalLength() : download->getTotalLength();
}

int LocalHttpHandlers::PlayTarget::findAvailableRange(uint64_t offset, uint64_t wanted,
                                                      DownloadResRange* out) const {
  return kind == ARIA2 ? aria2->findAvailableRange(offset, wanted, out)
                       : download->findAvailableRange(offset, wanted, out);
}

std::string LocalHttpHandlers::PlayTarget::filePath() const {
  return kind == ARIA2 ? aria2->getFilePath() : download->getFilePath();
}

void LocalHttpHandlers::PlayTarget::steer(uint64_t offset) const {
  if (kind == ARIA2)
    (void)aria2->switchToStreaming();
  else
    download->setPlayPosition(offset);
}

LocalHttpHandlers::LocalHttpHandlers(DownloadLocalServer* server, event_base* base)
    : server(server), base(base), guard(base) {}

LocalHttpHandlers::~LocalHttpHandlers() {
  std::set<PlayRequest*> remaining;
  remaining.swap(open);
  for (PlayRequest* play : remaining) {
    if (play->request && !evhttp_request_get_connection(play->request)) evhttp_request_free(play->request);
    if (play->timer) event_free(play->timer);
    delete play;
  }
}

void LocalHttpHandlers::registerOn(evhttp* http, evhttp_bound_socket* bound) {
  guard.install(http, bound);
  evhttp_set_cb(http, "/play", onPlayRequest, this);
  evhttp_set_cb(http, "/down_info", onDownInfoRequest, this);
  evhttp_set_gencb(http, onOtherRequest, this);
}

void LocalHttpHandlers::onOtherRequest(evhttp_request* request, void* handlers) {
  static_cast<LocalHttpHandlers*>(handlers)->guard.headComplete(request);
  // The HTTP library's own page for an unknown path; the connection stays open.
  char* path = evhttp_htmlescape(evhttp_request_get_uri(request));
  evbuffer* body = evbuffer_new();
  if (body)
    evbuffer_add_printf(body,
                        "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1>"
                        "<p>The requested URL %s was not found on this server.</p></body></html>\n",
                        path ? path : "");
  evhttp_send_reply(request, 404, "Not Found", body);
  if (body) evbuffer_free(body);
  free(path);
}

void LocalHttpHandlers::setWaitDelay(PlayWaitDelay delay) { waitDelay.store(delay); }

BaseDownloadTask* LocalHttpHandlers::findTask(int id) const { return server->lookupTask(id); }

void LocalHttpHandlers::onPlayRequest(evhttp_request* request, void* handlers) {
  static_cast<LocalHttpHandlers*>(handlers)->handlePlay(request);
}

void LocalHttpHandlers::onPlayTimer(int, short, void* argument) {
  auto* play = static_cast<PlayRequest*>(argument);
  if (play->replyStarted)
    play->handlers->sendNextChunk(play);
  else
    play->handlers->startPlay(play);
}

void LocalHttpHandlers::onChunkSent(evhttp_connection*, void* argument) {
  auto* play = static_cast<PlayRequest*>(argument);
  play->handlers->sendNextChunk(play);
}

void LocalHttpHandlers::onPlayConnectionClosed(evhttp_connection*, void* argument) {
  auto* play = static_cast<PlayRequest*>(argument);
  play->closed = true;
  // A request still attached to its connection is freed with it; one the
  // connection let go of (the reply was not finished) is ours to free.
  if (play->request && evhttp_request_get_connection(play->request)) play->request = nullptr;
  // Released on the next loop turn, whatever it was waiting for: a chunk pending
  // on the closed connection would never complete.
  play->handlers->waitAndRetry(play, 0);
}

void LocalHttpHandlers::handlePlay(evhttp_request* request) {
  if (!request) return;
  guard.headComplete(request);
  if (!checkRequestHead(request, server->getHttpPort())) return;
  std::map<std::string, std::string> query;
  if (!readRequestQuery(request, &query)) return;
  int id = 0, index = -1;
  if (!wholeNumber(query["id"], &id)) {
    sendTextReply(request, 400, "id error.");
    return;
  }
  auto indexText = query.find("index");
  if (indexText != query.end() && !wholeNumber(indexText->second, &index)) {
    sendTextReply(request, 400, "index error.");
    return;
  }

  auto* play = new PlayRequest();
  play->handlers = this;
  play->id = id;
  play->index = index;
  play->base = base;
  play->request = request;
  play->headOnly = evhttp_request_get_command(request) == EVHTTP_REQ_HEAD;
  // "file" is not used to open anything: only files of the engine's own tasks are served.
  // Range lines repeated are one list: several ranges, which are not served as such.
  play->hasRange = header_field(evhttp_request_get_input_headers(request), "Range", &play->range);
  play->timer = evtimer_new(base, onPlayTimer, play);
  if (!play->timer) {
    delete play;
    evhttp_send_error(request, 500, nullptr);
    return;
  }
  open.insert(play);
  // Watched from the start: a client may leave while the task's size is unknown.
  if (evhttp_connection* connection = evhttp_request_get_connection(request))
    guard.setCloseHook(connection, onPlayConnectionClosed, play);
  setStreamTimeouts(request, true);
  startPlay(play);
}

void LocalHttpHandlers::findTarget(int id, int index, PlayTarget* target) {
  if (BaseDownloadTask* task = findTask(id)) {
    switch (task->getType()) {
      case TASK_TYPE_ED2K:
      case TASK_TYPE_URL:
        if (auto* download = dynamic_cast<DownloadTask*>(task)) {
          target->kind = PlayTarget::DOWNLOAD;
          target->download = download;
          return;
        }
        break;
      case TASK_TYPE_TORRENT:
        // The file task of `index` (-1 meaning 0) of a torrent, or the file it
        // finished as.
        if (auto* torrent = dynamic_cast<TorrentDownloadTask*>(task)) {
          int fileIndex = index == -1 ? 0 : index;
          if (DownloadTask* file = torrent->getSubTaskForPlay(fileIndex)) {
            target->kind = PlayTarget::DOWNLOAD;
            target->download = file;
            return;
          }
          if (FileDescriptorPool::Handle finished = torrent->getFinishedFile(fileIndex)) {
            FileDescriptorPool::Lease held = FileDescriptorPool::instance().lease(finished);
            int fd = held ? fcntl(held.descriptor(), F_DUPFD_CLOEXEC, 0) : -1;
            struct stat info {};
            if (fd >= 0 && fstat(fd, &info) == 0) {
              target->kind = PlayTarget::SERVED_FILE;
              target->fd = fd;
              target->fileSize = static_cast<uint64_t>(info.st_size);
              return;
            }
            if (fd >= 0) ::close(fd);
          }
        }
        break;
      case TASK_TYPE_ARIA2:
        if (auto* aria2 = dynamic_cast<Aria2DownloadTask*>(task)) {
          target->kind = PlayTarget::ARIA2;
          target->aria2 = aria2;
          return;
        }
        break;
      default:
        break;
    }
  }
  auto served = servedFiles.find({id, index});
  if (served == servedFiles.end()) return;
  int fd = ::open(served->second.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return;
  }
  target->kind = PlayTarget::SERVED_FILE;
  target->fd = fd;
  target->fileSize = static_cast<uint64_t>(info.st_size);
}

timeval LocalHttpHandlers::waitTime(int seconds) {
  PlayWaitDelay delay = waitDelay.load();
  int64_t micros = delay ? delay(seconds) : int64_t{seconds} * 1000000;
  if (micros < 0) micros = 0;
  return timeval{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
}

void LocalHttpHandlers::waitAndRetry(PlayRequest* play, int seconds) {
  timeval wait = waitTime(seconds);
  evtimer_add(play->timer, &wait);
}

bool LocalHttpHandlers::releaseIfClosed(PlayRequest* play) {
  if (!play->closed && play->request && evhttp_request_get_connection(play->request)) return false;
  // The connection is gone: a request it let go of is freed here.
  if (play->request && !evhttp_request_get_connection(play->request)) evhttp_request_free(play->request);
  play->request = nullptr;
  release(play);
  return true;
}

void LocalHttpHandlers::finish(PlayRequest* play) {
  if (play->request) {
    if (evhttp_connection* connection = evhttp_request_get_connection(play->request))
      guard.setCloseHook(connection, nullptr, nullptr);
    setStreamTimeouts(play->request, false);
    // Without a connection this frees the request.
    evhttp_send_reply_end(play->request);
    play->request = nullptr;
  }
  release(play);
}

void LocalHttpHandlers::release(PlayRequest* play) {
  if (play->request) {
    if (evhttp_connection* connection = evhttp_request_get_connection(play->request))
      guard.setCloseHook(connection, nullptr, nullptr);
    setStreamTimeouts(play->request, false);
  }
  open.erase(play);
  if (play->timer) event_free(play->timer);
  delete play;
}

void LocalHttpHandlers::startPlay(PlayRequest* play) {
  if (releaseIfClosed(play)) return;
  PlayTarget target;
  findTarget(play->id, play->index, &target);
  evhttp_request* request = play->request;
  if (target.kind == PlayTarget::NONE) {
    release(play);  // detaches the close callback before the reply may free the connection
    evhttp_send_reply(request, 503, "Client", nullptr);
    return;
  }
  uint64_t total = target.isTask() ? target.totalLength() : target.fileSize;
  if (total == 0 && target.isTask()) {
    waitAndRetry(play, kSizeWaitSeconds);  // the task does not know its size yet
    return;
  }
  play->total = total;
  evkeyvalq* headers = evhttp_request_get_output_headers(request);
  char text[96];
  ByteRange range = parseByteRange(play->hasRange ? play->range.c_str() : nullptr, total);
  if (range.kind == ByteRange::UNSATISFIABLE || total == 0) {
    int code = total == 0 ? 200 : 416;
    if (total != 0) {
      snprintf(text, sizeof text, "bytes */%" PRIu64, total);
      evhttp_add_header(headers, "Content-Range", text);
    }
    evhttp_add_header(headers, "Content-Length", "0");
    release(play);
    evhttp_send_reply(request, code, total == 0 ? "OK" : "Range Not Satisfiable", nullptr);
    return;
  }
  int code = 200;
  const char* reason = "OK";
  if (range.kind == ByteRange::PARTIAL) {
    snprintf(text, sizeof text, "bytes %" PRIu64 "-%" PRIu64 "/%" PRIu64, range.start, range.end, total);
    evhttp_add_header(headers, "Content-Range", text);
    code = 206;
    reason = "Partial Content";
  }
  snprintf(text, sizeof text, "%" PRIu64, range.end - range.start + 1);
  evhttp_add_header(headers, "Content-Length", text);
  evhttp_add_header(headers, "Accept-Ranges", "bytes");
  evhttp_add_header(headers, "Content-Type", "video/mp4");
  // An informational header only: the body is raw bytes of Content-Length.
  evhttp_add_header(headers, "Transfer_Encoding", "chunked");
  play->start = range.start;
  play->end = range.end;
  play->pos = range.start;
  play->replyStarted = true;
  evhttp_send_reply_start(request, code, reason);
  if (play->headOnly) {
    finish(play);
    return;
  }
  if (target.isTask()) target.steer(play->start);
  sendNextChunk(play);
}

void LocalHttpHandlers::sendNextChunk(PlayRequest* play) {
  if (releaseIfClosed(play)) return;
  if (play->pos > play->end) {
    finish(play);  // every byte was sent
    return;
  }
  PlayTarget target;
  findTarget(play->id, play->index, &target);
  int fd = -1;
  uint64_t length = 0;
  switch (target.kind) {
    case PlayTarget::DOWNLOAD:
    case PlayTarget::ARIA2: {
      DownloadResRange available;
      if (target.findAvailableRange(play->pos, play->end - play->pos + 1, &available) != 1 ||
          available.length <= 0) {
        target.steer(play->pos);
        waitAndRetry(play, kDataWaitSeconds);
        return;
      }
      const std::string path = target.filePath();
      if (target.kind == PlayTarget::DOWNLOAD) {
        // The download's own file, through the engine's pool: the file it wrote
        // and checked, never another one put at its path since.
        FileDescriptorPool::Lease held = FileDescriptorPool::instance().lease(target.download->fileForReading());
        fd = held ? fcntl(held.descriptor(), F_DUPFD_CLOEXEC, 0) : -1;
      } else {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      }
      if (fd < 0) {
        finish(play);
        return;
      }
      servedFiles[{play->id, play->index}] = path;
      length = static_cast<uint64_t>(available.length);
      break;
    }
    case PlayTarget::SERVED_FILE:
      if (play->pos >= target.fileSize) {
        finish(play);  // the file is shorter than when the reply started
        return;
      }
      std::swap(fd, target.fd);
      length = std::min(play->end - play->pos + 1, target.fileSize - play->pos);
      break;
    case PlayTarget::NONE:
      finish(play);
      return;
  }
  length = std::min(length, kMaxChunkBytes);
  evbuffer_file_segment* segment =
      evbuffer_file_segment_new(fd, static_cast<ev_off_t>(play->pos), static_cast<ev_off_t>(length),
                                EVBUF_FS_CLOSE_ON_FREE);
  if (!segment) {
    ::close(fd);
    finish(play);
    return;
  }
  evbuffer* chunk = evbuffer_new();
  bool added = chunk && evbuffer_add_file_segment(chunk, segment, 0, static_cast<ev_off_t>(length)) == 0;
  evbuffer_file_segment_free(segment);  // the chunk holds its own reference
  if (!added) {
    if (chunk) evbuffer_free(chunk);
    finish(play);
    return;
  }
  play->pos += length;
  evhttp_send_reply_chunk_with_cb(play->request, chunk, onChunkSent, play);
  evbuffer_free(chunk);
}

}  // namespace nimbrel
