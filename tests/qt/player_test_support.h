#pragma once
// Shared pieces of the video player tests: a short clip made by ffmpeg, the path of
// the system's player library, and a player service with null outputs whose data
// lives in a temporary folder.
#include <QLibrary>
#include <QString>
#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "qt/video_player_service.h"
#include "tests/support/test_support.h"

namespace nimbrel::test {

// An MP4 clip of `seconds` seconds (a test picture at 10 frames a second and a
// tone), index at the front so a player can start before the rest has arrived.
// videoBitrate (e.g. "600k") makes the file that large: the picture then carries
// noise, which the encoder cannot squeeze below the rate. size is the picture's
// width x height. "" on failure.
inline std::string makeClip(const std::string& path, int seconds, const std::string& videoBitrate = "",
                            const std::string& size = "320x240") {
  const std::string picture = "testsrc=size=" + size + ":rate=10" + (videoBitrate.empty() ? "" : ",noise=alls=40:allf=t");
  std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i " + picture +
                        " -f lavfi -i sine=frequency=440:sample_rate=8000 -t " + std::to_string(seconds) +
                        " -c:v mpeg4 " + (videoBitrate.empty() ? std::string("-q:v 8") : "-b:v " + videoBitrate) +
                        " -c:a aac -b:a 16k -movflags +faststart '" + path + "'";
  struct stat info {};
  if (std::system(command.c_str()) != 0 || stat(path.c_str(), &info) != 0 || info.st_size == 0) return std::string();
  return path;
}

// Full path of the player library the system loads for "libmpv.so.2"; "" when
// there is none.
inline std::string systemPlayerLibraryPath() {
  QLibrary library(QStringLiteral("libmpv.so.2"));
  if (!library.load()) return std::string();
  Dl_info info{};
  auto create = reinterpret_cast<void*>(library.resolve("mpv_create"));
  if (!create || dladdr(create, &info) == 0 || !info.dli_fname) return std::string();
  return info.dli_fname;
}

// The record of a video watched before to position of duration seconds.
inline VideoPlayHistory watchedRecord(const std::string& url, const std::string& title, uint64_t position,
                                      uint64_t duration) {
  VideoPlayHistory record;
  record.downloadUrl = url;
  record.parrentDownUrl = url;
  record.title = title;
  record.position = position;
  record.duration = duration;
  return record;
}

// A service on the system's library, or on `candidates`, with null video and audio
// outputs and Config.ini in `folder`.
inline std::unique_ptr<VideoPlayerService> makeNullPlayerService(const TempDir& folder,
                                                                  QStringList candidates = {}) {
  VideoPlayerService::Options options;
  options.libraryCandidates = std::move(candidates);
  options.configPath = QString::fromStdString(folder.file("Config.ini"));
  // The player reads its own configuration from the test's folder only.
  options.playerOptions = {{"vo", "null"}, {"ao", "null"}, {"config-dir", folder.path()}};
  return std::make_unique<VideoPlayerService>(options);
}

}  // namespace nimbrel::test
