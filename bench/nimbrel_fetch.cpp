// nimbrel-fetch URL FOLDER [DATA_FOLDER]: downloads one http or https link with the
// engine, the way the download service adds a link, and reports how it went. A tool
// of the test and benchmark suites.
// nimbrel-fetch --aria2 [--header 'Name: value']... URL FOLDER [DATA_FOLDER]: the
// same as an aria2 task, the way the download service adds a cloud file, with the
// given request headers.
//
// DATA_FOLDER (or the environment's NIMBREL_DATA_DIR; default FOLDER/.nimbrel)
// holds the engine database, so a second run after an interrupted one resumes from
// the saved piece state. NIMBREL_CA_FILE adds a CA bundle for https.
// NIMBREL_RESOURCE_SERVICE ("host:port", for the plain and the fallback endpoint),
// NIMBREL_RESOURCE_MIRROR ("host:port") and NIMBREL_RESOURCE_KEY (16 characters)
// point the engine at a resource service, e.g. the stand-in of nimbrel-tarn-lab.
// Exit status 0 only when the task completed (state 2).
#include <chrono>
#include <cinttypes>
#include <map>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "engine/common/engine_config.h"
#include "engine/common/engine_log.h"
#include "engine/download/aria2_session_manager.h"
#include "engine/download/download_local_server.h"
#include "engine/download/engine_manager.h"
#include "engine/download/task_types.h"
#include "platform/process.h"

namespace {

// The last path segment of url, without query or fragment.
std::string nameFromUrl(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  size_t schemeEnd = path.find("://");
  size_t pathStart = path.find('/', schemeEnd == std::string::npos ? 0 : schemeEnd + 3);
  if (pathStart == std::string::npos) return "index.html";
  std::string name = path.substr(path.rfind('/') + 1);
  return name.empty() ? "index.html" : name;
}

int usage(const char* program) {
  fprintf(stderr, "usage: %s [--aria2 [--header 'Name: value']...] URL FOLDER [DATA_FOLDER]\n", program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool aria2 = false;
  std::map<std::string, std::string> headers;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--aria2") {
      aria2 = true;
    } else if (argument == "--header" && i + 1 < argc) {
      std::string header = argv[++i];
      size_t colon = header.find(':');
      if (colon == std::string::npos || colon == 0) return usage(argv[0]);
      size_t value = header.find_first_not_of(' ', colon + 1);
      headers[header.substr(0, colon)] = value == std::string::npos ? "" : header.substr(value);
    } else {
      positional.push_back(argument);
    }
  }
  if (positional.size() < 2 || positional.size() > 3 || (!headers.empty() && !aria2)) return usage(argv[0]);
  std::string url = positional[0];
  std::string folder = positional[1];
  std::string dataDir = positional.size() == 3 ? positional[2] : "";
  if (dataDir.empty() && getenv("NIMBREL_DATA_DIR")) dataDir = getenv("NIMBREL_DATA_DIR");
  if (dataDir.empty()) dataDir = folder + "/.nimbrel";
  mkdir(folder.c_str(), 0755);
  mkdir(dataDir.c_str(), 0755);

  nimbrel::platform_socket_startup();
  // NIMBREL_LOG=1 prints the engine's log lines on standard error, each after the
  // milliseconds since the start.
  if (getenv("NIMBREL_LOG"))
    nimbrel::set_engine_log_hook([](const char* text) {
      static const auto start = std::chrono::steady_clock::now();
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      fprintf(stderr, "%9.3f %s\n", ms, text);
    });
  nimbrel::EngineConfig* config = nimbrel::EngineConfig::getInstance();
  config->setDataDir(dataDir);
  if (const char* caFile = getenv("NIMBREL_CA_FILE")) config->extraCaFile = caFile;
  if (const char* service = getenv("NIMBREL_RESOURCE_SERVICE")) config->btServiceHost = config->btFallbackAddress = service;
  if (const char* mirror = getenv("NIMBREL_RESOURCE_MIRROR")) config->btMirrorHost = mirror;
  if (const char* key = getenv("NIMBREL_RESOURCE_KEY")) config->resourceServiceKey = key;

  auto started = std::chrono::steady_clock::now();
  nimbrel::EngineManager* manager = nimbrel::EngineManager::getInstance();
  // An aria2 task gets what the download service gives every cloud file: 128
  // connections and 128K splits.
  int id = aria2 ? manager->addAria2Task(url, folder, nameFromUrl(url), headers, {{"min-split-size", "128K"}},
                                         128, "")
                 : manager->addUrlTask(url, folder, nameFromUrl(url), "");
  if (id < 0) {
    fprintf(stderr, "nimbrel-fetch: the link was not accepted\n");
    return 1;
  }
  manager->startTask(id);
  nimbrel::TaskStatus status;
  for (;;) {
    // A millisecond: the end of a short download is seen at once (a status read is
    // a lock and a copy).
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (manager->getTaskStatus(id, &status) != 0) continue;
    if (status.state == nimbrel::TASK_STATE_COMPLETE || status.state == nimbrel::TASK_STATE_STOPPED) break;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  printf("state %d, %" PRIu64 " of %" PRIu64 " bytes, %.3f s\n", status.state, status.completedLength,
         status.totalLength, seconds);
  fflush(stdout);
  manager->shutdown();
  manager->getLocalServer()->join();
  // The aria2 session saves its state and ends before the process does.
  if (aria2) nimbrel::Aria2SessionManager::getInstance()->shutdown();
  // The engine's objects live until the process ends; skip the static destructors.
  _exit(status.state == nimbrel::TASK_STATE_COMPLETE ? 0 : 1);
}
