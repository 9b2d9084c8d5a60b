#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <cstdint>

namespace nimbrel {

// One file of a cloud task as the web service reports it ("/pcs/subtasks", and nested
// as "file" in a task). Field names are the JSON keys.
struct CloudSubtask {
  int32_t id = 0;             // the file's id at the service
  int32_t status = 0;         // 0 queued in the cloud, 1 being fetched, 200 ready, other: failed
  QString fname;              // file name
  int32_t downloadSpeed = 0;  // cloud fetch speed, bytes per second
  uint64_t downloadLength = 0;  // bytes the cloud has fetched
  uint64_t fsize = 0;           // file size, bytes
  QString down_url;           // where the finished file is downloaded from
  int32_t dltime = 0;         // milliseconds until the cloud copy expires; negative: expired
  QMap<QString, QString> headers;  // request headers to send with down_url, by name
};

// One cloud task ("/pcs/tasks"): the cloud copy of one share link.
struct CloudTask {
  QString name;
  QString link;   // the share link the task was created from
  QString pwd;    // the share link's extraction code
  QString hash;   // the task's id at the service
  bool isdir = false;
  int32_t count = 0;   // number of files
  int32_t dltime = 0;  // milliseconds until the cloud copy expires; negative: expired
  uint64_t totalSize = 0;
  uint64_t downSize = 0;
  int32_t downSpeed = 0;  // bytes per second
  CloudSubtask file;
};

// Readers of the web service's JSON. A missing key reads like null. 32-bit fields take
// only whole numbers inside the 32-bit signed range (else 0); 64-bit sizes take any JSON
// number, truncated toward zero and clamped to [0, 2^64 - 1]; texts take only JSON
// strings; isdir only the literal true. None of them reports an error.
void parseCloudTask(const QJsonObject& object, CloudTask& task);
void parseCloudSubtask(const QJsonObject& object, CloudSubtask& subtask);
// Append one record per array element, in order; a non-object element gives defaults.
void parseCloudTaskList(const QJsonArray& array, QList<CloudTask>& tasks);
void parseCloudSubtaskList(const QJsonArray& array, QList<CloudSubtask>& subtasks);

// Conversions shared with the share-link file entry ("fs_id", "server_filename", "size").
int32_t cloudJsonInt32(const QJsonValue& value);
uint64_t cloudJsonSize(const QJsonValue& value);
QString cloudJsonText(const QJsonValue& value);

}  // namespace nimbrel

Q_DECLARE_METATYPE(nimbrel::CloudTask)
Q_DECLARE_METATYPE(nimbrel::CloudSubtask)
