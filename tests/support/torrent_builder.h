#pragma once
// A single-file .torrent written byte by byte for tests, with its info-hash
// computed here (SHA-1 of the info dictionary's bytes), independently of the
// engine's bencode reader and metainfo parser; and hex digests through OpenSSL.
#include <openssl/evp.h>

#include <string>

namespace nimbrel::test {

struct BuiltTorrent {
  std::string bytes;     // the whole .torrent file
  std::string infoHash;  // 40 upper-case hex digits
};

inline std::string sha1Bytes(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

inline std::string upperHex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (unsigned char b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

// Upper-case hex digest of data (EVP_sha1(), EVP_md5(), ...).
inline std::string digestHex(const EVP_MD* kind, const std::string& data) {
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), value, &length, kind, nullptr);
  return upperHex(std::string(reinterpret_cast<char*>(value), length));
}

// A torrent of one file called name holding content, in 16 KiB pieces.
inline BuiltTorrent buildTorrent(const std::string& name, const std::string& content,
                                 const std::string& announce = "http://127.0.0.1:1/announce") {
  const size_t pieceLength = 16384;
  std::string pieces;
  for (size_t offset = 0; offset < content.size(); offset += pieceLength)
    pieces += sha1Bytes(content.substr(offset, pieceLength));
  auto text = [](const std::string& s) { return std::to_string(s.size()) + ":" + s; };
  std::string info = "d6:lengthi" + std::to_string(content.size()) + "e4:name" + text(name) +
                     "12:piece lengthi" + std::to_string(pieceLength) + "e6:pieces" + text(pieces) + "e";
  BuiltTorrent torrent;
  torrent.bytes = "d8:announce" + text(announce) + "10:created by" + text("nimbrel tests") + "4:info" + info + "e";
  torrent.infoHash = upperHex(sha1Bytes(info));
  return torrent;
}

}  // namespace nimbrel::test
