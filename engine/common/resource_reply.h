#pragma once
// The resource service's reply record and the rules for applying it to a task.
//
// Decrypted reply layout (little-endian; text = u32 count + bytes):
//   byte 0x41 | u32 A, A bytes (blob A) | u32 B, B bytes (blob B) | u64 size (signed)
//   | u32 N | N source entries | optional: u32 L, u32 hash piece length,
//   (L - 4) / 8 piece hashes of 8 bytes.
// Source entries start with a kind byte: 0 Tarn peer (u32 address, u32 port,
// u32 value), 1 HTTP URL (text), 2 mirror URL (text URL, text JSON object of
// request headers), 3 Ovex peer (u32 address, u32 port, text file id). Any other
// kind ends nothing and makes no source.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nimbrel {

// Source kinds, numbered as the download source record's ResourceType.
enum ResourceReplySourceType : int {
  REPLY_SOURCE_TARN = 1,
  REPLY_SOURCE_HTTP = 2,
  REPLY_SOURCE_MIRROR = 3,
  REPLY_SOURCE_OVEX = 4,
};

constexpr int kMirrorInterval = 10;  // mirrorInterval of a mirror source from a reply

// One source named by a reply.
struct ResourceReplySource {
  int type = 0;                                // ResourceReplySourceType
  std::string host;                            // Tarn, Ovex: dotted quad of the four address bytes
  uint16_t port = 0;                           // Tarn, Ovex: low 16 bits of the port field
  uint32_t ipv4 = 0;                           // Tarn, Ovex: a.b.c.d as (a << 24) | (b << 16) | (c << 8) | d
  uint32_t peerValue = 0;                      // Tarn
  std::string url;                             // HTTP, mirror
  std::map<std::string, std::string> headers;  // mirror: request headers (no CR, LF or NUL)
  int mirrorInterval = 0;                      // mirror: kMirrorInterval
  std::string fileId;                          // Ovex: file id bytes
};

// What a reply said. Reading stops at the first field that does not fit in what
// remains; everything read before it stays.
struct ResourceReply {
  bool hasContent = false;  // the marker was 0x41; otherwise nothing else is set
  bool hasBlobs = false;    // both blobs were read
  std::string blobA;
  std::string blobB;        // sent by Tarn connections in their hello
  bool hasSize = false;
  int64_t size = 0;         // bytes, as the service sent it (may be 0 or negative)
  std::vector<ResourceReplySource> sources;  // in reply order; private Tarn addresses,
                                             // unsafe URLs and unsafe mirror headers left out
  bool hasHashes = false;   // a whole, well-formed hash section with at least one hash
  uint32_t hashPieceLength = 0;  // bytes, > 0 when hasHashes
  std::vector<uint8_t> pieceHashes;  // hashCount() × 8 bytes: first 8 bytes of each hash piece's SHA-1
  bool complete = false;    // the whole record was read and well formed

  size_t hashCount() const { return pieceHashes.size() / 8; }
};

// Parses a decrypted reply. Never throws; returns 0 when the record was complete
// and well formed, -1 when reading stopped early or a part was malformed (what was
// read before stays in *reply). A hash section whose length is below 4 or beyond
// the remaining bytes, or whose hash piece length is 0, gives no hashes.
int parse_resource_reply(const uint8_t* plain, size_t length, ResourceReply* reply);

// Decrypts an encrypted reply body under key (16 bytes: AES-128-ECB, PKCS#7) and
// parses it. Returns -1 (reply left empty) when the body cannot be decrypted: empty,
// not whole blocks, bad padding, a key that is not 16 bytes; otherwise the result
// of parse_resource_reply.
int decode_resource_reply(const uint8_t* body, size_t length, const std::string& key, ResourceReply* reply);

// The task's total length after a reply: a URL task (type 3) whose size is still
// unknown (0) takes a positive reply size; a known size is never replaced by the
// reply, nor set back to 0.
uint64_t resource_reply_total_length(int taskType, uint64_t currentLength, const ResourceReply& reply);

// True when the task should take the reply's piece hashes: it has none yet and the
// reply carries a whole hash section.
bool resource_reply_takes_hashes(bool taskHasHashes, const ResourceReply& reply);

// True when name and value may be sent as one request header: a non-empty name of
// visible characters other than ':', and a value without control characters (no
// byte below 0x20, tab included, and no DEL).
bool is_safe_header(const std::string& name, const std::string& value);

// True when url may stand in a request line: not empty, and no byte at or below
// space and no DEL (no CR, LF, spaces, tabs or other control characters). Bytes
// above 0x7F (UTF-8 or GBK names sent unescaped) are kept.
bool is_safe_url(const std::string& url);

}  // namespace nimbrel
