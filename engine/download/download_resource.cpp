#include "engine/download/download_resource.h"

namespace nimbrel {

DownloadResource::DownloadResource() = default;

DownloadResource::~DownloadResource() = default;

}  // namespace nimbrel
