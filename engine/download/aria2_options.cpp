/*
 * Turns engine settings into key-value option lists for aria2 and rewrites those lists when limits
 * or streaming call for it. A download's list starts in aria2DownloadOptions, can be lowered by
 * clampToLibraryLimits when the library refuses it, and is later rebuilt by aria2StreamingOptions,
 * whose result may need the same lowering. The functions share no state, so order matters only
 * inside a list, where a key may occur twice. The URI check at the end stands apart: it decides
 * from the host alone whether loopback-only mode lets a download start.
 */
#include "engine/download/aria2_options.h"

#include <arpa/inet.h>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <event2/http.h>
#include <netinet/in.h>

#include "engine/common/resource_reply.h"
#include "platform/net_policy.h"

namespace nimbrel {
namespace {

void put(Aria2Options* options, const char* key, std::string value) { options->emplace_back(key, std::move(value)); }

}  // namespace

Aria2Options aria2SessionOptions(const std::string& caFile) {
  Aria2Options options = {
      {"log-level", "warn"},
      {"optimize-concurrent-downloads", "true"},
      {"continue", "true"},
      {"allow-piece-length-change", "true"},
      {"max-concurrent-downloads", "25"},
      {"file-allocation", "none"},
      // A downloaded .torrent or .metalink file is a file the user asked for, not
      // a list of further downloads to start.
      {"follow-torrent", "false"},
      {"follow-metalink", "false"},
  };
  if (!caFile.empty()) put(&options, "ca-certificate", caFile);
  return options;
}

std::string aria2HeaderValue(const std::map<std::string, std::string>& headers, int* dropped) {
  std::string value;
  for (const auto& header : headers) {
    if (!is_safe_header(header.first, header.second)) {
      if (dropped) ++*dropped;
      continue;
    }
    value += header.first;
    value += ": ";
    value += header.second;
    value += "\r\n";
  }
  return value;
}

Aria2Options aria2DownloadOptions(const std::string& dir, const std::string& name,
                                  const std::map<std::string, std::string>& headers,
                                  const std::map<std::string, std::string>& callerOptions, int connections) {
  Aria2Options options;
  // One count feeds both options, so a single server can serve all the splits of a download.
  std::string count = std::to_string(connections);
  put(&options, "max-connection-per-server", count);
  put(&options, "split", count);
  put(&options, "dir", dir);
  if (!name.empty()) put(&options, "out", name);
  std::string header = aria2HeaderValue(headers);
  if (!header.empty()) put(&options, "header", header);
  put(&options, "max-file-not-found", std::to_string(kAria2MaxFileNotFound));
  put(&options, "max-tries", std::to_string(kAria2MaxTries));
  put(&options, "retry-wait", std::to_string(kAria2RetryWaitSeconds));
  put(&options, "stream-piece-selector", "default");
  put(&options, "use-head", "true");
  put(&options, "enable-http-keep-alive", "false");
  put(&options, "connect-timeout", "15");
  // Appended without looking for an earlier entry, so a caller's "split" stands beside the one set
  // above instead of replacing it.
  for (const auto& option : callerOptions) options.emplace_back(option.first, option.second);
  return options;
}

int64_t parseAria2Size(const std::string& text) {
  // strtoull would skip leading white space and accept a sign, turning "-1" into a huge number;
  // asking for a digit first rules out both.
  if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) return -1;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so a value left by an
  // earlier call would read as a failure.
  errno = 0;
  unsigned long long number = strtoull(text.c_str(), &end, 10);
  if (errno != 0) return -1;
  int shift = 0;
  if (*end) {
    switch (toupper(static_cast<unsigned char>(*end))) {
      case 'K': shift = 10; break;
      case 'M': shift = 20; break;
      case 'G': shift = 30; break;
      default: return -1;
    }
    // One suffix letter must end the text: "1M" passes, "1MB" gives -1.
    if (end[1] != '\0') return -1;
  }
  // Compares before shifting, so the shift cannot overflow. With G the bound is INT64_MAX >> 30 =
  // 8589934591: that many G still fits, one more gives -1.
  if (number > (static_cast<unsigned long long>(INT64_MAX) >> shift)) return -1;
  return static_cast<int64_t>(number << shift);
}

bool clampToLibraryLimits(Aria2Options* options) {
  bool changed = false;
  // Visits the whole list without stopping at a match, so a repeated key is lowered in each place
  // it occurs.
  for (auto& option : *options) {
    if (option.first == "max-connection-per-server") {
      long long count = strtoll(option.second.c_str(), nullptr, 10);
      if (count > kAria2LibraryMaxConnectionsPerServer) {
        option.second = std::to_string(kAria2LibraryMaxConnectionsPerServer);
        changed = true;
      }
    } else if (option.first == "min-split-size") {
      int64_t size = parseAria2Size(option.second);
      // A text that parseAria2Size cannot read gives -1 and is left as it is, for the library to
      // judge.
      if (size >= 0 && size < kAria2LibraryMinSplitSize) {
        option.second = "1M";
        changed = true;
      }
    }
  }
  return changed;
}

Aria2Options aria2StreamingOptions(const Aria2Options& current) {
  Aria2Options options;
  std::string splitSize;
  for (const auto& option : current) {
    if (option.first == "min-split-size")
      splitSize = option.second;
    else if (option.first != "stream-piece-selector")
      options.push_back(option);
  }
  if (!splitSize.empty()) {
    char text[32];
    // 5120 is 5 * 1024: one division takes the fifth and converts bytes to KiB, rounding down.
    // 20971520 becomes "4096K"; 1048576 becomes "204K", which clampToLibraryLimits would raise to
    // "1M".
    snprintf(text, sizeof text, "%lldK", strtoll(splitSize.c_str(), nullptr, 10) / 5120);
    put(&options, "min-split-size", text);
  }
  put(&options, "stream-piece-selector", "inorder");
  return options;
}

bool aria2UriAllowed(const std::string& uri) {
  if (!loopback_only()) return true;
  evhttp_uri* parsed = evhttp_uri_parse_with_flags(uri.c_str(), EVHTTP_URI_NONCONFORMANT);
  std::string host;
  if (parsed) {
    // The host text belongs to the parsed URI, so it is copied before the free. A URI that does
    // not parse leaves host empty, which matches no case below and is refused.
    if (const char* text = evhttp_uri_get_host(parsed)) host = text;
    evhttp_uri_free(parsed);
  }
  // inet_pton takes no brackets, so the "[::1]" of a URI has to become "::1" first.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return destination_allowed(reinterpret_cast<sockaddr*>(&v4), sizeof v4, "aria2 download") == 1;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    return destination_allowed(reinterpret_cast<sockaddr*>(&v6), sizeof v6, "aria2 download") == 1;
  }
  fprintf(stderr, "nimbrel: loopback-only mode refused aria2 download from host \"%s\"\n", host.c_str());
  return false;
}

}  // namespace nimbrel
