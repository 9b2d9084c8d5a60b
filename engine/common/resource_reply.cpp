/*
 * Turns an encrypted reply body into a ResourceReply and decides which of its values a task takes
 * over. Decoding checks key and length, decrypts, and hands the plaintext to the parser, which
 * reads the fields strictly in wire order because each text's length fixes where the next field
 * starts. The has flags are set only once their values are stored, so a caller can use the front
 * part of a reply that broke off later. Both exception types end inside the parser and become -1.
 */
#include "engine/common/resource_reply.h"


#include <climits>
#include <cstdlib>
#include <cstring>

#include "engine/common/aes_codec.h"
#include "engine/common/byte_buffer.h"
#include "engine/common/resource_query_body.h"
#include "engine/common/utils.h"

namespace nimbrel {
namespace {

// Thrown inside the parser for a field that is present but not acceptable.
struct MalformedReply {};

std::string readText(ByteBuffer& buffer) {
  uint32_t count = buffer.getUInt32();
  // Checked before the string is allocated, so a huge count in a short reply cannot claim that
  // much memory.
  if (count > buffer.remaining()) throw ByteBufferException("Not enough data to read");
  std::string text(count, '\0');
  buffer.getBytes(text.data(), count);
  return text;
}

// Four address bytes in wire order, then a u32 port field.
void readAddress(ByteBuffer& buffer, ResourceReplySource* source) {
  uint8_t bytes[4];
  buffer.getBytes(bytes, 4);
  uint32_t port = buffer.getUInt32();
  source->host = std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) +
                 "." + std::to_string(bytes[3]);
  source->ipv4 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  // The port travels in 32 bits and only the low 16 count: 0x00011F90 gives 0x1F90, port 8080.
  source->port = static_cast<uint16_t>(port & 0xFFFF);
}

bool isPrivate(uint32_t ipv4) {
  uint32_t first = ipv4 >> 24, second = (ipv4 >> 16) & 0xFF;
  return first == 10 || (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168);
}

// Reads one source entry; returns false when the entry makes no source.
bool readSource(ByteBuffer& buffer, ResourceReplySource* source) {
  uint8_t kind = buffer.getUInt8();
  switch (kind) {
    case 0:
      source->type = REPLY_SOURCE_TARN;
      readAddress(buffer, source);
      source->peerValue = buffer.getUInt32();
      // Judged only after all three fields are read, so a rejected entry still leaves the buffer
      // at the start of the next one.
      return !isPrivate(source->ipv4);
    case 1:
      source->type = REPLY_SOURCE_HTTP;
      source->url = readText(buffer);
      return is_safe_url(source->url);
    case 2: {
      source->type = REPLY_SOURCE_MIRROR;
      source->url = readText(buffer);
      source->headers = json_to_string_map(readText(buffer).c_str());
      source->mirrorInterval = kMirrorInterval;
      for (const auto& [name, value] : source->headers) {
        if (!is_safe_header(name, value)) return false;
      }
      return is_safe_url(source->url);
    }
    case 3:
      source->type = REPLY_SOURCE_OVEX;
      readAddress(buffer, source);
      source->fileId = readText(buffer);
      return true;
    default:
      return false;
  }
}

void readHashSection(ByteBuffer& buffer, ResourceReply* reply) {
  uint32_t sectionLength = buffer.getUInt32();
  if (sectionLength == 0) return;
  if (sectionLength < 4 || sectionLength > buffer.remaining()) throw MalformedReply{};
  uint32_t pieceLength = buffer.getUInt32();
  // The section length includes the 4 bytes of the piece length. A length of 23 leaves 19 bytes,
  // which make 2 hashes; the last 3 bytes are not read.
  uint32_t count = (sectionLength - 4) / 8;
  if (count == 0) return;
  if (pieceLength == 0 || count > static_cast<uint32_t>(INT_MAX)) throw MalformedReply{};
  std::vector<uint8_t> hashes(static_cast<size_t>(count) * 8);
  buffer.getBytes(hashes.data(), count * 8);
  // The reply is touched only after the hashes have been read in full, so a failed read leaves no
  // partial hash data in it.
  reply->hashPieceLength = pieceLength;
  reply->pieceHashes = std::move(hashes);
  reply->hasHashes = true;
}

}  // namespace

bool is_safe_header(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7F || c == ':') return false;
  }
  // Some servers read a vertical tab, a form feed or another control byte as a
  // line break; none of them may reach a request.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool is_safe_url(const std::string& url) {
  if (url.empty()) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

int parse_resource_reply(const uint8_t* plain, size_t length, ResourceReply* reply) {
  *reply = ResourceReply();
  if (length > UINT32_MAX) return -1;
  ByteBuffer buffer(static_cast<uint32_t>(length), 1);
  // The guard keeps memcpy from being called with a null plain when length is 0.
  if (length) memcpy(buffer.getData(), plain, length);
  try {
    if (buffer.getUInt8() != kResourceMarker) return -1;
    reply->hasContent = true;
    // Both blobs go into locals first: if the second cannot be read, the reply holds neither.
    std::string blobA = readText(buffer);
    std::string blobB = readText(buffer);
    reply->blobA = std::move(blobA);
    reply->blobB = std::move(blobB);
    reply->hasBlobs = true;
    reply->size = buffer.getInt64();
    reply->hasSize = true;
    int32_t entries = buffer.getInt32();
    // A zero or negative count runs no pass. A count larger than the data ends in an exception,
    // and the sources gathered until then stay.
    for (int32_t i = 0; i < entries; ++i) {
      ResourceReplySource source;
      if (readSource(buffer, &source)) reply->sources.push_back(std::move(source));
    }
    // Fewer than 4 bytes left cannot hold a section length; they are ignored and the reply still
    // counts as complete.
    if (buffer.remaining() >= 4) readHashSection(buffer, reply);
    reply->complete = true;
    return 0;
  } catch (const ByteBufferException&) {
    return -1;
  } catch (const MalformedReply&) {
    return -1;
  }
}

int decode_resource_reply(const uint8_t* body, size_t length, const std::string& key, ResourceReply* reply) {
  *reply = ResourceReply();
  // AES works on 16-byte blocks, and the INT_MAX limit keeps the cast to int below from changing
  // the length.
  if (key.size() != 16 || length == 0 || length % 16 != 0 || length > static_cast<size_t>(INT_MAX)) return -1;
  int plainLength = 0;
  uint8_t* plain = aes128_ecb_decrypt(body, static_cast<int>(length), &plainLength,
                                      reinterpret_cast<const uint8_t*>(key.data()));
  if (!plain) return -1;
  // A body that is nothing but padding decrypts to zero bytes; the block still has to be freed.
  if (plainLength <= 0) {
    free(plain);
    return -1;
  }
  int result = parse_resource_reply(plain, static_cast<size_t>(plainLength), reply);
  // The parser worked on its own copy of the plaintext, so nothing in the reply points into this
  // block.
  free(plain);
  return result;
}

uint64_t resource_reply_total_length(int taskType, uint64_t currentLength, const ResourceReply& reply) {
  // For a type 3 task, length 0 and reply size 5000 give 5000, while a current length of 700 stays
  // 700.
  if (taskType != 3 || currentLength != 0 || !reply.hasSize || reply.size <= 0) return currentLength;
  return static_cast<uint64_t>(reply.size);
}

bool resource_reply_takes_hashes(bool taskHasHashes, const ResourceReply& reply) {
  return !taskHasHashes && reply.hasHashes;
}

}  // namespace nimbrel
