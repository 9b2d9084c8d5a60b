#pragma once
// The option lists the aria2 bridge hands to libaria2: the session's global options,
// the options of one download, the fallback to the values the library accepts, and
// the rewrite that switches a paused download to in-order fetching. Plain values;
// nothing here calls the library.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel {

// Key-value pairs in the order given to the library (the library's KeyVals).
using Aria2Options = std::vector<std::pair<std::string, std::string>>;

// The library's own bounds where they are narrower than the values this system asks
// for: at most 16 connections per server, and splits of at least 1 MiB.
constexpr int kAria2LibraryMaxConnectionsPerServer = 16;
constexpr int64_t kAria2LibraryMinSplitSize = 1048576;  // bytes

// Bounded retries: a dead or refusing host gets a few tries a couple of seconds
// apart, not a flood of immediate ones.
constexpr int kAria2MaxTries = 5;
constexpr int kAria2RetryWaitSeconds = 2;
constexpr int kAria2MaxFileNotFound = 3;

// Global options of the session. A non-empty caFile becomes the bundle the library
// verifies servers against (certificate checks always stay on).
Aria2Options aria2SessionOptions(const std::string& caFile);

// Options of one download, in this order: max-connection-per-server and split (the
// connection count), dir, out (only when name is not empty), header (only when some
// header is left), the retry bounds, stream-piece-selector "default", use-head,
// enable-http-keep-alive "false", connect-timeout "15", and then every caller
// option in key order. The caller's options come last, so a repeated key is decided
// by the library's own rule.
Aria2Options aria2DownloadOptions(const std::string& dir, const std::string& name,
                                  const std::map<std::string, std::string>& headers,
                                  const std::map<std::string, std::string>& callerOptions, int connections);

// Every header as "Name: value\r\n", in key order, joined into one option value.
// A header that cannot be sent as one request line (empty name, a name with a
// colon, white space or a control character, a value with a control character:
// CR, LF, NUL, tab, vertical tab, form feed, DEL and the rest) is left out and
// counted in *dropped when dropped is not null.
std::string aria2HeaderValue(const std::map<std::string, std::string>& headers, int* dropped = nullptr);

// Bytes from the library's size text: "1048576", "128K", "1M", "1G" (K, M and G
// are binary multiples, either case). -1 when the text is not a size.
int64_t parseAria2Size(const std::string& text);

// Replaces every value the library refuses by the nearest one it accepts:
// max-connection-per-server above 16 becomes 16 and min-split-size below 1M becomes
// "1M". Returns true when some value changed.
bool clampToLibraryLimits(Aria2Options* options);

// The options that switch a paused download to streaming, from its current options
// (as the library reports them, sizes in bytes): every option except
// min-split-size and stream-piece-selector is kept in its order; then
// min-split-size becomes a fifth of its value, written "%dK" (131072 becomes
// "25K"), when the download had a non-empty one; last comes stream-piece-selector
// "inorder".
Aria2Options aria2StreamingOptions(const Aria2Options& current);

// True when the engine may contact the host of uri: always, unless the
// loopback-only switch is on; then only for loopback address literals and
// "localhost" (no name is looked up). Refusals are logged like every refused
// destination.
bool aria2UriAllowed(const std::string& uri);

}  // namespace nimbrel
