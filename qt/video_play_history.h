#pragma once
// How far the user watched one video, as kept in Config.ini: group "video_history",
// one entry per download URL, the value a one-line JSON object.
#include <cstdint>
#include <optional>
#include <string>

namespace nimbrel {

struct VideoPlayHistory {
  std::string parrentDownUrl;  // the task's URL
  std::string downloadUrl;     // the history key: the task's URL, "@@" + file index for one file of a multi-file task
  std::string title;
  uint64_t position = 0;  // seconds
  bool isComplete = false;
  uint64_t duration = 0;  // seconds
};

// An http, https, ftp or ftps url without the user name and password of its
// authority ("http://u:p@h/x" gives "http://h/x"); anything else is left as it is.
// A trailing "@@" + file index (the history key of one file of a multi-file task)
// stays. History keys and the URLs kept in
// a record are stored this way, so no credential reaches Config.ini.
std::string withoutCredentials(const std::string& url);

// {"downloadUrl","title","parrentDownUrl","position","duration","isComplete"} in
// that order, no white space, isComplete as 1 or 0.
std::string playHistoryToJson(const VideoPlayHistory& record);

// The record stored as text; nothing when the text is empty or not a JSON object.
// A missing member, or one of another type, reads as empty, zero or false; numbers
// lose their fraction, and negative or non-finite ones read as zero.
std::optional<VideoPlayHistory> playHistoryFromJson(const std::string& text);

}  // namespace nimbrel
