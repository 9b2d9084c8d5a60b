#pragma once
// The plaintext bodies sent to the resource service: the resource query (what a
// download asks about its file), the magnet request and the score report. Fields
// are little-endian; a text is a u32 byte count followed by that many bytes.
//
// Every body starts alike: byte 0x41, text version ("1.9" for the query, "2.0"
// for the other two), text "0", text token, an empty text, text client id, and
// the u32 value of 192.168.0.103 (wire bytes 67 00 A8 C0); then a kind byte.
#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel {

// The values a query carries, taken from the task when the query is built.
struct ResourceQueryFields {
  std::string token;         // the task's request token
  std::string clientId;      // the engine's client id (16 characters)
  int taskType = 3;          // TaskType: 1 ed2k, 2 file of a torrent, 3 URL
  std::string name;          // the task's file name
  uint64_t totalLength = 0;  // bytes; 0 while unknown
  std::string url;           // the task's link
  std::string hash;          // hexadecimal hash of the task's link; empty when none
  uint32_t fileIndex = 0;    // file of a torrent; 0 otherwise
};

constexpr uint8_t kResourceMarker = 0x41;       // first byte of a query and of a reply
constexpr uint32_t kResourceBodyCapacity = 4096;  // bytes; a query body never exceeds it
constexpr const char* kResourcePath = "/resource";
constexpr uint8_t kMagnetRequestKind = 4;  // kind byte of a magnet request
constexpr uint8_t kScoreReportKind = 5;    // kind byte of a score report

// The query body before encryption. A field that would not fit entirely within
// kResourceBodyCapacity bytes is left out.
std::vector<uint8_t> build_resource_query_body(const ResourceQueryFields& fields);

// The magnet request: the head with token and clientId, the kind byte 4, then the
// info-hash as a text of its bytes (u32 half the hex length, then the decoded
// bytes; 20 for a 40-digit SHA-1 hash). infoHashHex: hexadecimal digits, either case.
std::vector<uint8_t> build_magnet_request_body(const std::string& token, const std::string& clientId,
                                               const std::string& infoHashHex);

// The score report: the head with first in the token's place, the kind byte 5,
// then text second.
std::vector<uint8_t> build_score_report_body(const std::string& first, const std::string& second,
                                             const std::string& clientId);

// "/resource?mirror=<0|1>&sha1=<0|1>"; sha1 is 1 when the task has no piece hashes.
std::string resource_query_path(bool mirror, bool needHashes);

}  // namespace nimbrel
