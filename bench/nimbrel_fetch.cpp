// nimbrel-fetch [--peer HOST:PORT]... [--files I,J,...] [--timeout SECONDS] SOURCE FOLDER [DATA_FOLDER]:
// downloads with the engine, the way the download service adds work, and reports
// how it went. A tool of the test and benchmark suites.
//
// SOURCE is an http or https link, or a .torrent file (every file selected, or the
// files of the torrent's indexes given with --files; a multi-file torrent lands in
// FOLDER/<its name>). --peer adds a BitTorrent peer directly (repeatable); the
// torrent's own trackers are not asked.
// nimbrel-fetch --aria2 [--header 'Name: value']... URL FOLDER [DATA_FOLDER]: the
// link as an aria2 task, the way the download service adds a cloud file, with the
// given request headers.
//
// DATA_FOLDER (or the environment's NIMBREL_DATA_DIR; default FOLDER/.nimbrel)
// holds the engine database, so a second run after an interrupted one resumes from
// the saved piece state. NIMBREL_CA_FILE adds a CA bundle for https.
// NIMBREL_RESOURCE_SERVICE ("host:port", for the plain and the fallback endpoint),
// NIMBREL_RESOURCE_MIRROR ("host:port") and NIMBREL_RESOURCE_KEY (16 characters)
// point the engine at a resource service, e.g. the stand-in of nimbrel-tarn-lab.
// NIMBREL_LISTEN_PORT sets the port for incoming BitTorrent peers (0: any free one).
//
// Exit status and the last line of standard output say how it ended:
//   0 "state 2, ..."  the task completed
//   1 "state 3, ..."  the task failed (the line gives the error code)
//   2                 usage
//   3                 the source was not accepted (unreadable torrent, bad peer)
//   4 "timed out ..." --timeout passed before the task ended
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>
#ifdef NIMBREL_WITH_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

#include "engine/bittorrent/torrent_download_task.h"
#include "engine/common/engine_config.h"
#include "engine/common/engine_log.h"
#include "engine/common/torrent_info.h"
#include "engine/download/aria2_session_manager.h"
#include "engine/download/download_local_server.h"
#include "engine/download/engine_manager.h"
#include "engine/download/task_types.h"
#include "platform/path.h"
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

bool isTorrentFile(const std::string& source) {
  struct stat info {};
  return source.size() > 8 && source.compare(source.size() - 8, 8, ".torrent") == 0 &&
         stat(source.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The metainfo of a .torrent file; null (with a reason) when it cannot be used.
std::unique_ptr<nimbrel::TorrentInfo> readTorrent(const std::string& path, std::string* reason) {
  std::ifstream file(path, std::ios::binary);
  try {
    std::unique_ptr<nimbrel::TorrentInfo> info = nimbrel::read_torrent_info(file);
    if (nimbrel::check_torrent_info(*info, reason) != 0) return nullptr;
    return info;
  } catch (const std::exception& error) {
    *reason = error.what();
    return nullptr;
  }
}

struct Peer {
  std::string host;
  uint16_t port = 0;
};

// "HOST:PORT" or "[V6]:PORT".
bool parsePeer(const std::string& text, Peer* peer) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  char* end = nullptr;
  long port = strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port <= 0 || port > 65535) return false;
  peer->host = text.substr(0, colon);
  peer->port = static_cast<uint16_t>(port);
  return true;
}

struct PeerCommand {
  int id;
  std::vector<Peer> peers;
  int added = 0;
};

int usage(const char* program) {
  fprintf(stderr,
          "usage: %s [--peer HOST:PORT]... [--files I,J,...] [--timeout SECONDS] SOURCE FOLDER [DATA_FOLDER]\n"
          "       %s --aria2 [--header 'Name: value']... URL FOLDER [DATA_FOLDER]\n",
          program, program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Peer> peers;
  std::vector<int> selection;  // torrent file indexes; empty: every file
  double timeoutSeconds = 0;
  bool aria2 = false;
  std::map<std::string, std::string> headers;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--aria2") {
      aria2 = true;
    } else if (arg == "--header" && i + 1 < argc) {
      std::string header = argv[++i];
      size_t colon = header.find(':');
      if (colon == std::string::npos || colon == 0) return usage(argv[0]);
      size_t value = header.find_first_not_of(' ', colon + 1);
      headers[header.substr(0, colon)] = value == std::string::npos ? "" : header.substr(value);
    } else if (arg == "--peer" && i + 1 < argc) {
      Peer peer;
      if (!parsePeer(argv[++i], &peer)) {
        fprintf(stderr, "nimbrel-fetch: --peer wants HOST:PORT, got %s\n", argv[i]);
        return 2;
      }
      peers.push_back(peer);
    } else if (arg == "--files" && i + 1 < argc) {
      std::stringstream list(argv[++i]);
      std::string index;
      while (std::getline(list, index, ',')) {
        char* end = nullptr;
        long value = strtol(index.c_str(), &end, 10);
        if (index.empty() || *end != '\0' || value < 0 || value > INT32_MAX) {
          fprintf(stderr, "nimbrel-fetch: --files wants file indexes separated by commas, got %s\n", argv[i]);
          return 2;
        }
        selection.push_back(static_cast<int>(value));
      }
    } else if (arg == "--timeout" && i + 1 < argc) {
      timeoutSeconds = atof(argv[++i]);
    } else if (arg.rfind("--", 0) == 0) {
      return usage(argv[0]);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() < 2 || positional.size() > 3 || (!headers.empty() && !aria2)) return usage(argv[0]);
  std::string source = positional[0];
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
  if (const char* listen = getenv("NIMBREL_LISTEN_PORT")) config->btListenPort = atoi(listen);
  if (const char* service = getenv("NIMBREL_RESOURCE_SERVICE")) config->btServiceHost = config->btFallbackAddress = service;
  if (const char* mirror = getenv("NIMBREL_RESOURCE_MIRROR")) config->btMirrorHost = mirror;
  if (const char* key = getenv("NIMBREL_RESOURCE_KEY")) config->resourceServiceKey = key;

  auto started = std::chrono::steady_clock::now();
  nimbrel::EngineManager* manager = nimbrel::EngineManager::getInstance();
  int id = -1;
  if (aria2) {
    // What the download service gives every cloud file: 128 connections, 128K splits.
    id = manager->addAria2Task(source, folder, nameFromUrl(source), headers, {{"min-split-size", "128K"}}, 128, "");
  } else if (isTorrentFile(source)) {
    std::string reason;
    std::unique_ptr<nimbrel::TorrentInfo> info = readTorrent(source, &reason);
    if (!info) {
      printf("not accepted: %s is not a usable .torrent file: %s\n", source.c_str(), reason.c_str());
      return 3;
    }
    std::vector<int> files = selection;
    if (files.empty())
      for (const nimbrel::TorrentInfoFile& file : info->files) files.push_back(file.index);
    std::string savePath = folder;
    // A multi-file torrent gets a folder of its own name, as the download list gives it.
    if (info->files.size() > 1) savePath = nimbrel::join_path(folder, nimbrel::safe_relative_path({info->name}));
    id = manager->addTorrentTask(source, info->name, savePath, files, "");
    // The parsed metainfo of a torrent of many files is gone now: its memory goes
    // back to the system instead of staying in this thread's heap for the run.
    info.reset();
    files = std::vector<int>();
#ifdef NIMBREL_WITH_JEMALLOC
    const std::string purge = "arena." + std::to_string(MALLCTL_ARENAS_ALL) + ".purge";
    (void)mallctl(purge.c_str(), nullptr, nullptr, nullptr, 0);
#else
    malloc_trim(0);
#endif
  } else {
    if (!peers.empty() || !selection.empty()) {
      printf("not accepted: --peer and --files apply to .torrent sources only\n");
      return 3;
    }
    id = manager->addUrlTask(source, folder, nameFromUrl(source), "");
  }
  if (id < 0) {
    printf("not accepted: the engine refused %s\n", source.c_str());
    return 3;
  }
  manager->startTask(id);
  if (!peers.empty()) {
    // Posted after the start, so the peers are connected to right away.
    PeerCommand command{id, peers, 0};
    std::atomic<bool> done{false};
    struct Call {
      PeerCommand* command;
      std::atomic<bool>* done;
    } call{&command, &done};
    manager->getLocalServer()->post(
        [](void* argument) {
          auto* c = static_cast<Call*>(argument);
          auto* task = dynamic_cast<nimbrel::TorrentDownloadTask*>(
              nimbrel::EngineManager::getInstance()->findTask(c->command->id));
          if (task)
            for (const Peer& peer : c->command->peers)
              if (task->addPeerAddress(peer.host, peer.port) == 0) c->command->added += 1;
          c->done->store(true);
        },
        &call);
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (command.added == 0) fprintf(stderr, "nimbrel-fetch: no --peer was usable\n");
  }
  nimbrel::TaskStatus status;
  bool timedOut = false;
  // NIMBREL_PROGRESS=1 prints the status once a second on standard error.
  bool progress = getenv("NIMBREL_PROGRESS") != nullptr;
  using Clock = std::chrono::steady_clock;
  auto lastProgress = started;
  const auto timeoutAt = timeoutSeconds > 0
                             ? started + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeoutSeconds))
                             : Clock::time_point::max();
  uint64_t changes = 0;
  int reads = 0;  // status reads since the last wait
  for (;;) {
    status = nimbrel::TaskStatus();
    bool known = manager->getTaskStatus(id, &status) == 0;
    if (known && (status.state == nimbrel::TASK_STATE_COMPLETE || status.state == nimbrel::TASK_STATE_STOPPED)) break;
    auto now = Clock::now();
    if (progress && now - lastProgress >= std::chrono::seconds(1)) {
      lastProgress = now;
      fprintf(stderr, "%.1f s: state %d, %" PRIu64 " of %" PRIu64 " bytes, %d bytes/s\n",
              std::chrono::duration<double>(now - started).count(), status.state, status.completedLength,
              status.totalLength, status.speed);
    }
    if (now >= timeoutAt) {
      timedOut = true;
      break;
    }
    // A status derived from others (a torrent's from its files') shows a change on
    // the read after the one that followed it: read once more before waiting.
    if (++reads < 2) continue;
    reads = 0;
    // Woken when a task's state changes; the deadline covers states that change
    // without a note, the progress line and the time-out.
    auto wakeAt = std::min({now + std::chrono::milliseconds(100), timeoutAt,
                            progress ? lastProgress + std::chrono::seconds(1) : Clock::time_point::max()});
    changes = manager->waitForStatusChange(changes, wakeAt);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const int errorCode = status.state == nimbrel::TASK_STATE_COMPLETE || timedOut ? 0 : manager->getErrorCode(id, -1);
  manager->shutdown();
  manager->getLocalServer()->join();
  // The aria2 session saves its state and ends before the process does.
  if (aria2) nimbrel::Aria2SessionManager::getInstance()->shutdown();
  // The outcome is the last line: printed once nothing of the engine can print.
  int exitCode = 0;
  if (timedOut) {
    printf("timed out after %.3f s in state %d, %" PRIu64 " of %" PRIu64 " bytes\n", seconds, status.state,
           status.completedLength, status.totalLength);
    exitCode = 4;
  } else if (status.state == nimbrel::TASK_STATE_COMPLETE) {
    printf("state %d, %" PRIu64 " of %" PRIu64 " bytes, %.3f s\n", status.state, status.completedLength,
           status.totalLength, seconds);
  } else {
    printf("state %d, %" PRIu64 " of %" PRIu64 " bytes, %.3f s, error code %d\n", status.state,
           status.completedLength, status.totalLength, seconds, errorCode);
    exitCode = 1;
  }
  fflush(stdout);
  // The engine's objects live until the process ends; skip the static destructors.
  _exit(exitCode);
}
