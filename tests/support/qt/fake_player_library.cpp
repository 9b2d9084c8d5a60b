// A stand-in for the video player library, built by the tests: it exports the eight
// entry points the player service resolves, makes players that show nothing, and
// keeps a log of the calls (fake_player_log) so a test can see what was asked.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct mpv_handle {
  int unused = 0;
};

namespace {

struct FakeEvent {
  int32_t eventId = 0;
  int32_t error = 0;
  uint64_t replyUserdata = 0;
  void* data = nullptr;
};

std::mutex logMutex;
std::string callLog;
std::string logSnapshot;

void note(const std::string& line) {
  std::lock_guard<std::mutex> lock(logMutex);
  callLog += line + "\n";
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) mpv_handle* mpv_create() {
  note("create");
  return new mpv_handle;
}

__attribute__((visibility("default"))) void mpv_wakeup(mpv_handle*) {}

__attribute__((visibility("default"))) void mpv_destroy(mpv_handle* player) {
  note("destroy");
  delete player;
}

__attribute__((visibility("default"))) int mpv_initialize(mpv_handle*) {
  note("initialize");
  return 0;
}

__attribute__((visibility("default"))) int mpv_set_property_string(mpv_handle*, const char* name, const char* value) {
  note(std::string("set ") + name + "=" + value);
  return 0;
}

__attribute__((visibility("default"))) int mpv_command(mpv_handle*, const char** arguments) {
  std::string line = "command";
  for (const char** argument = arguments; argument != nullptr && *argument != nullptr; ++argument) {
    line += std::string(" ") + *argument;
  }
  note(line);
  return 0;
}

// Waits a little (never longer than asked) and reports that nothing happened.
__attribute__((visibility("default"))) FakeEvent* mpv_wait_event(mpv_handle*, double timeoutSeconds) {
  static thread_local FakeEvent none;
  const double seconds = timeoutSeconds < 0.02 ? timeoutSeconds : 0.02;
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return &none;
}

// Knows no property.
__attribute__((visibility("default"))) int mpv_get_property(mpv_handle*, const char*, int32_t, void*) { return -8; }

// Every call so far, one a line ("create", "set title=x", "command loadfile ...").
__attribute__((visibility("default"))) const char* fake_player_log() {
  std::lock_guard<std::mutex> lock(logMutex);
  logSnapshot = callLog;
  return logSnapshot.c_str();
}

}  // extern "C"
