#include "qt/video_player_service.h"

#include <QDebug>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace nimbrel {
namespace {

constexpr const char* kHistoryGroup = "video_history";
// Longest wait of one pass for a player event, in seconds.
constexpr double kEventWaitSeconds = 1.0;
// The player's hook run before it closes a file. A closed window ends playback
// before the shutdown event, and the position can no longer be read then: the
// player waits at this hook until the event thread has read it.
constexpr const char* kUnloadHook = "on_unload";

// The player library refuses to start unless numbers are formatted the C way,
// and the application object sets every locale category from the environment.
void useCNumericLocale() {
  const char* current = std::setlocale(LC_NUMERIC, nullptr);
  if (!current || std::strcmp(current, "C") != 0) std::setlocale(LC_NUMERIC, "C");
}

// Whole seconds of a value the player reported; zero for nothing or a negative value.
uint64_t wholeSeconds(const std::optional<double>& seconds) {
  if (!seconds || !std::isfinite(*seconds) || *seconds < 1) return 0;
  if (*seconds >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(*seconds);
}

}  // namespace

VideoPlayerService* VideoPlayerService::getInstance() {
  static VideoPlayerService instance;
  return &instance;
}

VideoPlayerService::VideoPlayerService(Options options)
    : options(std::move(options)),
      library(this->options.libraryCandidates.isEmpty() ? PlayerLibrary::defaultCandidates()
                                                        : this->options.libraryCandidates) {
  useCNumericLocale();
  loadPlayPlugin();
  std::unique_lock<std::mutex> lock(mutex);
  eventThread = std::thread([this] { playerEventLoop(); });
  wakeCondition.wait(lock, [this] { return config != nullptr; });
}

VideoPlayerService::~VideoPlayerService() {
  stop();
  config.reset();
}

bool VideoPlayerService::loadPlayPlugin() {
  std::lock_guard<std::mutex> lock(mutex);
  if (library.isLoaded()) return true;
  if (library.load()) return true;
  std::printf("error:%s", library.errorString().toUtf8().constData());
  std::fflush(stdout);
  return false;
}

bool VideoPlayerService::isPlayPluginLoaded() {
  std::lock_guard<std::mutex> lock(mutex);
  return library.isLoaded();
}

void VideoPlayerService::play(const std::string& downloadUrl, const std::string& parrentDownUrl,
                              const std::string& mediaUrl, const std::string& title) {
  std::unique_lock<std::mutex> lock(mutex);
  if (quitRequested) {
    qWarning("video player: play after stop is ignored");
    return;
  }
  releasePlayer(lock);

  auto record = std::make_unique<VideoPlayHistory>();
  record->downloadUrl = withoutCredentials(downloadUrl);
  record->parrentDownUrl = withoutCredentials(parrentDownUrl);
  if (std::optional<VideoPlayHistory> stored = readHistoryLocked(record->downloadUrl)) {
    record->title = stored->title;
    record->position = stored->position;
    record->duration = stored->duration;
    record->isComplete = stored->isComplete;
    history = std::move(record);
  } else {
    record->title = title;
    history = std::move(record);
    saveHistoryLocked(*history);
  }

  mpv_handle* created = createPlayer(title, history->position);
  if (!created) return;
  const PlayerEntryPoints& entries = library.entries();
  const char* load[] = {"loadfile", mediaUrl.c_str(), "replace", nullptr};
  if (int result = entries.command(created, load); result < 0) {
    // An empty window would stay with nothing to play in it.
    qWarning("video player: loadfile refused (%d)", result);
    entries.destroy(created);
    return;
  }
  player = created;
  wakeCondition.notify_all();
}

mpv_handle* VideoPlayerService::createPlayer(const std::string& title, uint64_t startSeconds) {
  const PlayerEntryPoints& entries = library.entries();
  useCNumericLocale();
  mpv_handle* created = entries.create();
  if (!created) {
    qWarning("video player: the player library made no player%s",
             library.isLoaded() ? "" : " (the library is not loaded)");
    return nullptr;
  }
  // Every option is set before initialisation: some (config among them) are read
  // only then. The title and the start position are options of this player, which
  // plays one file, so no per-file option list is needed.
  std::vector<std::pair<std::string, std::string>> settings = {
      {"osc", "yes"},
      // "$>" ends property expansion: the title is shown as it is.
      {"title", "$>" + title},
      {"force-media-title", title},
      {"config", "yes"},
      {"force-window", "immediate"},
      // The player's keys (space, arrows, f, q) work in its window.
      {"input-default-bindings", "yes"},
      {"input-vo-keyboard", "yes"},
  };
  if (startSeconds > 0) settings.emplace_back("start", std::to_string(startSeconds));
  settings.insert(settings.end(), options.playerOptions.begin(), options.playerOptions.end());
  for (const auto& [name, value] : settings) {
    if (int result = entries.setPropertyString(created, name.c_str(), value.c_str()); result < 0)
      qWarning("video player: option %s=%s refused (%d)", name.c_str(), value.c_str(), result);
  }
  if (int result = entries.initialize(created); result < 0) {
    qWarning("video player: the player did not start (%d)", result);
    entries.destroy(created);
    return nullptr;
  }
  if (int result = entries.hookAdd(created, 0, kUnloadHook, 0); result < 0)
    qDebug("video player: no %s hook (%d): a closed window keeps the position of the last pass", kUnloadHook, result);
  return created;
}

VideoPlayerService::PassReading VideoPlayerService::readProgress(const PlayerEntryPoints& entries,
                                                                 mpv_handle* current) {
  PassReading reading;
  double value = 0;
  if (entries.getProperty(current, "duration", PLAYER_FORMAT_DOUBLE, &value) >= 0) reading.duration = value;
  value = 0;
  if (entries.getProperty(current, "playback-time", PLAYER_FORMAT_DOUBLE, &value) >= 0) reading.position = value;
  return reading;
}

void VideoPlayerService::closePlayerLocked() {
  const PlayerEntryPoints& entries = library.entries();
  recordProgress(readProgress(entries, player));
  entries.wakeup(player);
  entries.destroy(player);
  player = nullptr;
}

void VideoPlayerService::releasePlayer(std::unique_lock<std::mutex>& lock) {
  if (!player) return;
  const PlayerEntryPoints& entries = library.entries();
  ++releasing;
  entries.wakeup(player);
  wakeCondition.wait(lock, [this] { return !playerBusy; });
  --releasing;
  // The pass that just ended may have closed it already (its window was closed).
  if (player) closePlayerLocked();
}

void VideoPlayerService::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    quitRequested = true;
    if (player) library.entries().wakeup(player);
    wakeCondition.notify_all();
  }
  if (eventThread.joinable() && eventThread.get_id() != std::this_thread::get_id()) eventThread.join();
}

void VideoPlayerService::playerEventLoop() {
  std::unique_lock<std::mutex> lock(mutex);
  config = std::make_unique<QTConfig>(options.configPath);
  wakeCondition.notify_all();
  for (;;) {
    wakeCondition.wait(lock, [this] { return quitRequested || (player && releasing == 0); });
    if (quitRequested) break;
    // The handle stays valid while playerBusy is set: play and stop close it only
    // after the pass has come back.
    mpv_handle* current = player;
    const PlayerEntryPoints entries = library.entries();
    playerBusy = true;
    lock.unlock();
    const PlayerEvent* event = entries.waitEvent(current, kEventWaitSeconds);
    PassReading reading = readProgress(entries, current);
    if (event) reading.eventId = event->eventId;
    // The event's data lives until the next wait; the player goes on once told.
    if (event && event->eventId == PLAYER_EVENT_HOOK && event->data)
      entries.hookContinue(current, static_cast<const PlayerHook*>(event->data)->id);
    lock.lock();
    playerBusy = false;
    wakeCondition.notify_all();

    recordProgress(reading);
    if (reading.eventId == PLAYER_EVENT_SHUTDOWN) {
      // The user closed the player window: wait for the next play.
      entries.wakeup(player);
      entries.destroy(player);
      player = nullptr;
    }
  }
  qDebug("thread is quit~");
  if (player) closePlayerLocked();
  qDebug("thread is quit and return~");
}

void VideoPlayerService::recordProgress(const PassReading& reading) {
  if (!history) return;
  const uint64_t duration = reading.duration ? wholeSeconds(reading.duration) : history->duration;
  const uint64_t position = wholeSeconds(reading.position);
  if (duration == 0 && position == 0) return;
  bool changed = false;
  if (duration != 0 && duration != history->duration) {
    history->duration = duration;
    changed = true;
  }
  if (position != 0 && position != history->position) {
    history->position = position;
    changed = true;
  }
  // Config.ini is rewritten only when the record moved on.
  if (changed) saveHistoryLocked(*history);
}

void VideoPlayerService::savePlayHistory(const VideoPlayHistory& record) {
  std::lock_guard<std::mutex> lock(mutex);
  saveHistoryLocked(record);
}

std::optional<VideoPlayHistory> VideoPlayerService::readPlayHistory(const std::string& downloadUrl) {
  std::lock_guard<std::mutex> lock(mutex);
  return readHistoryLocked(withoutCredentials(downloadUrl));
}

void VideoPlayerService::saveHistoryLocked(const VideoPlayHistory& record) {
  if (!config) return;
  VideoPlayHistory stored = record;
  stored.downloadUrl = withoutCredentials(record.downloadUrl);
  stored.parrentDownUrl = withoutCredentials(record.parrentDownUrl);
  config->setValue(kHistoryGroup, QString::fromStdString(stored.downloadUrl),
                   QString::fromStdString(playHistoryToJson(stored)));
  config->sync();
}

std::optional<VideoPlayHistory> VideoPlayerService::readHistoryLocked(const std::string& key) {
  if (!config) return std::nullopt;
  return playHistoryFromJson(config->getValue(kHistoryGroup, QString::fromStdString(key)).toString().toStdString());
}

bool VideoPlayerService::isPlaying() {
  std::lock_guard<std::mutex> lock(mutex);
  return player != nullptr;
}

double VideoPlayerService::playbackTime() {
  std::lock_guard<std::mutex> lock(mutex);
  if (!player) return -1;
  double seconds = -1;
  if (library.entries().getProperty(player, "playback-time", PLAYER_FORMAT_DOUBLE, &seconds) < 0) return -1;
  return seconds;
}

int VideoPlayerService::playerCommand(const std::vector<std::string>& arguments) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!player) return -1;
  std::vector<const char*> list;
  for (const std::string& argument : arguments) list.push_back(argument.c_str());
  list.push_back(nullptr);
  return library.entries().command(player, list.data());
}

}  // namespace nimbrel
