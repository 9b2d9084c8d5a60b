/*
 * Adapts the program's free functions to the callable members of LinkHelpers. Torrent entries are
 * copied field by field into the service's own records, so the result does not depend on the
 * parsed list afterwards.
 */
#include "qt/link_helpers.h"

#include <algorithm>
#include <utility>

#include "qt/link_naming.h"
#include "qt/user_info_helper.h"

namespace nimbrel {

std::vector<TorrentFileItem> torrentFileItems(const TorrentFileList& list) {
  std::vector<TorrentFileItem> items;
  for (const auto& entry : list.files) {
    TorrentFileItem item;
    item.name = entry->name;
    item.folder = entry->dir;
    // Backslashes become slashes so that a folder has one separator form whatever the entry used.
    std::replace(item.folder.begin(), item.folder.end(), '\\', '/');
    item.length = entry->length;
    item.index = entry->index;
    items.push_back(std::move(item));
  }
  return items;
}

LinkHelpers productLinkHelpers(RequestTokenSettings settings, std::string hostName, std::string deviceId) {
  LinkHelpers helpers;
  // The closure owns the settings and both strings, while user data is fetched inside the body, so
  // a later sign-in shows up in the next token.
  helpers.makeRequestToken = [settings = std::move(settings), hostName = std::move(hostName),
                              deviceId = std::move(deviceId)] {
    QTUserInfoHelper* user = QTUserInfoHelper::getInstance();
    RequestTokenInput input{user->uid(), user->token().toStdString(), hostName, deviceId, requestTokenNow()};
    return makeRequestToken(settings, input);
  };
  helpers.getMagnetHash = [](const std::string& link) { return getMagnetHash(link); };
  helpers.parseTorrentFiles = [](const std::string& path) { return torrentFileItems(*parseTorrentFiles(path)); };
  return helpers;
}

}  // namespace nimbrel
