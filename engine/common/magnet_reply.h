#pragma once
// The resource service's answer to a magnet request, and the check that it holds
// the torrent that was asked for.
//
// Reply body: the byte 0x42 ('B'), then the .torrent file of the info-hash,
// AES-128-ECB with PKCS#7 padding under the magnet reply key.
#include <cstddef>
#include <cstdint>
#include <string>

namespace nimbrel {

constexpr uint8_t kMagnetReplyMarker = 0x42;

enum MagnetReplyResult : int {
  MAGNET_REPLY_OK = 0,
  MAGNET_REPLY_EMPTY = 1,           // no body at all
  MAGNET_REPLY_NOT_MAGNET = 2,      // shorter than 2 bytes, or the first byte is not 0x42
  MAGNET_REPLY_UNDECRYPTABLE = 3,   // not whole blocks, bad padding, or a key that is not 16 bytes
  MAGNET_REPLY_EMPTY_TORRENT = 4,   // decrypted to nothing
};

// Splits and decrypts a reply body. On MAGNET_REPLY_OK *torrent holds the
// plaintext (the .torrent file); otherwise it is left empty.
MagnetReplyResult decode_magnet_reply(const uint8_t* body, size_t length, const std::string& key,
                                      std::string* torrent);

// 0 when torrent is exactly one bencoded value that makes a downloadable torrent
// whose info-hash equals infoHashHex (40 hex digits, either case); -1 otherwise,
// with what was expected and found in *reason (when not null).
[[nodiscard]] int check_magnet_torrent(const std::string& torrent, const std::string& infoHashHex,
                                       std::string* reason = nullptr);

}  // namespace nimbrel
