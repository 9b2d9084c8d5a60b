#include "engine/common/engine_config.h"

#include "platform/path.h"

namespace nimbrel {

EngineConfig* EngineConfig::getInstance() {
  static EngineConfig config;
  return &config;
}

void EngineConfig::setDataDir(const std::string& dir) {
  dataDir = dir;
  if (!dir.empty()) databasePath = join_path(dir, "nimbrel_download.db");
}

}  // namespace nimbrel
