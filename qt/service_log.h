#pragma once
// The download service's diagnostic log: one time-stamped line per call on
// unbuffered standard error, written only when the level reaches the minimum.
namespace nimbrel {

enum LogLevel : int {
  LOG_LEVEL_TRACE = 0,
  LOG_LEVEL_DEBUG = 1,
  LOG_LEVEL_INFO = 2,
  LOG_LEVEL_WARN = 3,
  LOG_LEVEL_ERROR = 4,
  LOG_LEVEL_FATAL = 5,
};

// Writes "HH:MM:SS LEVEL source:line: message\n" (level name padded to five
// characters) and flushes, when level >= the minimum level. Takes no lock.
void log_write(int level, const char* sourceFile, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Process-wide minimum level; starts at 0. Start-up sets 100, which silences every level.
void log_set_min_level(int level);

}  // namespace nimbrel
