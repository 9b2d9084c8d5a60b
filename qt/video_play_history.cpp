/*
 * Turns watch records into the one-line JSON stored per video and back, and strips login data from
 * the URLs that serve as keys. Writing gives an empty text on failure, which reading takes as no
 * record. Reading checks each member's type, so a damaged entry falls back to empty, zero or false
 * values instead of failing.
 */
#include "qt/video_play_history.h"

#include <QString>
#include <cjson/cJSON.h>
#include <cmath>
#include <memory>

namespace nimbrel {
namespace {

using JsonPointer = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Returns a copy, so the text outlives the parsed tree it came from. A missing member comes back
// as null, which cJSON_IsString rejects.
std::string textMember(const cJSON* object, const char* name) {
  const cJSON* member = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsString(member) && member->valuestring ? member->valuestring : std::string();
}

// Whole seconds; zero for anything that is not a finite, non-negative number.
uint64_t secondsMember(const cJSON* object, const char* name) {
  const cJSON* member = cJSON_GetObjectItemCaseSensitive(object, name);
  if (!cJSON_IsNumber(member)) return 0;
  const double value = member->valuedouble;
  // Catches negatives and fractions below one together; 12.9 passes and is cut to 12 by the cast.
  if (!std::isfinite(value) || value < 1) return 0;
  // The literal rounds to 2^64 as a double, one past the largest uint64_t; casting such a value
  // would be undefined behaviour.
  if (value >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

}  // namespace

std::string withoutCredentials(const std::string& url) {
  // A history key of one file of a multi-file task: the task's URL + "@@" + index.
  const size_t suffix = url.rfind("@@");
  if (suffix != std::string::npos && suffix + 2 < url.size() &&
      url.find_first_not_of("0123456789", suffix + 2) == std::string::npos)
    return withoutCredentials(url.substr(0, suffix)) + url.substr(suffix);
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  // Only the links whose authority is a host: in ed2k and thunder links the part
  // after "://" is the link's own data, "@" included.
  const QString name = QString::fromStdString(url.substr(0, scheme)).toLower();
  if (name != "http" && name != "https" && name != "ftp" && name != "ftps") return url;
  const size_t authority = scheme + 3;
  const size_t authorityEnd = url.find_first_of("/?#", authority);
  const size_t at = url.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd - 1);
  if (at == std::string::npos || at < authority || (authorityEnd != std::string::npos && at >= authorityEnd))
    return url;
  return url.substr(0, authority) + url.substr(at + 1);
}

std::string playHistoryToJson(const VideoPlayHistory& record) {
  JsonPointer object(cJSON_CreateObject(), cJSON_Delete);
  if (!object) return std::string();
  cJSON_AddStringToObject(object.get(), "downloadUrl", record.downloadUrl.c_str());
  cJSON_AddStringToObject(object.get(), "title", record.title.c_str());
  cJSON_AddStringToObject(object.get(), "parrentDownUrl", record.parrentDownUrl.c_str());
  // JSON numbers are doubles here, so seconds stay exact up to 2^53.
  cJSON_AddNumberToObject(object.get(), "position", static_cast<double>(record.position));
  cJSON_AddNumberToObject(object.get(), "duration", static_cast<double>(record.duration));
  cJSON_AddNumberToObject(object.get(), "isComplete", record.isComplete ? 1 : 0);
  char* text = cJSON_PrintUnformatted(object.get());
  std::string result = text ? text : "";
  // The text was allocated by cJSON, so it goes back through cJSON's own release function once
  // copied.
  cJSON_free(text);
  return result;
}

std::optional<VideoPlayHistory> playHistoryFromJson(const std::string& text) {
  if (text.empty()) return std::nullopt;
  JsonPointer object(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
  if (!object || !cJSON_IsObject(object.get())) return std::nullopt;
  VideoPlayHistory record;
  record.downloadUrl = textMember(object.get(), "downloadUrl");
  record.parrentDownUrl = textMember(object.get(), "parrentDownUrl");
  record.title = textMember(object.get(), "title");
  record.position = secondsMember(object.get(), "position");
  record.duration = secondsMember(object.get(), "duration");
  const cJSON* complete = cJSON_GetObjectItemCaseSensitive(object.get(), "isComplete");
  // Accepts a JSON true as well as the 1 that playHistoryToJson writes.
  record.isComplete = (cJSON_IsNumber(complete) && complete->valuedouble != 0) || cJSON_IsTrue(complete);
  return record;
}

}  // namespace nimbrel
