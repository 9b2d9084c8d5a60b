// The answers of an HTTP source: what a probe or range answer means for the
// source and the task, and the body read into whole pieces for the write cache.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <iterator>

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
  // One run of consecutive pieces, each wholly inside the answer; the rest go back
  // (not the run sent ahead, which has an answer of its own).
  int first = -1;
  int previous = -1;
  bool runEnded = false;
  for (auto entry = requests.begin(); entry != requests.end();) {
    if (hasNextRun() && entry->first >= nextFirst && entry->first <= nextLast) {
      ++entry;
      continue;
    }
    int64_t start = pieceStart(entry->first);
    bool inside = start >= answerStart && start + pieceBytes(entry->second) - 1 <= servedLast;
    if (!runEnded && inside && (previous < 0 || entry->first == previous + 1)) {
      if (previous < 0) first = entry->first;
      previous = entry->first;
      ++entry;
      continue;
    }
    if (previous >= 0) runEnded = true;
    if (!entry->second->done) task->releaseRequest(entry->first);
    entry = requests.erase(entry);
  }
  firstPiece = first;
  lastPiece = previous;
  if (first < 0) {
    firstPiece = 0;  // nothing of the run is in the answer
    return;
  }
  currentPiece = firstPiece;
  held = 0;
  inFile = 0;
  skip = pieceStart(firstPiece) - answerStart;
}

void HttpPeerConnection::releaseRun() {
  releaseNextRun();
  releaseCurrentRun();
}

void HttpPeerConnection::releaseCurrentRun() {
  bool alive = task && task->isAlive();
  for (auto entry = requests.begin(); entry != requests.end();) {
    if (hasNextRun() && entry->first >= nextFirst && entry->first <= nextLast) {
      ++entry;
      continue;
    }
    if (alive && !entry->second->done) task->releaseRequest(entry->first);
    entry = requests.erase(entry);
  }
  held = 0;
  inFile = 0;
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
  if (total <= 0) return judgeUnknownSize(head);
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
    data = data && lastPiece >= firstPiece;
    // A run further into the answer than its first group (a player waits there) is
    // not reached by reading what comes before it: its pieces go back, and other
    // connections ask for them where they are.
    if (data && pieceStart(firstPiece) - probeStart >= kProbeBytes) {
      releaseRun();
      data = false;
    }
  }
  if (data) {
    // It counts as a connection of its source before the scheduler opens others,
    // which then take the groups after this one.
    probe = false;
    task->keepProbeConnection(this);
    int64_t bodyLength = parse_decimal(contentLength);
    int64_t wanted = pieceStart(lastPiece) + pieceBytes(requests[lastPiece]) - probeStart;
    moreThanWanted = bodyLength < 0 || bodyLength > wanted;
    requestStart = probeStart;
    requestEnd = servedLast;
    // An answer that goes on past the first run is read on as a stream.
    DownloadBitfield* picker = task->getDownloadBitfield();
    const auto answerEnd = static_cast<int32_t>((servedLast + taskBitfield->firstOffset) / taskBitfield->pieceLength) + 1;
    if (probeStreams && moreThanWanted && picker && picker->startStream(getSerial(), lastPiece + 1, answerEnd)) {
      streaming = true;
      streamStartUs = reachNotedUs = wall_clock_us();
      streamFirstByte = probeStart;
      wokenReach = answerEnd;
      timers->arm(ConnectionTimers::POLL_TIMER, 1);
    }
    delivered = false;
    piecesSinceTimer = 0;
    retries = 0;
    connecting = false;
    armRunTimer();
  }
  task->onHttpSourceChecked(this, resource, true);
  if (closed) return Verdict::kChecked;
  return data ? Verdict::kData : Verdict::kChecked;
}

HttpPeerConnection::Verdict HttpPeerConnection::judgeUnknownSize(const HttpAnswerHead& head) {
  const char* contentRange = head.find("Content-Range");
  const char* contentLength = head.find("Content-Length");
  ContentRange range;
  if (head.status == 206 && !probeWithoutRange && parse_content_range(contentRange, &range) == 0 && range.total < 0)
    return Verdict::kWithoutRange;
  if (head.status != 200 || (contentRange && *contentRange) || contentLength) {
    failure = "no file length";
    return Verdict::kPermanent;
  }
  if (task->getTotalLength() != 0) {
    // The size is known already (a download resumed): the answer is the whole file
    // of that size, when it is still the version being downloaded.
    if (!task->acceptContentValidator(sourceUrl(), content_validator(head.find("ETag"), head.find("Last-Modified")),
                                      0)) {
      task->onHttpSourceChecked(this, resource, true);
      return Verdict::kChecked;
    }
    return startWholeFile(head);
  }
  if (!task->takeUnknownSizeStream(this) || closed) return Verdict::kChecked;
  engine_logf("http source %" PRIu64 ": answer %d without a length; read as one stream of unknown size", getSerial(),
              head.status);
  unknownSize = true;
  task->onHttpSourceChecked(this, resource, true);
  if (closed) return Verdict::kChecked;
  retries = 0;
  connecting = false;
  return Verdict::kData;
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
      if (lastPiece < firstPiece) {
        failure = "answers shorter than a piece";
        return Verdict::kPermanent;
      }
      int64_t bodyLength = parse_decimal(contentLength);
      int64_t wanted = pieceStart(lastPiece) + pieceBytes(requests[lastPiece]) - requestStart;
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
  inFile = 0;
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
  inFile = 0;
  return true;
}

void HttpPeerConnection::noteStreamPace() {
  if (!streaming) return;
  const int64_t now = wall_clock_us();
  if (now - reachNotedUs < kReachIntervalUs || now <= streamStartUs) return;
  reachNotedUs = now;
  DownloadBitfield* picker = task->getDownloadBitfield();
  if (!picker || !taskBitfield || taskBitfield->pieceLength <= 0) return;
  // An answer asked for now brings its first byte after about the probe's wait; the
  // stream reads on meanwhile at its pace so far. Twice that wait and a margin. A
  // stream held back by the engine (kEngineBoundBytes) keeps its whole lead.
  const int64_t position = pieceStart(currentPiece) + inFile + held;
  const double pace = static_cast<double>(position - streamFirstByte) / static_cast<double>(now - streamStartUs);
  const double horizon = 2.0 * static_cast<double>(std::max<int64_t>(0, streamStartUs - probeSentUs)) + kReachIntervalUs;
  const double reachByte = static_cast<double>(position) + pace * horizon + taskBitfield->firstOffset;
  const double reachPiece = std::min(reachByte / taskBitfield->pieceLength, static_cast<double>(INT32_MAX));
  const bool engineBound = client && client->bytesWaiting() >= kEngineBoundBytes;
  const int32_t reach = engineBound ? INT32_MAX : static_cast<int32_t>(reachPiece);
  picker->setStreamReach(getSerial(), reach);
  // A group more of the lead may be taken: connections without work look again.
  const int64_t piecesPerGroup = std::max<int64_t>(1, DownloadBitfield::kGroupBytes / taskBitfield->pieceLength);
  if (int64_t{reach} + piecesPerGroup <= int64_t{wokenReach}) {
    wokenReach = reach;
    task->wakeIdleConnections();
  }
}

bool HttpPeerConnection::nextStreamRun() {
  const int32_t next = lastPiece + 1;
  releaseCurrentRun();
  DownloadBitfield* picker = task->getDownloadBitfield();
  if (closed || !streaming || !picker || next >= picker->getPieceCount() || pieceStart(next) > requestEnd ||
      picker->takeStreamRun(getSerial(), next, peerBitfield, &requests) == 0) {
    stopStreaming();
    return false;
  }
  // Only pieces wholly inside the answer.
  while (!requests.empty()) {
    auto last = std::prev(requests.end());
    if (pieceStart(last->first) + pieceBytes(last->second) - 1 <= requestEnd) break;
    task->releaseRequest(last->first);
    requests.erase(last);
  }
  if (requests.empty()) {
    stopStreaming();
    return false;
  }
  firstPiece = currentPiece = next;
  lastPiece = requests.rbegin()->first;
  held = 0;
  inFile = 0;
  return true;
}

void HttpPeerConnection::stopStreaming() {
  if (!streaming) return;
  streaming = false;
  DownloadBitfield* picker = task && task->isAlive() ? task->getDownloadBitfield() : nullptr;
  if (!picker) return;
  picker->endStream(getSerial());
  // What is left of its lead is free for the connections that wait for work.
  task->wakeIdleConnections();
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
    // A source whose answers keep their connection may have requests sent ahead;
    // known before the probe's answer lets the task open more connections.
    if (resource && head.status >= 200 && head.status <= 299 && client && client->answerKeepsConnection())
      resource->keepsConnections = true;
    if (head.status >= 200 && head.status <= 299 && content_encoded(head.find("Content-Encoding"))) {
      // Asked for "identity": a body in another coding is not the file's bytes, and
      // the source does not give them.
      failure = "answers in a content encoding, not the file's own bytes";
      verdict = Verdict::kPermanent;
    } else {
      verdict = probe ? judgeProbe(head) : judgeRange(head);
    }
  }
  if (verdict == Verdict::kData && !closed && resource && !answering) {
    answering = true;
    source_note_answering(resource);
    if (extraTry) source_note_extra_served(resource);
    extraTry = false;
  }
  if (verdict == Verdict::kData && !closed) sendAhead();
  return verdict == Verdict::kData && !closed;
}

bool HttpPeerConnection::onAnswerBody(const uint8_t* data, size_t length) {
  if (closed || verdict != Verdict::kData) return false;
  if (unknownSize) {
    if (task->appendStreamBytes(this, data, length) != 0) return false;
    downsz += length;
    return !closed;
  }
  noteStreamPace();
  for (;;) {
    if (!consumeBytes(data, length)) return !closed && inFlight;
    // The run is in. A stream goes on with the next run while it can; whatever
    // else the body holds (a server that sends more than asked) is not wanted: the
    // connection is dropped.
    if (streaming) {
      const int64_t runEnd = pieceStart(lastPiece + 1);  // the byte after the run
      if (nextStreamRun()) {
        if (length == 0) return true;
        continue;
      }
      return length == 0 && runEnd > requestEnd && !closed;
    }
    if (!wholeFile) return !moreThanWanted && !closed;
    // A whole-file answer goes on with the next run; past the last piece nothing
    // more is wanted.
    if (!nextWholeFileRun()) return length == 0 && !closed;
    if (length == 0) return true;
  }
}

bool HttpPeerConnection::openPipe() {
  if (pipeEnds[0] >= 0) return true;
  if (noPipe) return false;
  if (pipe2(pipeEnds, O_NONBLOCK | O_CLOEXEC) != 0) {
    pipeEnds[0] = pipeEnds[1] = -1;
    noPipe = true;
    return false;
  }
  (void)fcntl(pipeEnds[1], F_SETPIPE_SZ, static_cast<int>(kSpliceBytes));  // else the default size
  // A user past the system's allowance for pipe buffers gets tiny pipes: reading
  // the body in costs fewer calls then.
  if (fcntl(pipeEnds[1], F_GETPIPE_SZ) < kMinPipeBytes) {
    closePipe();
    noPipe = true;
    return false;
  }
  return true;
}

void HttpPeerConnection::closePipe() {
  for (int& end : pipeEnds) {
    if (end >= 0) ::close(end);
    end = -1;
  }
}

int64_t HttpPeerConnection::takeBodyFromSocket(int socket, uint64_t limit) {
  if (closed || verdict != Verdict::kData || unknownSize || wholeFile || skip > 0 || !task->isAlive() ||
      currentPiece > lastPiece ||
      (inFile == 0 && !task->takesBytesFromPipes()))
    return kBodyDeclined;
  // At a piece boundary a piece another connection brought is left to onAnswerBody
  // (it skips it); inside a piece the rest of it goes on this way.
  auto entry = requests.find(currentPiece);
  if (entry == requests.end() || (inFile == 0 && entry->second->done) || !openPipe()) return kBodyDeclined;
  // The pipe's bytes go to the file from the first byte of the current piece not
  // in it yet: those read before (onAnswerBody) first, then the socket's, up to
  // the end of the pieces after it that are still wanted, within this answer's run.
  const int64_t start = pieceStart(currentPiece) + inFile;
  int64_t end = pieceStart(currentPiece) + pieceBytes(entry->second);
  for (auto next = std::next(entry);
       next != requests.end() && next->first <= lastPiece && next->first == std::prev(next)->first + 1 &&
       !next->second->done && end - start < kSpliceBytes;
       ++next)
    end = pieceStart(next->first) + pieceBytes(next->second);
  int64_t ask = std::min<int64_t>(end - start, kSpliceBytes) - held;
  if (limit < static_cast<uint64_t>(std::max<int64_t>(ask, 0))) ask = static_cast<int64_t>(limit);
  if (ask <= 0) return kBodyDeclined;
  int64_t queued = 0;
  if (held > 0) {
    if (::write(pipeEnds[1], area, static_cast<size_t>(held)) != held) {
      closePipe();
      return kBodyDeclined;
    }
    queued = held;
    held = 0;
  }
  ssize_t moved =
      ::splice(socket, nullptr, pipeEnds[1], nullptr, static_cast<size_t>(ask), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  bool blocked = moved < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  const int64_t total = queued + std::max<ssize_t>(moved, 0);
  if (total == 0) return blocked ? kBodyWouldBlock : kBodyEnded;
  if (task->writeFromPipe(pipeEnds[0], static_cast<uint64_t>(start), total) != 0) {
    // The pieces it reached are missing again; the answer stops here.
    closePipe();
    int32_t last = currentPiece;
    while (last < lastPiece && pieceStart(last + 1) < start + total) ++last;
    engine_logf("http source %" PRIu64 ": pieces %d-%d could not be written", getSerial(), currentPiece, last);
    task->dropUnwrittenRun(currentPiece, last - currentPiece + 1);
    for (int32_t piece = currentPiece; piece <= last; ++piece) requests.erase(piece);
    return kBodyStopped;
  }
  noteStreamPace();
  inFile += static_cast<int32_t>(total);  // at most kSpliceBytes more, counted down below
  // The whole pieces now in the file.
  const int32_t first = currentPiece;
  int64_t bytes = 0;
  for (auto piece = requests.find(currentPiece); piece != requests.end() && currentPiece <= lastPiece;
       piece = requests.find(currentPiece)) {
    int length = pieceBytes(piece->second);
    if (inFile < length) break;
    inFile -= length;
    bytes += length;
    ++currentPiece;
  }
  if (currentPiece > first) {
    delivered = true;
    piecesSinceTimer += currentPiece - first;
    if (resource) {
      resource->delivered = true;
      resource->rangesServed = true;  // never a whole-file answer here
    }
    if (task->storeWrittenRun(first, currentPiece - first) >= 0) {
      downsz += static_cast<uint64_t>(bytes);
      noteStoredPieces();
    }
  }
  if (moved > 0) return moved;
  return blocked ? kBodyWouldBlock : kBodyEnded;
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
      for (auto next = entry; next != requests.end() && next->first == currentPiece + count && next->first <= lastPiece;
           ++next) {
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

void HttpPeerConnection::noteStoredPieces() {
  backoffSeconds = 0;
  if (resource) source_note_served(resource);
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
    noteStoredPieces();
    return;
  }
  // Not written: the task made the pieces missing again and dropped their
  // requests; the rest of the run goes on without them.
  for (int piece = first; piece < first + count; ++piece) requests.erase(piece);
}

void HttpPeerConnection::onAnswerEnd(const HttpAnswerEnd& end) {
  if (closed) return;
  if (aheadDue) {
    aheadDue = false;
    timers->cancel(ConnectionTimers::POLL_TIMER);
  }
  inFlight = false;
  stopAnswering();
  endWholeFile();
  stopStreaming();
  Verdict decided = verdict;
  verdict = Verdict::kPending;
  if (unknownSize) {
    unknownSize = false;
    if (end.answered && end.failure == HttpFailure::kNone && decided == Verdict::kData) {
      if (resource) source_note_served(resource);
      backoffSeconds = 0;
      engine_logf("http source %" PRIu64 ": the answer ended cleanly after %" PRIu64 " bytes, the file's size",
                  getSerial(), task->getStreamedBytes());
      task->finishUnknownSizeStream(this);
      close();
      return;
    }
    // Cut before its end: nothing of it is kept, and the next try starts over.
    task->dropUnknownSizeStream(this);
    onTransientFailure(end.answered ? http_failure_name(end.failure) : "no answer");
    return;
  }
  if (end.failure == HttpFailure::kTransferCoding) {
    // Asked for no transfer coding, the source sends its bodies in one it chose:
    // they are not the file's own bytes, and the source does not give them.
    releaseRun();
    onPermanentFailure("answers in a transfer coding other than chunked, not the file's own bytes");
    return;
  }
  // A server that breaks when a request waits behind an answer gets one at a time.
  if (hasNextRun() && (!end.answered || end.failure != HttpFailure::kNone) && resource)
    resource->sendingAheadFailed = true;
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
      bool useless = false;
      for (int32_t piece = firstPiece; piece <= lastPiece && !delivered; ++piece) {
        auto entry = requests.find(piece);
        if (entry != requests.end() && !entry->second->done) useless = true;
      }
      releaseCurrentRun();
      if (useless) {
        onTransientFailure(end.failure == HttpFailure::kNone ? "an answer without the pieces asked for"
                                                             : http_failure_name(end.failure));
        return;
      }
      if (hasNextRun()) {
        startNextRun();  // its answer follows (on a new connection when this one closed)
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
    case Verdict::kWithoutRange:
      probeWithoutRange = true;
      sendProbe();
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
  stopStreaming();
  onTransientFailure("no whole piece in time");
}

}  // namespace nimbrel
