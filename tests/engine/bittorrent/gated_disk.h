#pragma once
// A slow disk for the torrent's file writer: its writes wait at a gate the test opens.
#include <sys/uio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "engine/bittorrent/torrent_file_writer.h"

namespace nimbrel::test {

// While it lives, every write of a torrent's file writer waits until the gate is
// opened (release, or the object going), then writes as pwritev does.
class GatedDisk {
 public:
  GatedDisk() {
    TorrentFileWriter::setWriteFunction([this](int fd, const iovec* parts, int count, uint64_t offset) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        waiting += 1;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
        waiting -= 1;
      }
      return ::pwritev(fd, parts, count, static_cast<off_t>(offset));
    });
  }
  ~GatedDisk() {
    release();
    TorrentFileWriter::setWriteFunction(nullptr);
  }
  GatedDisk(const GatedDisk&) = delete;
  GatedDisk& operator=(const GatedDisk&) = delete;

  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
  // Waits until a write waits at the gate; false after 20 seconds without one.
  bool waitForBlockedWrite() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [this] { return waiting > 0; });
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0;
};

}  // namespace nimbrel::test
