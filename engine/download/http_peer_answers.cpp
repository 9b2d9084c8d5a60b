// The answers of an HTTP source: what a probe or range answer means for the
// source and the task, and the body read into whole pieces for the write cache.
#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "engine/common/engine_log.h"
#include "engine/common/piece_bitfield.h"
#include "engine/download/content_validator.h"
#include "engine/download/download_bitfield.h"
#include "engine/download/download_resource.h"
#include "engine/download/download_task.h"
#include "engine/download/http_peer_connection.h"
#include "engine/download/http_response_rules.h"
#include "platform/clock.h"

namespace nimbrel {

int64_t HttpPeerConnection::pieceStart(int index) const {
  if (index == 0) return 0;
  return static_cast<int64_t>(index) * taskBitfield->pieceLength - taskBitfield->firstOffset;
}

int HttpPeerConnection::pieceBytes(const PieceState* piece) const {
  return piece->index == 0 ? piece->length - taskBitfield->firstOffset : piece->length;
}

void HttpPeerConnection::prepareRun(int64_t answerStart, int64_t servedLast) {
  // One run of consecutive pieces, each wholly inside the answer; the rest go back.
  int previous = -1;
  bool runEnded = false;
  for (auto entry = requests.begin(); entry != requests.end();) {
    int64_t start = pieceStart(entry->first);
    bool inside = start >= answerStart && start + pieceBytes(entry->second) - 1 <= servedLast;
    if (!runEnded && inside && (previous < 0 || entry->first == previous + 1)) {
      previous = entry->first;
      ++entry;
      continue;
    }
    if (previous >= 0) runEnded = true;
    if (!entry->second->done) task->releaseRequest(entry->first);
    entry = requests.erase(entry);
  }
  if (requests.empty()) return;
  firstPiece = requests.begin()->first;
  lastPiece = requests.rbegin()->first;
  currentPiece = firstPiece;
  held = 0;
  skip = pieceStart(firstPiece) - answerStart;
}

void HttpPeerConnection::releaseRun() {
  if (task && task->isAlive())
    for (auto& entry : requests)
      if (!entry.second->done) task->releaseRequest(entry.first);
  requests.clear();
  held = 0;
}

HttpPeerConnection::Verdict HttpPeerConnection::judgeProbe(const HttpAnswerHead& head) {
  const int status = head.status;
  const char* contentRange = head.find("Content-Range");
  const char* contentLength = head.find("Content-Length");
  if (probe_says_empty(status, contentRange, contentLength)) return Verdict::kEmpty;
  if (status < 200 || status > 299) {
    failure = http_status_is_transient(status) ? "an answer that asks to try later" : "a refusing answer";
    return http_status_is_transient(status) ? Verdict::kTransient : Verdict::kRefused;
  }
  int64_t total = probe_total_length(contentRange, contentLength);
  if (total <= 0) {
    failure = "no file length";
    return Verdict::kPermanent;
  }
  // Another version of the file than the one being downloaded: the task starts
  // over; nothing of this answer is stored (the source itself does answer). The
  // validator is known before the size, so a resume checks its saved one.
  if (!task->acceptContentValidator(sourceUrl(), content_validator(head.find("ETag"), head.find("Last-Modified")),
                                    total)) {
    task->onHttpSourceChecked(this, resource, true);
    return Verdict::kChecked;
  }
  if (task->getTotalLength() == 0) {
    task->setTotalLength(static_cast<uint64_t>(total));
    if (closed || task->isStopped()) return Verdict::kChecked;  // the task could not take that size
  }
  if (task->getTotalLength() != static_cast<uint64_t>(total)) {
    failure = "another file length";
    return Verdict::kPermanent;
  }
  if (status == 200) return startWholeFile(head);
  // The answer may already carry the first pieces.
  int64_t servedLast = -1;
  RangeAnswer answer =
      judge_range_answer(status, contentRange, contentLength, probeStart, probeEnd, total, &servedLast);
  bool data = (answer == RangeAnswer::kPartial || answer == RangeAnswer::kWhole) && servedLast >= 0;
  if (data) {
    becomeDownloadConnection();
    data = peerBitfield && fillRequests(requests) >= 0 && !requests.empty();
    if (data) prepareRun(probeStart, servedLast);
    data = data && !requests.empty();
  }
  if (data) {
    // It counts as a connection of its source before the scheduler opens others,
    // which then take the groups after this one.
    probe = false;
    task->keepProbeConnection(this);
    int64_t bodyLength = parse_decimal(contentLength);
    int64_t wanted = pieceStart(lastPiece) + pieceBytes(requests.rbegin()->second) - probeStart;
    moreThanWanted = bodyLength < 0 || bodyLength > wanted;
    requestStart = probeStart;
    requestEnd = servedLast;
    delivered = false;
    piecesSinceTimer = 0;
    retries = 0;
    connecting = false;
    uint64_t runBytes = 0;
    for (const auto& entry : requests) runBytes += static_cast<uint64_t>(pieceBytes(entry.second));
    timers->arm(ConnectionTimers::REQUEST_TIMER, requestTimeoutSeconds(runBytes));
  }
  task->onHttpSourceChecked(this, resource, true);
  if (closed) return Verdict::kChecked;
  return data ? Verdict::kData : Verdict::kChecked;
}

HttpPeerConnection::Verdict HttpPeerConnection::judgeRange(const HttpAnswerHead& head) {
  const int status = head.status;
  const char* contentRange = head.find("Content-Range");
  const char* contentLength = head.find("Content-Length");
  if (!sameVersion(status, head.find("ETag"), head.find("Last-Modified"), contentRange, contentLength)) {
    failure = "another version of the file";
    return Verdict::kOtherVersion;
  }
  if (status == 200) {
    if (requestStart != 0) ignoresRanges = true;
    return startWholeFile(head);
  }
  int64_t servedLast = -1;
  RangeAnswer answer = judge_range_answer(status, contentRange, contentLength, requestStart, requestEnd,
                                          static_cast<int64_t>(task->getTotalLength()), &servedLast);
  switch (answer) {
    case RangeAnswer::kPartial:
    case RangeAnswer::kWhole: {
      prepareRun(requestStart, servedLast);
      if (requests.empty()) {
        failure = "answers shorter than a piece";
        return Verdict::kPermanent;
      }
      int64_t bodyLength = parse_decimal(contentLength);
      int64_t wanted = pieceStart(lastPiece) + pieceBytes(requests.rbegin()->second) - requestStart;
      moreThanWanted = bodyLength < 0 || bodyLength > wanted;
      return Verdict::kData;
    }
    case RangeAnswer::kOtherFile:
      failure = "another file length";
      return Verdict::kPermanent;
    case RangeAnswer::kIgnoresRanges:  // a 200: read as the whole file above
    case RangeAnswer::kRejected:
      break;
  }
  if (http_status_is_transient(status)) {
    failure = "an answer that asks to try later";
    return Verdict::kTransient;
  }
  failure = status >= 200 && status <= 299 ? "an answer for other bytes" : "a refusing answer";
  return Verdict::kPermanent;
}

HttpPeerConnection::Verdict HttpPeerConnection::startWholeFile(const HttpAnswerHead& head) {
  const char* contentLength = head.find("Content-Length");
  const int64_t total = static_cast<int64_t>(task->getTotalLength());
  if (contentLength && parse_decimal(contentLength) != total) {
    failure = "another file length";
    return Verdict::kPermanent;
  }
  if (!task->mayTakeWholeFile(resource)) {
    failure = "a whole-file answer again after the last one broke off, while another source serves ranges";
    return Verdict::kTransient;
  }
  releaseRun();
  if (probe) becomeDownloadConnection();
  DownloadBitfield* picker = task->getDownloadBitfield();
  if (!peerBitfield || !picker) {
    failure = "no piece state for the whole file";
    return Verdict::kPermanent;
  }
  engine_logf("http source %" PRIu64 ": answer 200 to bytes %" PRId64 "-%" PRId64 "; the whole file is read from it",
              getSerial(), requestStart, requestEnd);
  std::string answered = content_validator(head.find("ETag"), head.find("Last-Modified"));
  if (!task->takeWholeFileStream(this, sourceUrl(), answered) || closed) {
    if (probe && !closed) task->onHttpSourceChecked(this, resource, true);
    return Verdict::kChecked;
  }
  if (picker->takeRun(getSerial(), 0, peerBitfield, &requests) == 0) {
    failure = "no piece to read the whole file into";
    return Verdict::kPermanent;
  }
  wholeFile = true;
  firstPiece = currentPiece = 0;
  lastPiece = requests.rbegin()->first;
  held = 0;
  skip = 0;
  requestStart = 0;
  requestEnd = total - 1;
  moreThanWanted = false;
  delivered = false;
  piecesSinceTimer = 0;
  if (probe) {
    probe = false;
    task->keepProbeConnection(this);
    task->onHttpSourceChecked(this, resource, true);
    if (closed) return Verdict::kChecked;
  }
  retries = 0;
  connecting = false;
  uint64_t runBytes = 0;
  for (const auto& entry : requests) runBytes += static_cast<uint64_t>(pieceBytes(entry.second));
  timers->arm(ConnectionTimers::REQUEST_TIMER, requestTimeoutSeconds(runBytes));
  return Verdict::kData;
}

bool HttpPeerConnection::nextWholeFileRun() {
  int32_t next = lastPiece + 1;
  releaseRun();
  DownloadBitfield* picker = task->getDownloadBitfield();
  if (closed || !picker || next >= picker->getPieceCount()) return false;
  if (picker->takeRun(getSerial(), next, peerBitfield, &requests) == 0) return false;
  firstPiece = currentPiece = next;
  lastPiece = requests.rbegin()->first;
  held = 0;
  return true;
}

void HttpPeerConnection::endWholeFile() {
  if (!wholeFile) return;
  wholeFile = false;
  if (task->isAlive()) task->endWholeFileStream(this);
}

bool HttpPeerConnection::onAnswerHead(const HttpAnswerHead& head) {
  if (closed || !task->isAlive()) return false;
  engine_logf("http source %" PRIu64 ": answer %d to bytes %" PRId64 "-%" PRId64, getSerial(), head.status,
              requestStart, requestEnd);
  if (head.status >= 300 && head.status <= 399) {
    const char* next = head.find("Location");
    location = next ? next : "";
    failure = "a redirect without a Location";
    // Without a Location a probe counts it as a refusal, a range request as the end.
    verdict = !location.empty() ? Verdict::kRedirect : probe ? Verdict::kRefused : Verdict::kPermanent;
  } else {
    verdict = probe ? judgeProbe(head) : judgeRange(head);
  }
  if (verdict == Verdict::kData && !closed && resource && !answering) {
    answering = true;
    source_note_answering(resource);
  }
  return verdict == Verdict::kData && !closed;
}

bool HttpPeerConnection::onAnswerBody(const uint8_t* data, size_t length) {
  if (closed || verdict != Verdict::kData) return false;
  backoffSeconds = 0;
  if (resource) source_note_bytes(resource);
  for (;;) {
    if (!consumeBytes(data, length)) return !closed && inFlight;
    // The run is in. Whatever else the body holds (a server that sends more than
    // asked) is not wanted: the connection is dropped.
    if (!wholeFile) return !moreThanWanted && !closed;
    // A whole-file answer goes on with the next run; past the last piece nothing
    // more is wanted.
    if (!nextWholeFileRun()) return length == 0 && !closed;
    if (length == 0) return true;
  }
}

bool HttpPeerConnection::consumeBytes(const uint8_t*& data, size_t& available) {
  if (skip > 0) {
    size_t dropped = static_cast<size_t>(std::min<int64_t>(skip, static_cast<int64_t>(available)));
    data += dropped;
    skip -= static_cast<int64_t>(dropped);
    available -= dropped;
  }
  while (currentPiece <= lastPiece) {
    if (closed || available == 0) return false;
    auto entry = requests.find(currentPiece);
    if (entry == requests.end()) return false;  // the run has lost a piece: the rest is not read
    const int wanted = pieceBytes(entry->second);
    if (wanted <= 0 || wanted > kPieceBytes) return false;
    if (held == 0 && available >= static_cast<size_t>(wanted)) {
      // Every whole piece the bytes hold goes to the file in one write, in place.
      int count = 0;
      size_t bytes = 0;
      for (auto next = entry; next != requests.end() && next->first == currentPiece + count; ++next) {
        int length = pieceBytes(next->second);
        if (next->second->done || length <= 0 || length > kPieceBytes || available - bytes < static_cast<size_t>(length))
          break;
        bytes += static_cast<size_t>(length);
        ++count;
      }
      if (count == 0) count = 1, bytes = static_cast<size_t>(wanted);  // a piece another connection brought
      deliverPieces(currentPiece, count, data, bytes);
      data += bytes;
      available -= bytes;
      currentPiece += count;
      continue;
    }
    size_t take = std::min(available, static_cast<size_t>(wanted - held));
    memcpy(area + held, data, take);
    held += static_cast<int32_t>(take);
    data += take;
    available -= take;
    if (held < wanted) return false;
    held = 0;
    deliverPieces(currentPiece, 1, area, static_cast<size_t>(wanted));
    currentPiece += 1;
  }
  return true;
}

void HttpPeerConnection::deliverPieces(int first, int count, const uint8_t* data, size_t bytes) {
  delivered = true;
  piecesSinceTimer += count;
  if (resource) {
    resource->delivered = true;
    if (!wholeFile) resource->rangesServed = true;
  }
  auto entry = requests.find(first);
  if (entry == requests.end() || entry->second->done) return;  // another connection brought it first (end game)
  int64_t stored = task->storeReceivedRun(first, count, data, static_cast<int64_t>(bytes));
  if (stored >= 0) {
    downsz += bytes;
    return;
  }
  // Not written: the task made the pieces missing again and dropped their
  // requests; the rest of the run goes on without them.
  for (int piece = first; piece < first + count; ++piece) requests.erase(piece);
}

void HttpPeerConnection::onAnswerEnd(const HttpAnswerEnd& end) {
  if (closed) return;
  inFlight = false;
  stopAnswering();
  endWholeFile();
  Verdict decided = verdict;
  verdict = Verdict::kPending;
  if (!end.answered) {
    releaseRun();
    if (end.failure == HttpFailure::kUntrusted || end.failure == HttpFailure::kRefused)
      onPermanentFailure(http_failure_name(end.failure));
    else
      onTransientFailure(http_failure_name(end.failure), end.failure == HttpFailure::kConnect);
    return;
  }
  switch (decided) {
    case Verdict::kData: {
      // Without a single piece, and with pieces of the run still missing (no other
      // connection brought them), the answer was no use: a wait before the next.
      bool useless = !delivered && std::any_of(requests.begin(), requests.end(),
                                               [](const auto& entry) { return !entry.second->done; });
      releaseRun();
      if (useless) {
        onTransientFailure(end.failure == HttpFailure::kNone ? "an answer without the pieces asked for"
                                                             : http_failure_name(end.failure));
        return;
      }
      (void)onPollTimer();  // the next run at once
      return;
    }
    case Verdict::kRedirect:
      followRedirect(location);
      return;
    case Verdict::kEmpty:
      if (task->getTotalLength() != 0) {
        onPermanentFailure("another file length");
        return;
      }
      task->completeEmptyFile();
      if (!closed) task->onHttpSourceChecked(this, resource, true);
      close();
      return;
    case Verdict::kTransient:
      releaseRun();
      onTransientFailure(failure, true);
      return;
    case Verdict::kRefused:
      onRefusedProbe(failure);
      return;
    case Verdict::kPermanent:
      onPermanentFailure(failure);
      return;
    case Verdict::kChecked:
      close();
      return;
    case Verdict::kOtherVersion:
      releaseRun();
      close();
      return;
    case Verdict::kPending:
      releaseRun();
      onTransientFailure(http_failure_name(end.failure));
      return;
  }
}

void HttpPeerConnection::onRequestTimeout() {
  if (closed || requests.empty()) return;
  if (piecesSinceTimer > 0) {
    // Slow, but whole pieces arrive: another period for what is left.
    piecesSinceTimer = 0;
    uint64_t left = 0;
    for (const auto& entry : requests)
      if (entry.first >= currentPiece) left += static_cast<uint64_t>(pieceBytes(entry.second));
    timers->arm(ConnectionTimers::REQUEST_TIMER, requestTimeoutSeconds(left));
    return;
  }
  engine_logf("http source %" PRIu64 ": no whole piece within the request time-out", getSerial());
  releaseClient();
  releaseRun();
  // The answer is over, as at its end: no longer counted as answering, and a
  // whole-file answer no longer keeps the other connections out.
  stopAnswering();
  endWholeFile();
  onTransientFailure("no whole piece in time");
}

}  // namespace nimbrel
