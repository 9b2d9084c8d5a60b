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
  source->backoffSeconds = std::min(wait * 2, kSourceMaxBackoffSeconds);
  return wait * kMicrosecondsPerSecond;
}

bool source_failing_too_long(const DownloadResource* source, int64_t now, int64_t giveUpSeconds) {
  return source->failingSince != 0 && now - source->failingSince > giveUpSeconds * kMicrosecondsPerSecond;
}

}  // namespace nimbrel
