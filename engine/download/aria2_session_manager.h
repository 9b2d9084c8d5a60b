#pragma once
// The bridge to libaria2: one aria2 session, run by a thread of its own, on which
// the engine adds, removes and pauses downloads and reads their status and
// downloaded ranges. Aria2DownloadTask is its only user.
//
// Threads. The session thread is the only caller of libaria2. Other threads never
// wait for it: their commands (add, remove, pause) go into a queue that the session
// thread runs between passes of the library's event loop (a pass may block for up
// to about a second), and status and ranges are read from a snapshot that the
// session thread refreshes after every pass. While the library has nothing to do,
// the session thread waits for the next command instead of running passes. Every public operation only takes
// stateMutex, a leaf lock held for a copy at a time, so callers may hold the
// engine manager's task mutex.
//
// Gids. addDownload picks the download's gid itself and hands it to the library
// with the queued add, so it can answer at once; a download the library then
// refuses reads as failed (state 3).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/download/aria2_options.h"
#include "engine/download/task_types.h"

namespace aria2 {
struct Session;
}

namespace nimbrel {

// What the bridge last saw of one download.
struct Aria2DownloadSnapshot {
  bool added = false;               // the library holds the download (false while the add is queued)
  bool failed = false;              // the library refused the download
  int state = TASK_STATE_RUNNING;   // TaskState
  int aria2Status = -1;             // Aria2DownloadStatus; -1 before the library reported one
  uint64_t totalLength = 0;         // bytes, 0 while unknown
  uint64_t completedLength = 0;     // bytes
  int32_t speed = 0;                // bytes per second
  int errorCode = 0;                // the library's error code of a failed download
  std::string bitfield;             // one bit per piece, most significant bit first
  int pieceCount = 0;
  uint64_t pieceLength = 0;         // bytes
  std::string filePath;             // where the library writes the file; empty while unknown
  std::string pieceSelector;        // the download's stream-piece-selector option
  std::string minSplitSize;         // its min-split-size option, in bytes as the library writes it
  int streamingSwitches = 0;        // times the pause of the streaming switch was answered
};

class Aria2SessionManager {
 public:
  // The value with all 64 bits set: no download.
  static constexpr uint64_t kNoGid = ~uint64_t{0};

  // The process's bridge, built (and its session thread started) by the first
  // call. It lives to the end of the process; at exit its session is ended and the
  // thread joined.
  static Aria2SessionManager* getInstance();
  // requestShutdown on the process's bridge when one was built; nothing otherwise.
  static void requestShutdownIfBuilt();
  // Called on the session thread (no lock of the bridge held) after a pass in which
  // the state of a download changed; null: nothing is called.
  using StateChangedHook = void (*)();
  static void setStateChangedHook(StateChangedHook hook);

  // Starts the session thread, with the settings EngineConfig holds now (an extra
  // CA bundle). Only one session can exist in a process: a bridge
  // built while another one's session runs gets none, and every operation of it
  // answers -1. The product builds exactly one through getInstance; tests build
  // their own, one at a time.
  Aria2SessionManager();
  // Raises the stop flag, then waits for the session thread to end.
  virtual ~Aria2SessionManager();
  Aria2SessionManager(const Aria2SessionManager&) = delete;
  Aria2SessionManager& operator=(const Aria2SessionManager&) = delete;

  // Queues the download of uris into dir under name (the library picks a name when
  // it is empty), with the request headers, options and connection count that
  // aria2DownloadOptions combines. Returns the download's gid, or kNoGid when there
  // is no session (it failed, or shutdown was requested) or the loopback-only
  // switch refuses a URI.
  [[nodiscard]] uint64_t addDownload(const std::vector<std::string>& uris, const std::string& dir,
                                     const std::string& name, const std::map<std::string, std::string>& headers,
                                     const std::map<std::string, std::string>& options, int connections);
  // Forgets the download and queues its removal from the library (the partial file
  // and the library's control file stay, so a later add resumes). 0, or -1 when
  // there is no session (the download is forgotten all the same) or the gid is
  // unknown.
  [[nodiscard]] int removeDownload(uint64_t gid);
  // Fills total and completed length, speed and state from the snapshot; id and
  // health are not touched. Until the download is complete the completed length is
  // at most total - 1; a download the library refused, or whose session failed,
  // reads as state 3. 0, or -1 (status untouched) after shutdown or when the gid is
  // unknown.
  [[nodiscard]] int getStatus(uint64_t gid, TaskStatus* status);
  // Downloaded bytes from the snapshot's bitfield; empty when there is no session,
  // the gid is unknown, or the library has no bitfield yet.
  DownloadRanges getDownloadedRanges(uint64_t gid);
  // The first half of the switch to streaming: queues a pause of the download.
  // When the library reports the pause, the session thread rewrites the download's
  // options with aria2StreamingOptions (falling back to the library's limits) and
  // resumes it. 0, or -1 when there is no session or the gid is unknown.
  [[nodiscard]] int pauseDownload(uint64_t gid);
  // A copy of the download's snapshot; -1 when there is no session or the gid is unknown.
  [[nodiscard]] int getSnapshot(uint64_t gid, Aria2DownloadSnapshot* out);

  // Raises the stop flag and returns its previous value. The session thread ends
  // after its current pass (letting the library save the state of unfinished
  // downloads); from now on every operation answers -1. Never waits for the session
  // thread (it takes only the leaf stateMutex).
  bool requestShutdown();
  // requestShutdown, then waits until the session thread has ended.
  void shutdown();

  // True once the session thread has tried to create the session.
  bool isReady() const { return ready.load(); }
  // True when the session exists and no shutdown was requested.
  bool isRunning() const { return ready.load() && !sessionFailed.load() && !shutdownRequested.load(); }
  // True once an add or a streaming switch fell back to the library's limits.
  bool usedLibraryLimits() const { return libraryLimitsUsed.load(); }

 private:
  struct Command {
    enum Kind { ADD, REMOVE, PAUSE };
    Kind kind = ADD;
    uint64_t gid = 0;
    std::vector<std::string> uris;  // ADD
    Aria2Options options;           // ADD
  };

  // The session thread's body; options are the session's global options.
  void runSession(const Aria2Options& options);
  // Appends command and wakes the session thread; stateMutex held.
  void queue(Command command);
  // True when the library holds no download that is running or waiting.
  bool idle();
  void runCommands();
  void runAdd(Command& command);
  // The first half of the streaming switch: pauses a running download (the library
  // then reports the pause), or switches one that has not started at once.
  void pauseForStreaming(uint64_t gid);
  // Answers the pause of a streaming switch: new options, then resume.
  void switchPausedDownload(uint64_t gid);
  void handleEvents();
  void refreshSnapshots();
  // The session failed or ended on its own: every download not complete reads as
  // failed, and later commands are refused.
  void failUnfinishedDownloads();
  // Commands need a session; reads only need the bridge not to be shut down (a
  // session that failed still reports its downloads as failed).
  bool available() const { return !shutdownRequested.load() && !sessionFailed.load(); }
  // A fresh gid, not 0, not kNoGid and not in use; stateMutex held.
  uint64_t newGid();
  // Logs the first use of the library's limits.
  void noteLibraryLimits(const char* where);

  friend struct Aria2SessionCallbacks;  // the library's event callback

  // Session thread only.
  aria2::Session* session = nullptr;
  struct Tracked {
    bool finished = false;  // complete, failed or removed: its snapshot no longer changes
    std::string filePath;   // once the library knows the file's size and name
  };
  std::map<uint64_t, Tracked> tracked;                  // downloads the library holds
  std::vector<std::pair<uint64_t, int>> pendingEvents;  // (gid, event) seen during the last pass
  bool clampFirst = false;                              // add with the library's limits straight away

  std::thread sessionThread;
  std::mutex joinMutex;  // one joiner at a time (exit handler, explicit shutdown, destructor)
  std::atomic<bool> ready{false};
  std::atomic<bool> sessionFailed{false};
  std::atomic<bool> shutdownRequested{false};
  std::atomic<bool> libraryLimitsUsed{false};

  std::mutex stateMutex;  // guards everything below
  std::condition_variable commandQueued;  // a command was queued, or shutdown requested
  std::deque<Command> commands;
  std::map<uint64_t, Aria2DownloadSnapshot> downloads;
  std::mt19937_64 gidSource;
};

}  // namespace nimbrel
