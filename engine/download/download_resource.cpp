/*
 * Keeps two separate waits in a source's record: one holds off every request after failures, the
 * other only a connection beyond the number the server accepts. Both store the next length in
 * seconds beside an absolute time in microseconds, and a zero length starts again at the first
 * wait. DownloadTask's scheduler checks retryAt itself, then asks source_may_open_connection;
 * refusals lower the limit and answers raise it.
 */
#include "engine/download/download_resource.h"

#include <algorithm>

namespace nimbrel {

DownloadResource::DownloadResource() = default;

DownloadResource::~DownloadResource() = default;

namespace {
constexpr int64_t kMicrosecondsPerSecond = 1000000;
}  // namespace

int64_t source_note_failure(DownloadResource* source, int64_t now) {
  if (source->failingSince == 0) source->failingSince = now;
  if (now < source->retryAt) return source->retryAt - now;  // already waiting: join that wait
  int32_t wait = source->backoffSeconds > 0 ? source->backoffSeconds : kSourceFirstBackoffSeconds;
  source->retryAt = now + wait * kMicrosecondsPerSecond;
  // The waits run 1, 2, 4, 8, 16, 32, then 60, as 64 is cut to the cap.
  source->backoffSeconds = std::min(wait * 2, kSourceMaxBackoffSeconds);
  return wait * kMicrosecondsPerSecond;
}

bool source_failing_too_long(const DownloadResource* source, int64_t now, int64_t giveUpSeconds) {
  return source->failingSince != 0 && now - source->failingSince > giveUpSeconds * kMicrosecondsPerSecond;
}

void source_note_answering(DownloadResource* source) {
  source->answering += 1;
  if (source->connectionLimit > 0 && source->answering > source->connectionLimit) {
    // Served past the number the source kept to (a connection opened before a late
    // refusal, or one more try): it takes more again, so the next try may go at once.
    source->connectionLimit = source->answering;
    source_note_extra_served(source);
  }
}

int32_t source_note_busy_refusal(DownloadResource* source, int64_t now) {
  // At least 1, because a limit of 0 means no limit. With 3 answering, a limit of 5 drops to 3 but
  // a limit of 2 stays.
  int32_t others = std::max(1, source->answering);
  if (source->connectionLimit == 0 || source->connectionLimit > others) source->connectionLimit = others;
  int32_t wait = source->extraBackoffSeconds > 0 ? source->extraBackoffSeconds : kSourceFirstBackoffSeconds;
  source->extraConnectionAt = now + wait * kMicrosecondsPerSecond;
  source->extraBackoffSeconds = std::min(wait * 2, kSourceMaxBackoffSeconds);
  return source->connectionLimit;
}

bool source_may_open_connection(DownloadResource* source, int64_t now) {
  if (source->connectionLimit <= 0 || source->activeConnections < source->connectionLimit) return true;
  // Above the limit, an extra try is still open, so no second one starts.
  if (source->activeConnections > source->connectionLimit || now < source->extraConnectionAt) return false;
  int32_t wait = source->extraBackoffSeconds > 0 ? source->extraBackoffSeconds : kSourceFirstBackoffSeconds;
  // Saying yes uses up the try: asking again at the same time gives false. Only a refusal doubles
  // the wait.
  source->extraConnectionAt = now + wait * kMicrosecondsPerSecond;
  return true;
}

void source_note_extra_served(DownloadResource* source) {
  source->extraBackoffSeconds = 0;
  source->extraConnectionAt = 0;
}

}  // namespace nimbrel
