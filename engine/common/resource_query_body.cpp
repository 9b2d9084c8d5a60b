#include "engine/common/resource_query_body.h"

#include <cstdio>

#include "engine/common/byte_buffer.h"
#include "engine/common/utils.h"

namespace nimbrel {
namespace {

// 192.168.0.103 as one value with 192 most significant: on the wire 67 00 A8 C0.
constexpr uint32_t kQueryAddress = (192u << 24) | (168u << 16) | (0u << 8) | 103u;

void putText(ByteBuffer& buffer, const std::string& text) {
  if (text.size() > buffer.remaining() || buffer.remaining() - text.size() < 4) return;
  (void)buffer.putUInt32(static_cast<uint32_t>(text.size()));
  (void)buffer.putBytes(text.data(), static_cast<uint32_t>(text.size()));
}

// Pairs of hex digits, first digit high; decoding stops at a character that is not
// a hex digit (the rest stays zero); an odd last digit is ignored.
std::string hexToBytes(const std::string& hex) {
  std::string bytes(hex.size() / 2, '\0');
  hex_decode(reinterpret_cast<uint8_t*>(bytes.data()), hex.data(), static_cast<uint32_t>(hex.size()));
  return bytes;
}

// The fields every body starts with: marker, version, "0", token, an empty text,
// the client id and the address.
void putHead(ByteBuffer& buffer, const char* version, const std::string& token, const std::string& clientId) {
  (void)buffer.putUInt8(kResourceMarker);
  putText(buffer, version);
  putText(buffer, "0");
  putText(buffer, token);
  putText(buffer, "");
  putText(buffer, clientId);
  (void)buffer.putUInt32(kQueryAddress);
}

std::vector<uint8_t> written(const ByteBuffer& buffer) {
  return std::vector<uint8_t>(buffer.getData(), buffer.getData() + buffer.getPosition());
}

}  // namespace

std::vector<uint8_t> build_resource_query_body(const ResourceQueryFields& fields) {
  ByteBuffer buffer(kResourceBodyCapacity, 1);
  putHead(buffer, "1.9", fields.token, fields.clientId);
  (void)buffer.putUInt8(static_cast<uint8_t>(fields.taskType));
  putText(buffer, fields.name);
  (void)buffer.putUInt64(fields.totalLength);
  putText(buffer, fields.url);
  putText(buffer, hexToBytes(fields.hash));
  (void)buffer.putUInt32(fields.fileIndex);
  return written(buffer);
}

std::vector<uint8_t> build_magnet_request_body(const std::string& token, const std::string& clientId,
                                               const std::string& infoHashHex) {
  ByteBuffer buffer(kResourceBodyCapacity, 1);
  putHead(buffer, "2.0", token, clientId);
  (void)buffer.putUInt8(kMagnetRequestKind);
  putText(buffer, hexToBytes(infoHashHex));
  return written(buffer);
}

std::vector<uint8_t> build_score_report_body(const std::string& first, const std::string& second,
                                             const std::string& clientId) {
  ByteBuffer buffer(kResourceBodyCapacity, 1);
  putHead(buffer, "2.0", first, clientId);
  (void)buffer.putUInt8(kScoreReportKind);
  putText(buffer, second);
  return written(buffer);
}

std::string resource_query_path(bool mirror, bool needHashes) {
  char path[64];
  snprintf(path, sizeof path, "%s?mirror=%d&sha1=%d", kResourcePath, mirror ? 1 : 0, needHashes ? 1 : 0);
  return path;
}

}  // namespace nimbrel
