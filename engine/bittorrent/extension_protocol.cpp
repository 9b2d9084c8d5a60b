/*
 * Turns extension handshakes and peer-exchange lists into bencoded dictionaries and reads them
 * back. The builders fill a BDict and encode it. The parsers pass the payload through decodeDict
 * first and then pick out the keys they know, ignoring the rest. Nothing is kept between calls.
 */
#include "engine/bittorrent/extension_protocol.h"

#include <sstream>

#include "engine/common/bencode.h"

namespace nimbrel {
namespace {

// The dictionary of a payload; false when it is not one.
bool decodeDict(const uint8_t* payload, size_t length, BValue* out) {
  if (!payload || length == 0) return false;
  // Malformed bencode surfaces as an exception, which stops here so that callers only see false.
  try {
    std::istringstream in(std::string(reinterpret_cast<const char*>(payload), length));
    in >> *out;
  } catch (const std::exception&) {
    return false;
  }
  return out->type == BValue::Dictionary;
}

// The result points into dict and is valid only as long as dict is.
const BValue* find(const BDict& dict, const char* key) {
  auto it = dict.find(key);
  return it == dict.end() ? nullptr : &it->second;
}

}  // namespace

std::string build_extension_handshake(uint16_t listenPort) {
  BDict m;
  m["ut_pex"] = BValue::fromInteger(kOurPexId);
  BDict dict;
  dict["m"] = BValue::fromDict(m);
  if (listenPort != 0) dict["p"] = BValue::fromInteger(listenPort);
  dict["reqq"] = BValue::fromInteger(100);
  dict["upload_only"] = BValue::fromInteger(0);
  dict["v"] = BValue::fromString("Transmission 2.33");
  return BValue::fromDict(dict).encode();
}

// out is reset only after the payload has decoded, so a false return leaves the caller's values as
// they were.
bool parse_extension_handshake(const uint8_t* payload, size_t length, ExtensionHandshake* out) {
  BValue root;
  if (!decodeDict(payload, length, &root)) return false;
  const BDict& dict = root.getDict();
  *out = ExtensionHandshake();
  if (const BValue* e = find(dict, "e")) out->encryption = e->type == BValue::Integer && e->integer != 0;
  if (const BValue* m = find(dict, "m")) {
    if (const BValue* pex = find(m->getDict(), "ut_pex")) {
      out->hasPex = true;
      out->pexId = static_cast<uint32_t>(pex->getInteger());
    }
  }
  if (const BValue* p = find(dict, "p"))
    if (p->type == BValue::Integer && p->integer > 0 && p->integer <= 65535)
      out->listenPort = static_cast<uint16_t>(p->integer);
  return true;
}

std::string build_pex_message(const std::vector<PexPeer>& peers) {
  std::string added, addedFlags, added6, added6Flags;
  for (const PexPeer& peer : peers) {
    // Address and flag byte go to the same family's pair in the same step, so the n-th byte of the
    // flags belongs to the n-th address.
    std::string& list = peer.address.isIPv6 ? added6 : added;
    std::string& flags = peer.address.isIPv6 ? added6Flags : addedFlags;
    list += encode_compact_peer(peer.address);
    flags.push_back(static_cast<char>(peer.flags));
  }
  if (added.empty() && added6.empty()) return std::string();
  BDict dict;
  if (!added.empty()) {
    dict["added"] = BValue::fromString(added);
    dict["added.f"] = BValue::fromString(addedFlags);
  }
  if (!added6.empty()) {
    dict["added6"] = BValue::fromString(added6);
    dict["added6.f"] = BValue::fromString(added6Flags);
  }
  return BValue::fromDict(dict).encode();
}

size_t parse_pex_message(const uint8_t* payload, size_t length, size_t limit, std::vector<PeerAddress>* out) {
  BValue root;
  if (!decodeDict(payload, length, &root)) return 0;
  const BDict& dict = root.getDict();
  size_t before = out->size();
  // stop is a total size of out, not a count of new peers: with 30 peers present and a limit of 50
  // it is 80. Both families share it, so IPv4 peers take the room first.
  size_t stop = before + limit;
  if (const BValue* added = find(dict, "added"))
    if (added->type == BValue::String) decode_compact_peers(added->getString(), false, stop, out);
  if (const BValue* added6 = find(dict, "added6"))
    if (added6->type == BValue::String) decode_compact_peers(added6->getString(), true, stop, out);
  return out->size() - before;
}

}  // namespace nimbrel
