#pragma once
// The engine's two diagnostic hooks. Both are empty unless an embedder sets them;
// with no hook set, engine_log and engine_event do nothing.

namespace nimbrel {

using EngineLogHook = void (*)(const char* text);
using EngineEventHook = void (*)(const char* name, const char* argument);

void set_engine_log_hook(EngineLogHook hook);
void set_engine_event_hook(EngineEventHook hook);

// Passes text to the log hook when one is set.
void engine_log(const char* text);
// printf-style convenience over engine_log; the formatted text is cut at 4 KiB.
void engine_logf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Passes name and argument to the event hook when one is set.
void engine_event(const char* name, const char* argument);

}  // namespace nimbrel
