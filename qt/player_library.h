#pragma once
// The video player library (libmpv), loaded at run time. The entry points the
// player service uses sit in a table that always holds callable functions: the
// library's own once it is loaded, do-nothing stand-ins until then. Eight are
// required; the two of the hook interface are taken when the library has them.
#include <QLibrary>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>

// The library's opaque player handle.
struct mpv_handle;

namespace nimbrel {

// The library's event record: its layout is fixed by the library's client API.
struct PlayerEvent {
  int32_t eventId;
  int32_t error;
  uint64_t replyUserdata;
  void* data;
};

// Event ids of the library that the service acts on.
enum PlayerEventId : int32_t {
  PLAYER_EVENT_NONE = 0,         // time-out or wake-up
  PLAYER_EVENT_SHUTDOWN = 1,     // the player is quitting (its window was closed)
  PLAYER_EVENT_FILE_LOADED = 8,  // the file is open and playback is about to start
  PLAYER_EVENT_HOOK = 25,        // a hook the client added is running; data: PlayerHook
};

// The data of PLAYER_EVENT_HOOK: the player waits until hookContinue(id).
struct PlayerHook {
  const char* name;
  uint64_t id;
};

// The library's error code for an entry point it does not have.
constexpr int kPlayerErrorNotImplemented = -19;

// Value formats of mpv_get_property.
enum PlayerFormat : int32_t {
  PLAYER_FORMAT_INT64 = 4,
  PLAYER_FORMAT_DOUBLE = 5,
};

// The entry table, in the library's calling conventions. Functions returning int
// give 0 or more on success and a negative library error code on failure.
struct PlayerEntryPoints {
  mpv_handle* (*create)();                                          // null when the player cannot start
  void (*wakeup)(mpv_handle* player);                               // makes a pending waitEvent return
  void (*destroy)(mpv_handle* player);                              // closes the player and frees the handle
  int (*initialize)(mpv_handle* player);
  int (*setPropertyString)(mpv_handle* player, const char* name, const char* value);
  int (*command)(mpv_handle* player, const char** arguments);       // null-terminated list
  PlayerEvent* (*waitEvent)(mpv_handle* player, double timeoutSeconds);  // null from the stand-in
  int (*getProperty)(mpv_handle* player, const char* name, int32_t format, void* data);
  // Has the player send PLAYER_EVENT_HOOK each time the hook name runs and wait for
  // hookContinue. kPlayerErrorNotImplemented from a library without hooks.
  int (*hookAdd)(mpv_handle* player, uint64_t replyUserdata, const char* name, int priority);
  int (*hookContinue)(mpv_handle* player, uint64_t id);
};

// The do-nothing stand-ins: create gives null, waitEvent null, the hooks
// kPlayerErrorNotImplemented, the rest succeed.
const PlayerEntryPoints& fallbackPlayerEntryPoints();

class PlayerLibrary {
 public:
  // candidates: library files tried in order, each a file name that the system's
  // library search finds or a full path. Nothing is loaded before load().
  explicit PlayerLibrary(QStringList candidates);
  ~PlayerLibrary();
  PlayerLibrary(const PlayerLibrary&) = delete;
  PlayerLibrary& operator=(const PlayerLibrary&) = delete;

  // The system's libmpv.so.2, then libmpv.so.2 in the application's data folder
  // (where the settings page places a library it fetched).
  static QStringList defaultCandidates();

  // true when the library is loaded (at once when it already was). Otherwise tries
  // every candidate; the first that loads and has the eight required entry points
  // fills the table. When none does, the stand-ins are installed, errorString()
  // tells why and false is returned; a later call tries again from the start. Must
  // not be called while a player made through the table exists.
  bool load();
  bool isLoaded() const { return library != nullptr; }
  const PlayerEntryPoints& entries() const { return table; }
  // Why the last load() failed (one reason per candidate); empty after a success.
  const QString& errorString() const { return error; }
  // The file that was loaded; empty when none.
  QString loadedFile() const;

 private:
  QStringList candidates;
  std::unique_ptr<QLibrary> library;
  PlayerEntryPoints table;
  QString error;
};

}  // namespace nimbrel
