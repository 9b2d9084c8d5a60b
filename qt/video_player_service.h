#pragma once
// Plays a downloaded or downloading video in the player library's own window, one
// player at a time, and remembers per video how far it was watched so that the
// next play resumes there. One instance per process (getInstance); tests build
// their own.
//
// Threads: the interface thread calls play, loadPlayPlugin, isPlayPluginLoaded and
// stop; the event thread waits for the player's events and saves progress about
// once a second, and where playback was when the player closed. mutex guards the
// player, the record, the library table and Config.ini; the event thread leaves it
// while it waits on the player, so play and stop never wait for a pass to time out.
#include <QObject>
#include <QString>
#include <QStringList>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qt/player_library.h"
#include "qt/qt_config.h"
#include "qt/video_play_history.h"

namespace nimbrel {

class VideoPlayerService : public QObject {
 public:
  struct Options {
    // Player library files tried in order; empty: PlayerLibrary::defaultCandidates().
    QStringList libraryCandidates;
    // Config.ini; empty: the default Config.ini.
    QString configPath;
    // Set on every new player before it is initialised, after the service's own
    // options (tests use "vo"/"ao" = "null").
    std::vector<std::pair<std::string, std::string>> playerOptions;
  };

  static VideoPlayerService* getInstance();

  // Loads the player library and starts the event thread. Call after the
  // application object exists: it sets LC_NUMERIC back to "C", which the player
  // library requires and the application object changes.
  explicit VideoPlayerService(Options options = {});
  // stop(), then frees the record and Config.ini.
  ~VideoPlayerService() override;
  VideoPlayerService(const VideoPlayerService&) = delete;
  VideoPlayerService& operator=(const VideoPlayerService&) = delete;

  // true when the player library is loaded (at once when it already was). On
  // failure prints "error:" and the reason to standard output, installs the
  // do-nothing entry points and returns false; a later call tries again.
  bool loadPlayPlugin();
  bool isPlayPluginLoaded();

  // Closes the current player, then opens mediaUrl (a file path or a play address)
  // in a new player window titled title. downloadUrl keys the history (stored
  // without credentials): the first play saves a record {0, 0}; a later one
  // resumes at the stored position. parrentDownUrl is kept in the record. Does
  // nothing after stop(); failures of the player library are written to the debug
  // output and leave no player.
  void play(const std::string& downloadUrl, const std::string& parrentDownUrl, const std::string& mediaUrl,
            const std::string& title);

  // Writes record under its downloadUrl in group "video_history" and flushes
  // Config.ini.
  void savePlayHistory(const VideoPlayHistory& record);
  // The record stored for downloadUrl (credentials are dropped as play does);
  // nothing when there is none or it is not JSON.
  std::optional<VideoPlayHistory> readPlayHistory(const std::string& downloadUrl);

  // Ends the event thread: closes a remaining player and joins the thread. Later
  // calls do nothing.
  void stop();

  // A player exists (play made one and it has not been closed or replaced).
  bool isPlaying();
  // The current player's "playback-time" in seconds; -1 without a player or when
  // the player does not know it.
  double playbackTime();
  // Runs a command on the current player ("seek", "10", ...); the library's result,
  // or -1 without a player.
  int playerCommand(const std::vector<std::string>& arguments);
  const PlayerLibrary& playerLibrary() const { return library; }

 protected:
  void timerEvent(QTimerEvent*) override {}

 private:
  void playerEventLoop();
  // The player's values read in one pass, in seconds; nothing when a read failed.
  struct PassReading {
    int32_t eventId = PLAYER_EVENT_NONE;
    std::optional<double> duration;
    std::optional<double> position;
  };
  // The player's duration and position now; no event.
  static PassReading readProgress(const PlayerEntryPoints& entries, mpv_handle* current);
  // Stores what a pass read in the record and saves it when it changed.
  void recordProgress(const PassReading& reading);
  // Closes the current player; waits for the event thread to leave it first.
  void releasePlayer(std::unique_lock<std::mutex>& lock);
  // Records where the current player is, then closes it. mutex held, player not busy.
  void closePlayerLocked();
  // Creates, configures and initialises a player; null on failure (logged).
  mpv_handle* createPlayer(const std::string& title, uint64_t startSeconds);
  std::optional<VideoPlayHistory> readHistoryLocked(const std::string& key);
  void saveHistoryLocked(const VideoPlayHistory& record);

  Options options;
  PlayerLibrary library;
  std::mutex mutex;
  std::condition_variable wakeCondition;
  mpv_handle* player = nullptr;
  bool playerBusy = false;  // the event thread is calling into player without mutex
  int releasing = 0;        // callers waiting to close the player
  bool quitRequested = false;
  std::unique_ptr<VideoPlayHistory> history;
  // Created on the event thread, so that its settings object never flushes on
  // the interface thread behind mutex's back; flushed after every save.
  std::unique_ptr<QTConfig> config;
  std::thread eventThread;
};

}  // namespace nimbrel
