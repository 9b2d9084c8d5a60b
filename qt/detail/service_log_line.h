#pragma once
// The download service's own log lines: level ERROR, with the service's source name.
#include "qt/service_log.h"

#define SERVICE_LOG(...) ::nimbrel::log_write(::nimbrel::LOG_LEVEL_ERROR, "..\\qt\\DownloadService", __LINE__, __VA_ARGS__)
