/*
 * Opens libaria2 at run time and fills a table of pointers to its functions. aria2_library runs
 * load once; load opens the library and has lookUp fill one entry per symbol. Callers get either
 * the complete table or null, and a failure is remembered like a success, with no second attempt.
 */
#include "engine/download/aria2_library.h"

#include <dlfcn.h>

#include <mutex>

#include "engine/common/engine_log.h"

namespace nimbrel {
namespace {

constexpr const char* kLibraryName = "libaria2.so.0";

// dlsym checks no types: Function is deduced from the table's field, so the symbol name must
// denote a function of exactly that signature.
template <typename Function>
bool lookUp(void* library, const char* symbol, Function* out) {
  void* address = dlsym(library, symbol);
  if (!address) {
    engine_logf("aria2: %s has no %s", kLibraryName, symbol);
    return false;
  }
  *out = reinterpret_cast<Function>(address);
  return true;
}

// RTLD_NOW resolves the library's function references here, so an unresolvable one fails the load
// instead of a later call. RTLD_LOCAL keeps its symbols out of global lookup; they are reached
// through the handle.
const Aria2Library* load() {
  // Kept for the process's life, like a library linked at start.
  void* library = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    // Reading the error also clears it, so it is fetched once and kept for the test and the
    // message.
    const char* reason = dlerror();
    engine_logf("aria2: cannot load %s: %s", kLibraryName, reason ? reason : "unknown reason");
    return nullptr;
  }
  // Static because the returned pointer is used long after this call.
  static Aria2Library functions;
  Aria2Library& f = functions;
  // The names are those of the library's interface in the C++ ABI of libaria2.so.0.
  bool found =
      lookUp(library, "_ZN5aria211libraryInitEv", &f.libraryInit) &&
      lookUp(library,
             "_ZN5aria210sessionNewERKSt6vectorISt4pairINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES7_"
             "ESaIS8_EERKNS_13SessionConfigE",
             &f.sessionNew) &&
      lookUp(library, "_ZN5aria212sessionFinalEPNS_7SessionE", &f.sessionFinal) &&
      lookUp(library, "_ZN5aria23runEPNS_7SessionENS_8RUN_MODEE", &f.run) &&
      lookUp(library, "_ZN5aria28shutdownEPNS_7SessionEb", &f.shutdown) &&
      lookUp(library, "_ZN5aria213getGlobalStatEPNS_7SessionE", &f.getGlobalStat) &&
      lookUp(library,
             "_ZN5aria26addUriEPNS_7SessionEPmRKSt6vectorINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESaIS9_"
             "EERKS3_ISt4pairIS9_S9_ESaISF_EEi",
             &f.addUri) &&
      lookUp(library, "_ZN5aria214removeDownloadEPNS_7SessionEmb", &f.removeDownload) &&
      lookUp(library, "_ZN5aria213pauseDownloadEPNS_7SessionEmb", &f.pauseDownload) &&
      lookUp(library, "_ZN5aria215unpauseDownloadEPNS_7SessionEm", &f.unpauseDownload) &&
      lookUp(library,
             "_ZN5aria212changeOptionEPNS_7SessionEmRKSt6vectorISt4pairINSt7__cxx1112basic_stringIcSt11char_"
             "traitsIcESaIcEEES9_ESaISA_EE",
             &f.changeOption) &&
      lookUp(library, "_ZN5aria217getDownloadHandleEPNS_7SessionEm", &f.getDownloadHandle) &&
      lookUp(library, "_ZN5aria220deleteDownloadHandleEPNS_14DownloadHandleE", &f.deleteDownloadHandle) &&
      lookUp(library, "_ZN5aria213SessionConfigC1Ev", &f.initSessionConfig);
  // The && chain stops at the first missing symbol, leaving later entries null; returning null
  // keeps such a partial table from callers.
  return found ? &functions : nullptr;
}

}  // namespace

const Aria2Library* aria2_library() {
  static std::once_flag once;
  static const Aria2Library* loaded = nullptr;
  // Threads arriving during the first load wait here until loaded is set.
  std::call_once(once, [] { loaded = load(); });
  return loaded;
}

}  // namespace nimbrel
