/*
 * Hands a file finished in the cloud to the local download service, under a cleaned file name and
 * with the request headers the cloud supplied. The UTF-8 form of the URL is the key for lookup,
 * recovery, adding and the final check.
 */
#include "qt/web/cloud_download.h"

#include <QUrl>

#include "qt/download_service.h"
#include "qt/link_naming.h"

namespace nimbrel {

std::string cloudLocalFileName(const QString& fname, const std::string& url) {
  std::string name = fname.toUtf8().toStdString();
  for (char& c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // Working on bytes is fine for UTF-8, whose multi-byte characters use only values from 0x80
    // up. "../a" becomes ".._a", a single path component.
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) c = '_';
  }
  if (name.empty() || name == "." || name == "..") return getFileNameFromLink(url);
  return name;
}

std::map<std::string, std::string> cloudHeaderMap(const QMap<QString, QString>& headers) {
  std::map<std::string, std::string> map;
  for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
    map[it.key().toUtf8().toStdString()] = it.value().toUtf8().toStdString();
  }
  return map;
}

CloudHandOver downloadCloudFile(DownloadService* service, const CloudSubtask& file) {
  const QUrl address(file.down_url, QUrl::StrictMode);
  if (file.status != 200 || !address.isValid() || address.host().isEmpty() ||
      (address.scheme() != "http" && address.scheme() != "https")) {
    return CloudHandOver::notReady;
  }
  const std::string url = file.down_url.toUtf8().toStdString();
  DownloadModel* existing = service->findDownload(url);
  // An entry marked deleted is recovered before the add under the same URL.
  if (existing != nullptr && existing->isDeleted) service->recoverDownload(url);
  const int result = service->addDownloadWithOptions(url, cloudLocalFileName(file.fname, url), true,
                                                     cloudHeaderMap(file.headers));
  // A non-negative result alone is not enough: the service must also list the URL.
  return result >= 0 && service->hasDownload(url) ? CloudHandOver::added : CloudHandOver::refused;
}

QString cloudHandOverFailureText(CloudHandOver outcome) {
  // Any other outcome, added included, gets the general failure text, so call this only after a
  // failure.
  if (outcome == CloudHandOver::notReady) return QStringLiteral("云端尚未下载完成，暂不能下载到本地");
  return QStringLiteral("添加本地下载失败");
}

}  // namespace nimbrel
