/*
 * Formats one log line into a stack buffer and hands it to standard error in a single write. The
 * minimum level is atomic, so one thread may change it while others log.
 */
#include "qt/service_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace nimbrel {
namespace {

std::atomic<int> minimumLevel{0};

const char* levelName(int level) {
  static const char* const names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
  return level >= 0 && level <= 5 ? names[level] : "?";
}

}  // namespace

void log_set_min_level(int level) { minimumLevel.store(level); }

void log_write(int level, const char* sourceFile, int line, const char* format, ...) {
  if (level < minimumLevel.load()) return;
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char clock[16];
  strftime(clock, sizeof clock, "%H:%M:%S", &local);
  // One buffer and one write, so lines of two threads do not interleave.
  char text[4096];
  int used = snprintf(text, sizeof text, "%s %-5s %s:%d: ", clock, levelName(level), sourceFile, line);
  if (used < 0) return;
  if (static_cast<size_t>(used) < sizeof text) {
    va_list arguments;
    va_start(arguments, format);
    int written = vsnprintf(text + used, sizeof text - used, format, arguments);
    va_end(arguments);
    if (written > 0) used += written;
  }
  // vsnprintf returns the length the whole message wanted, so used can exceed the buffer. Clamping
  // it to 4094 puts the newline at index 4094 and writes 4095 bytes; a longer message loses its
  // end.
  if (static_cast<size_t>(used) >= sizeof text - 1) used = sizeof text - 2;
  text[used++] = '\n';
  fwrite(text, 1, used, stderr);
  fflush(stderr);
}

}  // namespace nimbrel
