#pragma once
// The aria2 library, loaded when the first cloud file needs it instead of with the
// process: most runs of the engine never download a cloud file, and loading the
// library with the libraries it needs (TLS, XML, Unicode tables and more, all
// relocated at load) takes longer than starting the rest of the engine.
//
// The functions of the library's C++ interface that the session bridge calls,
// looked up by their symbol names in the library's ABI (libaria2.so.0).
#include <aria2/aria2.h>

namespace nimbrel {

struct Aria2Library {
  decltype(&aria2::libraryInit) libraryInit = nullptr;
  decltype(&aria2::sessionNew) sessionNew = nullptr;
  decltype(&aria2::sessionFinal) sessionFinal = nullptr;
  decltype(&aria2::run) run = nullptr;
  decltype(&aria2::shutdown) shutdown = nullptr;
  decltype(&aria2::getGlobalStat) getGlobalStat = nullptr;
  decltype(&aria2::addUri) addUri = nullptr;
  decltype(&aria2::removeDownload) removeDownload = nullptr;
  decltype(&aria2::pauseDownload) pauseDownload = nullptr;
  decltype(&aria2::unpauseDownload) unpauseDownload = nullptr;
  decltype(&aria2::changeOption) changeOption = nullptr;
  decltype(&aria2::getDownloadHandle) getDownloadHandle = nullptr;
  decltype(&aria2::deleteDownloadHandle) deleteDownloadHandle = nullptr;
  // SessionConfig's constructor (it fills the defaults), on uninitialised storage.
  void (*initSessionConfig)(aria2::SessionConfig* config) = nullptr;
};

// The library, loaded on the first call (any thread; later calls return the same);
// null when it or one of its functions cannot be loaded (logged once).
const Aria2Library* aria2_library();

}  // namespace nimbrel
