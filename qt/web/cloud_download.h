#pragma once
// Hands a cloud file to the download service: an aria2 download of its download
// address with the request headers the cloud host gave. Interface thread only.
#include <QMap>
#include <QString>
#include <map>
#include <string>

#include "qt/web/cloud_task.h"

namespace nimbrel {

class DownloadService;

enum class CloudHandOver {
  added,     // the service has a download under the file's address (new, re-queued or already there)
  notReady,  // the cloud has not finished the file, or it has no usable download address
  refused,   // the service took no download
};

// The file is handed over only when the cloud has it ready (status 200) at an http or
// https address. Its name is made a single path component; a download of the same
// address in the recycle bin is restored first. The headers reach only the service's
// database and aria2, never a log.
CloudHandOver downloadCloudFile(DownloadService* service, const CloudSubtask& file);

// The pop-up text for an outcome other than added.
QString cloudHandOverFailureText(CloudHandOver outcome);

// fname made safe as one file name: separators and control characters become '_';
// "", "." and ".." give the default name of url.
std::string cloudLocalFileName(const QString& fname, const std::string& url);

// The headers as UTF-8 names and values.
std::map<std::string, std::string> cloudHeaderMap(const QMap<QString, QString>& headers);

}  // namespace nimbrel
