/*
 * Turns the web service's JSON into plain records. The list parsers hand each array element to a
 * single-record parser, which reads numbers and texts through three conversions that replace an
 * unsuitable value instead of failing. A task's nested file goes through the same parser as an
 * entry of a file list, so both follow the same rules.
 */
#include "qt/web/cloud_task.h"

#include <cmath>
#include <limits>

namespace nimbrel {

int32_t cloudJsonInt32(const QJsonValue& value) {
  if (!value.isDouble()) return 0;
  const double number = value.toDouble();
  if (!std::isfinite(number) || std::trunc(number) != number) return 0;
  // The range is tested as a double because casting an out-of-range double to an integer is
  // undefined. 2147483647 passes, while 2147483648 gives 0 and is not clamped.
  if (number < static_cast<double>(std::numeric_limits<int32_t>::min()) ||
      number > static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return 0;
  }
  return static_cast<int32_t>(number);
}

uint64_t cloudJsonSize(const QJsonValue& value) {
  if (!value.isDouble()) return 0;
  const double number = value.toDouble();
  if (std::isnan(number) || number <= 0.0) return 0;
  // 2^64 is exactly representable; anything at or above it does not fit.
  if (number >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  // The value is now above 0 and below 2^64, so the cast is defined; 1536.7 becomes 1536. Sizes
  // above 2^53 may already have been rounded by the double.
  return static_cast<uint64_t>(number);
}

QString cloudJsonText(const QJsonValue& value) { return value.isString() ? value.toString() : QString(); }

void parseCloudSubtask(const QJsonObject& object, CloudSubtask& subtask) {
  subtask.id = cloudJsonInt32(object.value("id"));
  subtask.status = cloudJsonInt32(object.value("status"));
  subtask.fname = cloudJsonText(object.value("fname"));
  subtask.downloadSpeed = cloudJsonInt32(object.value("downloadSpeed"));
  subtask.downloadLength = cloudJsonSize(object.value("downloadLength"));
  subtask.fsize = cloudJsonSize(object.value("fsize"));
  subtask.down_url = cloudJsonText(object.value("down_url"));
  subtask.dltime = cloudJsonInt32(object.value("dltime"));
  // A fresh map replaces the old one, so a reused record keeps no earlier headers. A header whose
  // value is not a string stays in the map with an empty text.
  QMap<QString, QString> headers;
  const QJsonObject headerObject = object.value("headers").toObject();
  for (auto it = headerObject.begin(); it != headerObject.end(); ++it) {
    headers.insert(it.key(), cloudJsonText(it.value()));
  }
  subtask.headers = headers;
}

void parseCloudTask(const QJsonObject& object, CloudTask& task) {
  task.name = cloudJsonText(object.value("name"));
  task.link = cloudJsonText(object.value("link"));
  task.pwd = cloudJsonText(object.value("pwd"));
  task.hash = cloudJsonText(object.value("hash"));
  task.isdir = object.value("isdir").isBool() && object.value("isdir").toBool();
  task.count = cloudJsonInt32(object.value("count"));
  task.dltime = cloudJsonInt32(object.value("dltime"));
  task.totalSize = cloudJsonSize(object.value("totalSize"));
  task.downSize = cloudJsonSize(object.value("downSize"));
  task.downSpeed = cloudJsonInt32(object.value("downSpeed"));
  // A missing "file" reads as an empty object and resets the nested record to zeros and empty
  // texts.
  parseCloudSubtask(object.value("file").toObject(), task.file);
}

void parseCloudTaskList(const QJsonArray& array, QList<CloudTask>& tasks) {
  for (const QJsonValue& element : array) {
    CloudTask task;
    parseCloudTask(element.toObject(), task);
    tasks.append(task);
  }
}

void parseCloudSubtaskList(const QJsonArray& array, QList<CloudSubtask>& subtasks) {
  for (const QJsonValue& element : array) {
    CloudSubtask subtask;
    parseCloudSubtask(element.toObject(), subtask);
    subtasks.append(subtask);
  }
}

}  // namespace nimbrel
