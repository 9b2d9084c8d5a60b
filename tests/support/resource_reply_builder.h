#pragma once
// Writes resource-service reply records byte by byte for tests (little-endian;
// text = u32 count + bytes), independently of the engine's byte buffer.
#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel::test {

class ReplyBuilder {
 public:
  ReplyBuilder& byte(uint8_t v) {
    bytes.push_back(static_cast<char>(v));
    return *this;
  }
  ReplyBuilder& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  ReplyBuilder& u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  ReplyBuilder& raw(const std::string& data) {
    bytes += data;
    return *this;
  }
  ReplyBuilder& text(const std::string& data) { return u32(static_cast<uint32_t>(data.size())).raw(data); }

  // Marker, the two blobs, the size and the entry count.
  ReplyBuilder& head(const std::string& blobA, const std::string& blobB, int64_t size, uint32_t entries) {
    return byte(0x41).text(blobA).text(blobB).u64(static_cast<uint64_t>(size)).u32(entries);
  }
  // Address bytes a.b.c.d in wire order.
  ReplyBuilder& tarn(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint32_t port, uint32_t value) {
    return byte(0).byte(a).byte(b).byte(c).byte(d).u32(port).u32(value);
  }
  ReplyBuilder& http(const std::string& url) { return byte(1).text(url); }
  ReplyBuilder& mirror(const std::string& url, const std::string& headersJson) {
    return byte(2).text(url).text(headersJson);
  }
  ReplyBuilder& ovex(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint32_t port, const std::string& fileId) {
    return byte(3).byte(a).byte(b).byte(c).byte(d).u32(port).text(fileId);
  }
  // Hash section: length, hash piece length, then the 8-byte hashes (concatenated).
  ReplyBuilder& hashes(uint32_t pieceLength, const std::string& concatenated) {
    return u32(static_cast<uint32_t>(4 + concatenated.size())).u32(pieceLength).raw(concatenated);
  }

  const std::string& str() const { return bytes; }
  std::vector<uint8_t> vec() const { return std::vector<uint8_t>(bytes.begin(), bytes.end()); }

 private:
  std::string bytes;
};

}  // namespace nimbrel::test
