#pragma once
// The address on the engine's local HTTP server from which the player streams a
// download that is still running.
#include <cstdint>
#include <string>

namespace nimbrel {

// "http://127.0.0.1:<port>/play?id=<taskId>&index=<index>&file=<path>", with index
// -1 when isSingle and the path percent-encoded (RFC 3986 unreserved characters
// and "/" kept). "" when port is not a valid port (the local server is not
// listening), so no address is built that points nowhere.
std::string buildPlayUrl(int port, int32_t taskId, bool isSingle, int32_t index, const std::string& filePath);

}  // namespace nimbrel
