/*
 * Keeps one process-wide list of raw task pointers, searched linearly by info-hash; the list does
 * not own the tasks, so a task has to be removed before it is freed.
 */
#include "engine/bittorrent/torrent_registry.h"

#include <algorithm>
#include <cstring>

#include "engine/bittorrent/torrent_download_task.h"

namespace nimbrel {

TorrentRegistry* TorrentRegistry::getInstance() {
  // Never destroyed: loop callbacks may reach it until the process ends.
  static TorrentRegistry* registry = new TorrentRegistry();
  return registry;
}

void TorrentRegistry::addTorrent(TorrentDownloadTask* task) {
  // Null is refused here, so the lookup can call into each entry unchecked.
  if (task && std::find(torrents.begin(), torrents.end(), task) == torrents.end()) torrents.push_back(task);
}

void TorrentRegistry::removeTorrent(TorrentDownloadTask* task) {
  torrents.erase(std::remove(torrents.begin(), torrents.end(), task), torrents.end());
}

TorrentDownloadTask* TorrentRegistry::findTorrentByInfoHash(const uint8_t* infoHash) const {
  for (TorrentDownloadTask* task : torrents) {
    const uint8_t* own = task->getInfoHash();
    // A task with a null info-hash is skipped.
    if (own && memcmp(own, infoHash, 20) == 0) return task;
  }
  return nullptr;
}

}  // namespace nimbrel
