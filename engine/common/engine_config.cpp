#include "engine/common/engine_config.h"

#include "platform/path.h"

namespace nimbrel {

EngineConfig* EngineConfig::getInstance() {
  // Never destroyed: the engine loop thread is not joined and reads the settings
  // until the process ends.
  static EngineConfig* config = new EngineConfig();
  return config;
}

void EngineConfig::setDataDir(const std::string& dir) {
  dataDir = dir;
  if (!dir.empty()) databasePath = join_path(dir, "nimbrel_download.db");
}

}  // namespace nimbrel
