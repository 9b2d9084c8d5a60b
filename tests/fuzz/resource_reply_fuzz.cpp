// Feeds arbitrary bytes to the resource reply parser, both as a decrypted record
// and as an encrypted body, and checks what a parsed reply promises.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/common/resource_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nimbrel::ResourceReply reply;
  (void)nimbrel::parse_resource_reply(data, size, &reply);
  if (reply.hasHashes && (reply.hashPieceLength == 0 || reply.pieceHashes.empty() ||
                          reply.pieceHashes.size() % 8 != 0 || reply.pieceHashes.size() > size)) {
    __builtin_trap();
  }
  for (const auto& source : reply.sources) {
    for (const auto& [name, value] : source.headers) {
      if (!nimbrel::is_safe_header(name, value)) __builtin_trap();
    }
  }
  (void)nimbrel::resource_reply_total_length(3, 0, reply);
  (void)nimbrel::resource_reply_total_length(3, 100, reply);
  if (nimbrel::resource_reply_total_length(3, 100, reply) != 100) __builtin_trap();

  static const std::string key = "fuzzing-key-0016";
  nimbrel::ResourceReply decoded;
  (void)nimbrel::decode_resource_reply(data, size, key, &decoded);
  return 0;
}
