/*
 * Builds the player's local streaming address from a port, a task and a file path, after checking
 * the port's range.
 */
#include "qt/play_url.h"

#include <QByteArray>

namespace nimbrel {

std::string buildPlayUrl(int port, int32_t taskId, bool isSingle, int32_t index, const std::string& filePath) {
  if (port <= 0 || port > 65535) return std::string();
  // Encoding keeps a path from breaking the query: "a&b.mp4" becomes "a%26b.mp4", so "&" cannot
  // start another field.
  const QByteArray encodedPath = QByteArray::fromStdString(filePath).toPercentEncoding("/");
  return "http://127.0.0.1:" + std::to_string(port) + "/play?id=" + std::to_string(taskId) +
         "&index=" + std::to_string(isSingle ? -1 : index) + "&file=" + encodedPath.toStdString();
}

}  // namespace nimbrel
