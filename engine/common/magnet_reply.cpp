/*
 * Handles the answer to a magnet request in two separate steps that share no state.
 * decode_magnet_reply removes the marker byte, decrypts the remaining bytes into the caller's
 * string, and tells by its result which stage stopped it. check_magnet_torrent takes such a
 * string, requires one bencoded value to fill it, and compares the info-hash that TorrentInfo
 * reports with the wanted one. Parser exceptions end there as -1 with a reason.
 */
#include "engine/common/magnet_reply.h"

#include <cstdlib>
#include <exception>
#include <optional>

#include "engine/common/aes_codec.h"
#include "engine/common/bencode_view.h"
#include "engine/common/torrent_info.h"

namespace nimbrel {
namespace {

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

void setReason(std::string* reason, const std::string& text) {
  if (reason) *reason = text;
}

}  // namespace

MagnetReplyResult decode_magnet_reply(const uint8_t* body, size_t length, const std::string& key,
                                      std::string* torrent) {
  torrent->clear();
  if (!body || length == 0) return MAGNET_REPLY_EMPTY;
  if (length < 2 || body[0] != kMagnetReplyMarker) return MAGNET_REPLY_NOT_MAGNET;
  size_t cipherLength = length - 1;
  // The bound is the largest multiple of 16 an int can hold, so the cast below cannot overflow. A
  // body of 33 bytes leaves 32, two whole blocks; one of 34 leaves 33 and is refused.
  if (key.size() != 16 || cipherLength % 16 != 0 || cipherLength > 0x7FFFFFF0u) return MAGNET_REPLY_UNDECRYPTABLE;
  int plainLength = 0;
  uint8_t* plain = aes128_ecb_decrypt(body + 1, static_cast<int>(cipherLength), &plainLength,
                                      reinterpret_cast<const uint8_t*>(key.data()));
  if (!plain) return MAGNET_REPLY_UNDECRYPTABLE;
  // A zero length is either bad padding or a plaintext of nothing; a whole block
  // of padding (16 bytes of 0x10) is the only form of the latter.
  bool emptyPlain = plainLength == 0 && cipherLength == 16 && plain[15] == 16;
  if (plainLength > 0) torrent->assign(reinterpret_cast<const char*>(plain), static_cast<size_t>(plainLength));
  free(plain);
  if (plainLength > 0) return MAGNET_REPLY_OK;
  return emptyPlain ? MAGNET_REPLY_EMPTY_TORRENT : MAGNET_REPLY_UNDECRYPTABLE;
}

int check_magnet_torrent(const std::string& torrent, const std::string& infoHashHex, std::string* reason) {
  // An optional lets the constructor throw inside its own try block while the view stays usable
  // after it.
  std::optional<BencodeView> view;
  try {
    view.emplace(torrent);
  } catch (const std::exception& error) {
    setReason(reason, std::string("expected a bencoded torrent, found: ") + error.what());
    return -1;
  }
  // For "i1ei2e" the view covers 3 of the 6 bytes, so the reason names position 3.
  if (view->size() != torrent.size()) {
    setReason(reason, "expected one bencoded value, found bytes after it at position " + std::to_string(view->size()));
    return -1;
  }
  std::string found;
  try {
    TorrentInfo info(*view);
    std::string why;
    if (check_torrent_info(info, &why) != 0) {
      setReason(reason, "expected a downloadable torrent: " + why);
      return -1;
    }
    found = info.infoHash;
  } catch (const std::exception& error) {
    setReason(reason, std::string("expected a torrent, a required key is missing (") + error.what() + ")");
    return -1;
  }
  if (upper(found) != upper(infoHashHex)) {
    setReason(reason, "expected info-hash " + upper(infoHashHex) + ", found " + upper(found));
    return -1;
  }
  return 0;
}

}  // namespace nimbrel
