#pragma once
// The texts of cloud tasks and cloud files in their rows. Pure functions.
#include <QString>
#include <cstdint>

#include "qt/web/cloud_task.h"

namespace nimbrel {

// The cloud state of a file: 0 "云下载排队中", 1 "云下载中", 200 "云下载完成",
// any other "云下载失败".
QString cloudStateText(int32_t status);
// The expiry part of a cloud copy, dltime in milliseconds: "  该资源已失效，请重新添加"
// below 0, else two blanks, the remaining whole seconds as a time and "后失效".
QString cloudExpiryText(int32_t dltime);
// The state, size and expiry line of one cloud file.
QString cloudFileLine(const CloudSubtask& file);
// The summary of a folder task: count, state, sizes and expiry.
QString cloudFolderText(const CloudTask& task);

}  // namespace nimbrel
