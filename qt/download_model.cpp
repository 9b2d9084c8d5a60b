/*
 * Frees a record's sub-items along with it and derives its path on disk.
 */
#include "qt/download_model.h"

namespace nimbrel {

DownloadModel::~DownloadModel() {
  for (DownloadModel* sub : subItems) delete sub;
}

std::string DownloadModel::getLocalPath() const {
  std::string folder = savePath;
  // "/d" and "/d/" both give "/d/"; an empty savePath gives "/".
  if (folder.empty() || folder.back() != '/') folder += '/';
  if (isMulti && !isSingle && !isSubItem) return folder;
  return folder + name;
}

}  // namespace nimbrel
