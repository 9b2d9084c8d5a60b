#pragma once
// The product's link helpers of the download service: the request token of the
// signed-in user, the magnet hash and the torrent file list.
#include <string>
#include <vector>

#include "qt/download_service.h"
#include "qt/request_token.h"
#include "qt/torrent_file_list.h"

namespace nimbrel {

// Helpers for DownloadService::setLinkHelpers. hostName and deviceId are the
// service's identity strings; the token reads the user id and token of
// QTUserInfoHelper::getInstance() and the time at each call.
LinkHelpers productLinkHelpers(RequestTokenSettings settings, std::string hostName, std::string deviceId);

// The listed (non-padding) files of list as the service's sub-item records; the
// folder joins the path parts with '/'.
std::vector<TorrentFileItem> torrentFileItems(const TorrentFileList& list);

}  // namespace nimbrel
