/*
 * Constructs the abstract task base from its identity values; state, speed and flags keep their
 * in-class defaults until changed later.
 */
#include "engine/download/base_download_task.h"

namespace nimbrel {

BaseDownloadTask::BaseDownloadTask(int id, std::string name, std::string savePath, int type,
                                   std::string token)
    : id(id), name(std::move(name)), savePath(std::move(savePath)), type(type), token(std::move(token)) {}

BaseDownloadTask::~BaseDownloadTask() = default;

}  // namespace nimbrel
