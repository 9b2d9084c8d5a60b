#include "qt/player_library.h"

#include <QDir>

#include "qt/data_folder.h"

namespace nimbrel {
namespace {

mpv_handle* createNothing() { return nullptr; }
void wakeupNothing(mpv_handle*) {}
void destroyNothing(mpv_handle*) {}
int initializeNothing(mpv_handle*) { return 0; }
int setPropertyStringNothing(mpv_handle*, const char*, const char*) { return 0; }
int commandNothing(mpv_handle*, const char**) { return 0; }
PlayerEvent* waitEventNothing(mpv_handle*, double) { return nullptr; }
int getPropertyNothing(mpv_handle*, const char*, int32_t, void*) { return 0; }
int hookAddNothing(mpv_handle*, uint64_t, const char*, int) { return kPlayerErrorNotImplemented; }
int hookContinueNothing(mpv_handle*, uint64_t) { return kPlayerErrorNotImplemented; }

// The initializers are positional and must follow the member order of PlayerEntryPoints. wakeup
// and destroy have the same type, so swapping them would compile without complaint.
constexpr PlayerEntryPoints kFallbacks = {
    createNothing,  wakeupNothing,    destroyNothing,     initializeNothing, setPropertyStringNothing,
    commandNothing, waitEventNothing, getPropertyNothing, hookAddNothing,    hookContinueNothing};

// Fills entry from library; false (and the missing name in missing) when absent.
template <typename Function>
bool resolveEntry(QLibrary& library, const char* name, Function* entry, QStringList* missing) {
  QFunctionPointer found = library.resolve(name);
  if (!found) {
    missing->append(QString::fromLatin1(name));
    return false;
  }
  *entry = reinterpret_cast<Function>(found);
  return true;
}

}  // namespace

const PlayerEntryPoints& fallbackPlayerEntryPoints() { return kFallbacks; }

PlayerLibrary::PlayerLibrary(QStringList candidates) : candidates(std::move(candidates)), table(kFallbacks) {}

// The library stays mapped: players it made may still be shutting down their own
// threads when the process ends.
PlayerLibrary::~PlayerLibrary() = default;

QStringList PlayerLibrary::defaultCandidates() {
  const QString dataFolder = QString::fromStdString(resolveDataFolders().dataFolder);
  return {QStringLiteral("libmpv.so.2"), QDir(dataFolder).filePath(QStringLiteral("libmpv.so.2"))};
}

QString PlayerLibrary::loadedFile() const { return library ? library->fileName() : QString(); }

bool PlayerLibrary::load() {
  // A loaded library is kept as it is, so repeated calls do not change the table.
  if (library) return true;
  QStringList reasons;
  for (const QString& candidate : candidates) {
    auto loader = std::make_unique<QLibrary>(candidate);
    if (!loader->load()) {
      reasons.append(loader->errorString());
      continue;
    }
    // Entries are gathered in a local table, so a candidate that fails midway leaves the member
    // untouched.
    PlayerEntryPoints found = kFallbacks;
    QStringList missing;
    bool complete = true;
    // "&=" does not short-circuit as "&&" would, so every name is looked up and the error text can
    // list all that are missing.
    complete &= resolveEntry(*loader, "mpv_create", &found.create, &missing);
    complete &= resolveEntry(*loader, "mpv_wakeup", &found.wakeup, &missing);
    complete &= resolveEntry(*loader, "mpv_destroy", &found.destroy, &missing);
    complete &= resolveEntry(*loader, "mpv_initialize", &found.initialize, &missing);
    complete &= resolveEntry(*loader, "mpv_set_property_string", &found.setPropertyString, &missing);
    complete &= resolveEntry(*loader, "mpv_command", &found.command, &missing);
    complete &= resolveEntry(*loader, "mpv_wait_event", &found.waitEvent, &missing);
    complete &= resolveEntry(*loader, "mpv_get_property", &found.getProperty, &missing);
    // Both or neither: a hook that is added must be continued.
    PlayerEntryPoints hooks = kFallbacks;
    // Missing hooks go into a list of their own that is not read again, so a library without them
    // still counts as complete.
    QStringList absentHooks;
    if (resolveEntry(*loader, "mpv_hook_add", &hooks.hookAdd, &absentHooks) &&
        resolveEntry(*loader, "mpv_hook_continue", &hooks.hookContinue, &absentHooks)) {
      found.hookAdd = hooks.hookAdd;
      found.hookContinue = hooks.hookContinue;
    }
    if (!complete) {
      // Every entry is needed on every path that uses a player: a partial table
      // would fail halfway through a play.
      reasons.append(QStringLiteral("%1 lacks %2").arg(loader->fileName(), missing.join(QStringLiteral(", "))));
      // Destroying a QLibrary does not unload its file, so a rejected candidate has to be unloaded
      // explicitly.
      loader->unload();
      continue;
    }
    table = found;
    // Ownership moves to the member, which also makes isLoaded() true and lets later calls return
    // at once.
    library = std::move(loader);
    error.clear();
    return true;
  }
  table = kFallbacks;
  // An empty list of reasons means that there were no candidates, as each failed one adds an
  // entry.
  error = reasons.isEmpty() ? QStringLiteral("no player library to load") : reasons.join(QStringLiteral("; "));
  return false;
}

}  // namespace nimbrel
