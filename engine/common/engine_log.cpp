/*
 * Holds one hook pointer for text and one for events in atomics, so a thread may swap a hook while
 * others log. Each call loads its pointer once, then tests and calls that same copy.
 */
#include "engine/common/engine_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace nimbrel {
namespace {
std::atomic<EngineLogHook> logHook{nullptr};
std::atomic<EngineEventHook> eventHook{nullptr};
}  // namespace

void set_engine_log_hook(EngineLogHook hook) { logHook.store(hook); }
void set_engine_event_hook(EngineEventHook hook) { eventHook.store(hook); }

void engine_log(const char* text) {
  if (EngineLogHook hook = logHook.load()) hook(text ? text : "");
}

void engine_logf(const char* format, ...) {
  EngineLogHook hook = logHook.load();
  // Leaving here spares the formatting work when nobody listens.
  if (!hook) return;
  char text[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  hook(text);
}

void engine_event(const char* name, const char* argument) {
  if (EngineEventHook hook = eventHook.load()) hook(name ? name : "", argument ? argument : "");
}

}  // namespace nimbrel
