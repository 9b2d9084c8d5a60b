#pragma once

#include <cstdint>
#include <string>

namespace nimbrel {

// Short UTF-8 display texts of speeds, sizes and remaining times. Units are powers of two
// (K = 1024, M = 1048576, G = 1073741824 bytes), one decimal above the byte unit.
// Pure functions, callable from any thread.

// "512 B/s", "1.5 K/s", "1.0 M/s", "4.0 GB/s"; speed in bytes per second.
std::string formatSpeed(uint32_t bytesPerSecond);
// "0 B", "1.0 K", "1024.0 M", "5.0 GB"; size in bytes.
std::string formatSize(uint64_t bytes);
// At most two parts, larger units first, zero counts skipped: "59秒", "1小时1分", "1天1秒".
// Zero and negative seconds give "".
std::string formatRemainTime(int32_t seconds);

}  // namespace nimbrel
