#pragma once
// The plaintext body and the path of a resource query: what a download asks the
// resource service about its file. Fields are little-endian; a text is a u32 byte
// count followed by that many bytes.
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

// The query body before encryption. A field that would not fit entirely within
// kResourceBodyCapacity bytes is left out.
std::vector<uint8_t> build_resource_query_body(const ResourceQueryFields& fields);

// "/resource?mirror=<0|1>&sha1=<0|1>"; sha1 is 1 when the task has no piece hashes.
std::string resource_query_path(bool mirror, bool needHashes);

}  // namespace nimbrel
