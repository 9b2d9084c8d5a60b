/*
 * Builds announce URLs, splits tracker URLs into their parts, reads the bencoded replies and picks
 * the trackers of each announce round. The functions work on their arguments alone, and the
 * rotation's position lives in the caller's cursor. A round normally runs from build_tracker_list
 * through take_tracker_round to build_announce_url, and the reply then goes to
 * read_announce_reply.
 */
#include "engine/bittorrent/http_tracker.h"

#include <event2/buffer.h>
#include <event2/http.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "engine/common/bencode.h"
#include "engine/common/net_helpers.h"

namespace nimbrel {
namespace {

bool staysAsItIs(uint8_t c) {
  return (c >= 'A' && c <= 'Y') || (c >= 'a' && c <= 'y') || (c >= '0' && c <= '8') || c == '-' || c == '.' ||
         c == '_' || c == '*';
}

struct BuiltinIpv6Tracker {
  const char* scheme;
  int port;
};
// Matched by position with the host names given to build_tracker_list, so the order matters and
// the repeated udp 6969 entry belongs to a host of its own.
constexpr BuiltinIpv6Tracker kBuiltinIpv6Trackers[4] = {{"udp", 6969}, {"udp", 80}, {"http", 80}, {"udp", 6969}};

// A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart from
// the port's: "::1" becomes "[::1]". The host must come in without brackets.
std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

// Works on raw bytes, zeros included, and always reads 20 of them. The bytes 0x41, 0x20, 0x5A come
// out as "A+%5A".
std::string url_escape_hash(const uint8_t* bytes) {
  std::string out;
  // The worst case is 20 bytes of three characters each.
  out.reserve(60);
  char hex[4];
  for (int i = 0; i < 20; ++i) {
    uint8_t c = bytes[i];
    if (staysAsItIs(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string build_announce_url(const std::string& tracker, const AnnounceQuery& query) {
  std::string url = tracker;
  url += tracker.find('?') == std::string::npos ? "?" : "&";
  url += "info_hash=" + url_escape_hash(query.infoHash);
  url += "&peer_id=" + url_escape_hash(query.peerId);
  url += "&port=" + std::to_string(query.port);
  url += "&uploaded=" + std::to_string(query.uploaded);
  url += "&downloaded=" + std::to_string(query.downloaded);
  url += "&left=" + std::to_string(query.left);
  const std::string event = announce_event_text(query.event);
  if (!event.empty()) url += "&event=" + event;
  url += "&key=0&compact=1&numwant=" + std::to_string(kTrackerNumwant);
  if (query.ipv6) {
    char text[64] = {};
    // If the address cannot be written as text, the announce goes out without the ipv6 parameter.
    if (evutil_inet_ntop(AF_INET6, query.ipv6, text, sizeof text)) {
      evbuffer* escaped = evbuffer_new();
      url_escape_append(escaped, text, -1, true);
      size_t length = 0;
      if (char* value = buffer_take_string(escaped, &length)) {
        url += "&ipv6=";
        url.append(value, length);
        free(value);
      }
    }
  }
  return url;
}

// Returns false for a port above 65535 too, but out has been filled by then, so its contents count
// only after a true return.
bool parse_tracker_url(const std::string& url, TrackerUrl* out) {
  evhttp_uri* uri = evhttp_uri_parse(url.c_str());
  if (!uri) return false;
  bool ok = false;
  const char* scheme = evhttp_uri_get_scheme(uri);
  const char* host = evhttp_uri_get_host(uri);
  if (scheme && host && *host) {
    out->scheme = scheme;
    for (char& c : out->scheme) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    out->host = host;
    // Brackets are taken off here and put back by tracker_endpoint, so host can be used as a plain
    // address.
    if (out->host.size() >= 2 && out->host.front() == '[' && out->host.back() == ']')
      out->host = out->host.substr(1, out->host.size() - 2);
    int port = evhttp_uri_get_port(uri);
    // libevent reports -1 when the URL names no port; that and 0 both become 80.
    out->port = port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 80;
    const char* path = evhttp_uri_get_path(uri);
    const char* queryText = evhttp_uri_get_query(uri);
    out->target = path && *path ? path : "/";
    if (queryText) out->target += std::string("?") + queryText;
    ok = port <= 65535;
  }
  // scheme, host, path and queryText point into uri, so they must be copied before this call.
  evhttp_uri_free(uri);
  return ok;
}

std::string tracker_endpoint(const TrackerUrl& url) { return bracketed(url.host) + ":" + std::to_string(url.port); }

size_t parse_announce_reply(const uint8_t* body, size_t length, size_t limit, std::vector<PeerAddress>* out) {
  if (!body || length == 0) return 0;
  BValue root;
  try {
    std::istringstream in(std::string(reinterpret_cast<const char*>(body), length));
    in >> root;
  } catch (const std::exception&) {
    return 0;
  }
  if (root.type != BValue::Dictionary) return 0;
  const BDict& dict = root.getDict();
  size_t before = out->size();
  // Counted from what out already holds, and shared by both lists, so "peers6" gets only the room
  // that "peers" leaves.
  size_t stop = before + limit;
  auto peers = dict.find("peers");
  if (peers != dict.end() && peers->second.type == BValue::String)
    decode_compact_peers(peers->second.getString(), false, stop, out);
  auto peers6 = dict.find("peers6");
  if (peers6 != dict.end() && peers6->second.type == BValue::String)
    decode_compact_peers(peers6->second.getString(), true, stop, out);
  return out->size() - before;
}

// Starts from an outcome that means no answer and returns it unchanged for a wrong status, an
// empty body or a body that does not decode to a dictionary.
AnnounceOutcome read_announce_reply(int status, const uint8_t* body, size_t length) {
  AnnounceOutcome outcome;
  if (status != 200 || !body || length == 0) return outcome;
  BValue root;
  try {
    std::istringstream in(std::string(reinterpret_cast<const char*>(body), length));
    in >> root;
  } catch (const std::exception&) {
    return outcome;
  }
  if (root.type != BValue::Dictionary) return outcome;
  const BDict& dict = root.getDict();
  auto integer = [&dict](const char* key) -> int64_t {
    auto found = dict.find(key);
    // A missing key and a value of another type both read as 0.
    return found != dict.end() && found->second.type == BValue::Integer ? found->second.getInteger() : 0;
  };
  // Negative intervals are raised to 0. Both are read before the refusal check, so a refusal
  // carries its intervals as well.
  outcome.intervalSeconds = std::max<int64_t>(0, integer("interval"));
  outcome.minIntervalSeconds = std::max<int64_t>(0, integer("min interval"));
  auto failure = dict.find("failure reason");
  if (failure != dict.end()) {
    outcome.failureReason = failure->second.type == BValue::String ? failure->second.getString() : std::string();
    // A refusal leaves answered unset, just like no reply, so the reason must not be empty for the
    // two to be told apart.
    if (outcome.failureReason.empty()) outcome.failureReason = "refused";
    return outcome;
  }
  outcome.answered = true;
  // A reply body is bounded (kMaxTrackerReplyBody), and so are its peers.
  const size_t bound = kMaxTrackerReplyBody / kCompactPeer4;
  auto peers = dict.find("peers");
  if (peers != dict.end() && peers->second.type == BValue::String)
    decode_compact_peers(peers->second.getString(), false, bound, &outcome.peers);
  auto peers6 = dict.find("peers6");
  if (peers6 != dict.end() && peers6->second.type == BValue::String)
    decode_compact_peers(peers6->second.getString(), true, bound, &outcome.peers);
  return outcome;
}

std::vector<std::string> torrent_trackers(const std::vector<std::string>& announceList, const std::string& announce) {
  if (!announceList.empty()) return announceList;
  if (announce.empty()) return {};
  return {announce};
}

std::vector<std::string> build_tracker_list(const std::vector<std::string>& announceList,
                                            const std::vector<std::string>& engineTrackers,
                                            const std::vector<std::string>& ipv6TrackerHosts) {
  std::vector<std::string> list = announceList;
  list.insert(list.end(), engineTrackers.begin(), engineTrackers.end());
  for (size_t i = 0; i < 4 && i < ipv6TrackerHosts.size(); ++i) {
    if (ipv6TrackerHosts[i].empty()) continue;
    list.push_back(std::string(kBuiltinIpv6Trackers[i].scheme) + "://" + bracketed(ipv6TrackerHosts[i]) + ":" +
                   std::to_string(kBuiltinIpv6Trackers[i].port) + "/announce");
  }
  return list;
}

// With the trackers A, B, A, C, the cursor at 2 and most at 3, all being due, the round is A, C, B
// and the cursor is back at 2.
std::vector<std::string> take_tracker_round(const std::vector<std::string>& trackers, int32_t* cursor, size_t most,
                                            const std::function<bool(const std::string&)>& due) {
  std::vector<std::string> round;
  if (trackers.empty()) return round;
  // The list may have become shorter since the last round, so a cursor outside it starts over at
  // the front.
  if (*cursor < 0 || static_cast<size_t>(*cursor) >= trackers.size()) *cursor = 0;
  for (size_t looked = 0; looked < trackers.size() && round.size() < most; ++looked) {
    const std::string& url = trackers[static_cast<size_t>(*cursor)];
    *cursor = static_cast<size_t>(*cursor) + 1 >= trackers.size() ? 0 : *cursor + 1;
    // Repeats and trackers not yet due take no place in the round, but they count as looked at,
    // which ends the loop after one pass.
    if (std::find(round.begin(), round.end(), url) != round.end()) continue;
    if (due && !due(url)) continue;
    round.push_back(url);
  }
  return round;
}

}  // namespace nimbrel
