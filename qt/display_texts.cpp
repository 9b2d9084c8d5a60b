/*
 * Turns byte counts and seconds into short texts by choosing a unit from fixed thresholds and
 * dividing by it.
 */
#include "qt/display_texts.h"

#include <cinttypes>
#include <cstdio>

namespace nimbrel {

namespace {
constexpr uint64_t kKilo = 1024;
constexpr uint64_t kMega = 1048576;
constexpr uint64_t kGiga = 1073741824;
constexpr size_t kTextCapacity = 512;
}  // namespace

std::string formatSpeed(uint32_t bytesPerSecond) {
  char text[kTextCapacity];
  const uint64_t s = bytesPerSecond;
  if (s < kKilo) {
    std::snprintf(text, sizeof text, "%d B/s", static_cast<int>(s));
  } else if (s < kMega) {
    std::snprintf(text, sizeof text, "%.1f K/s", static_cast<double>(s) / kKilo);
  } else if (s < kGiga) {
    std::snprintf(text, sizeof text, "%.1f M/s", static_cast<double>(s) / kMega);
  } else {
    std::snprintf(text, sizeof text, "%.1f GB/s", static_cast<double>(s) / kGiga);
  }
  return text;
}

std::string formatSize(uint64_t bytes) {
  char text[kTextCapacity];
  if (bytes < kKilo) {
    std::snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
  } else if (bytes < kMega) {
    std::snprintf(text, sizeof text, "%.1f K", static_cast<double>(bytes) / kKilo);
  } else if (bytes < kGiga) {
    std::snprintf(text, sizeof text, "%.1f M", static_cast<double>(bytes) / kMega);
  } else {
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(static_cast<float>(bytes)) / kGiga);
  }
  return text;
}

// 90061 seconds is one day, one hour, one minute and one second; the day and the hour use up both
// parts, so the result is "1天1小时".
std::string formatRemainTime(int32_t seconds) {
  std::string text;
  if (seconds <= 0) return text;
  long t = seconds;
  int parts = 0;
  auto append = [&](long count, const char* unit) {
    text += std::to_string(count);
    text += unit;
    ++parts;
  };
  // Days and hours need no check of parts, since they can only be the first two.
  if (t > 86399) {
    append(t / 86400, "天");
    t %= 86400;
  }
  if (t > 3599) {
    append(t / 3600, "小时");
    t %= 3600;
  }
  if (t > 59 && parts < 2) append(t / 60, "分");
  // t still includes the minutes here, so the remainder is taken: 61 gives "1分" and then "1秒".
  if (t % 60 > 0 && parts < 2) append(t % 60, "秒");
  return text;
}

}  // namespace nimbrel
