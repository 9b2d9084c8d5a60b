#pragma once
// The running torrent tasks by info-hash: where an incoming peer finds its torrent
// (and, later, what the DHT announces). Engine loop thread only.
#include <cstdint>
#include <vector>

namespace nimbrel {

class TorrentDownloadTask;

class TorrentRegistry {
 public:
  static TorrentRegistry* getInstance();

  // Adds task once; a task already listed is not added again.
  void addTorrent(TorrentDownloadTask* task);
  void removeTorrent(TorrentDownloadTask* task);
  // The first listed task whose 20-byte info-hash equals infoHash; null when none.
  TorrentDownloadTask* findTorrentByInfoHash(const uint8_t* infoHash) const;
  const std::vector<TorrentDownloadTask*>& getTorrents() const { return torrents; }

 private:
  std::vector<TorrentDownloadTask*> torrents;
};

}  // namespace nimbrel
