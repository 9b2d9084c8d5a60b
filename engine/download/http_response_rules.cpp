/*
 * Turns the status and header values of an HTTP answer into decisions a download can act on, and
 * builds the URL, Host value and target of a request. Trimming that accepts null and digit reading
 * that checks for overflow sit at the bottom; the header parsers build on them, and the probe and
 * range judgements build on the parsers. Malformed input comes back as -1, 0, an empty string or a
 * refusing enum value. No function keeps state between calls, so they need no order.
 */
#include "engine/download/http_response_rules.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <strings.h>
#include <vector>

namespace nimbrel {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// Reads digits from text[*at] on; -1 when there are none or they overflow.
int64_t readDigits(const std::string& text, size_t* at) {
  size_t i = *at;
  int64_t value = 0;
  size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    int digit = text[i] - '0';
    // Tested before multiplying, because signed overflow is undefined. After 922337203685477580 a
    // digit 7 gives exactly INT64_MAX and passes, while an 8 is refused.
    if (value > (INT64_MAX - digit) / 10) return -1;
    value = value * 10 + digit;
    ++i;
    ++digits;
  }
  if (digits == 0) return -1;
  *at = i;
  return value;
}

std::string trimmed(const char* text) {
  // Null becomes an empty string, so the parsers turn down a missing header just as they do a
  // blank one.
  std::string value = text ? text : "";
  size_t begin = 0, end = value.size();
  while (begin < end && isSpace(value[begin])) ++begin;
  while (end > begin && isSpace(value[end - 1])) --end;
  return value.substr(begin, end - begin);
}

// Length of "scheme:" at the start of url, 0 when it has none.
size_t schemeLength(const std::string& url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return 0;
  for (size_t i = 1; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') return i + 1;
    // A '/', '?' or '#' before the first colon ends the search, so "dir/a:b" counts as relative.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// Removes "." and ".." segments from an absolute path.
std::string removeDotSegments(const std::string& path) {
  std::vector<std::string> kept;
  // Skips the leading '/', which the path must have; resolve_location passes no other kind.
  size_t start = 1;
  bool trailingSlash = false;
  // start may equal the size: after "/a/" one more empty segment is kept, which is what preserves
  // the final slash.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string segment = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    bool last = slash == std::string::npos;
    if (segment == ".") {
      trailingSlash = last;
    } else if (segment == "..") {
      // A ".." above the root is dropped, so "/../a" becomes "/a".
      if (!kept.empty()) kept.pop_back();
      trailingSlash = last;
    } else {
      kept.push_back(segment);
      trailingSlash = false;
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& segment : kept) out += "/" + segment;
  // A path ending in a dot segment names a folder: "/a/b/.." gives "/a/", not "/a".
  if (out.empty() || trailingSlash) out += "/";
  return out;
}

}  // namespace

int64_t parse_decimal(const char* text) {
  std::string value = trimmed(text);
  size_t at = 0;
  int64_t number = readDigits(value, &at);
  return number >= 0 && at == value.size() ? number : -1;
}

int parse_content_range(const char* text, ContentRange* out) {
  if (!text || !out) return -1;
  std::string value = trimmed(text);
  if (value.compare(0, 6, "bytes ") != 0) return -1;
  size_t at = 6;
  while (at < value.size() && isSpace(value[at])) ++at;
  ContentRange range;
  range.first = readDigits(value, &at);
  if (range.first < 0 || at >= value.size() || value[at] != '-') return -1;
  ++at;
  range.last = readDigits(value, &at);
  if (range.last < 0 || at >= value.size() || value[at] != '/') return -1;
  ++at;
  // The star must be all that remains, so "*5" falls through to the digit branch and fails there.
  if (value.compare(at, std::string::npos, "*") == 0) {
    range.total = -1;
  } else {
    range.total = readDigits(value, &at);
    // last is inclusive, so it must stay below total: "bytes 0-99/100" passes, "bytes 0-100/100"
    // does not.
    if (range.total < 0 || at != value.size() || range.last >= range.total) return -1;
  }
  if (range.first > range.last) return -1;
  *out = range;
  return 0;
}

int64_t probe_total_length(const char* contentRange, const char* contentLength) {
  // A non-empty Content-Range decides alone, even when unusable, since Content-Length beside it
  // may count just the part sent.
  if (contentRange && *contentRange) {
    std::string value = contentRange;
    if (value.compare(0, 6, "bytes ") != 0) return 0;
    size_t slash = value.find('/', 6);
    if (slash == std::string::npos || value.find('/', slash + 1) != std::string::npos) return 0;
    int64_t total = parse_decimal(value.c_str() + slash + 1);
    // A length of zero and an unknown one both come out as 0; probe_says_empty tells them apart.
    return total > 0 ? total : 0;
  }
  if (contentLength) {
    int64_t total = parse_decimal(contentLength);
    return total > 0 ? total : 0;
  }
  return 0;
}

RangeAnswer judge_range_answer(int status, const char* contentRange, const char* contentLength, int64_t start,
                               int64_t end, int64_t knownTotal, int64_t* servedLast) {
  int64_t last = -1;
  RangeAnswer answer = RangeAnswer::kRejected;
  if (status == 206) {
    ContentRange range;
    if (parse_content_range(contentRange, &range) != 0) {
      // Checked before the start, so a changed file is reported as such even if the range is also
      // the wrong one.
      answer = RangeAnswer::kRejected;
    } else if (knownTotal > 0 && range.total >= 0 && range.total != knownTotal) {
      answer = RangeAnswer::kOtherFile;
    } else if (range.first != start) {
      answer = RangeAnswer::kRejected;
    } else {
      // For a request of 100..199, an answer of 100-149 gives 149 and one of 100-299 gives 199, so
      // nothing past the request is counted.
      last = std::min(range.last, end);
      answer = RangeAnswer::kPartial;
    }
  } else if (status == 200 && start == 0) {
    int64_t length = contentLength ? parse_decimal(contentLength) : -1;
    if (contentLength && length < 0) {
      answer = RangeAnswer::kRejected;
    } else if (contentLength && knownTotal > 0 && length != knownTotal) {
      answer = RangeAnswer::kOtherFile;
    } else {
      // Without Content-Length the body is taken to reach end. With a length of 500 and end 999
      // the last byte is 499; a length of 0 gives -1, no bytes.
      last = contentLength ? std::min(end, length - 1) : end;
      answer = RangeAnswer::kWhole;
    }
  } else if (status == 200) {
    answer = RangeAnswer::kIgnoresRanges;
  } else if (status == 416) {
    int64_t total = unsatisfied_range_total(contentRange);
    // total is -1 when the header cannot be read, which proves no change and leaves the answer
    // merely rejected.
    answer = knownTotal > 0 && total >= 0 && total != knownTotal ? RangeAnswer::kOtherFile : RangeAnswer::kRejected;
  }
  if (servedLast) *servedLast = last;
  return answer;
}

int64_t unsatisfied_range_total(const char* contentRange) {
  std::string value = trimmed(contentRange);
  if (value.compare(0, 6, "bytes ") != 0) return -1;
  size_t at = 6;
  while (at < value.size() && isSpace(value[at])) ++at;
  if (value.compare(at, 2, "*/") != 0) return -1;
  at += 2;
  int64_t total = readDigits(value, &at);
  return total >= 0 && at == value.size() ? total : -1;
}

bool probe_says_empty(int status, const char* contentRange, const char* contentLength) {
  if (status == 200) return (!contentRange || !*contentRange) && parse_decimal(contentLength) == 0;
  if (status == 416) return unsatisfied_range_total(contentRange) == 0;
  return false;
}

bool content_encoded(const char* contentEncoding) {
  if (!contentEncoding) return false;
  std::string value = contentEncoding;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    std::string coding = trimmed(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start).c_str());
    // Empty members are skipped, and one real coding anywhere is enough: "identity, gzip" is
    // encoded.
    if (!coding.empty() && strcasecmp(coding.c_str(), "identity") != 0) return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

void join_field_line(std::string* list, const std::string& value) {
  *list += ", ";
  *list += value;
}

namespace {

// The members of a comma-separated list, each trimmed of spaces and tabs (empty
// ones included).
std::vector<std::string> listMembers(const char* value) {
  std::vector<std::string> members;
  std::string text = value ? value : "";
  size_t start = 0;
  // Runs at least once, so an empty value yields one empty member; parse_content_length relies on
  // that to refuse it.
  for (;;) {
    size_t comma = text.find(',', start);
    members.push_back(trimmed(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start).c_str()));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return members;
}

}  // namespace

int64_t parse_content_length(const char* value) {
  if (!value) return -1;
  int64_t length = -1;
  for (const std::string& member : listMembers(value)) {
    int64_t each = parse_decimal(member.c_str());
    // A negative length means no member has been read yet. "5, 5" gives 5, while "5, 6" and "5,"
    // give -1.
    if (each < 0 || (length >= 0 && each != length)) return -1;
    length = each;
  }
  return length;
}

TransferFraming transfer_framing(const char* transferEncoding) {
  if (!transferEncoding) return TransferFraming::kNone;
  int codings = 0;
  bool chunked = false;
  for (const std::string& member : listMembers(transferEncoding)) {
    if (member.empty()) continue;
    ++codings;
    // Holds the latest member's verdict only; the count below is what refuses "gzip, chunked" and
    // "chunked, chunked". A list with no codings leaves the count at 0 and is refused too.
    chunked = strcasecmp(member.c_str(), "chunked") == 0;
  }
  return codings == 1 && chunked ? TransferFraming::kChunked : TransferFraming::kRefused;
}

bool http_status_is_transient(int status) {
  return status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599);
}

std::string resolve_location(const std::string& base, const std::string& location) {
  std::string value = trimmed(location.c_str());
  if (value.empty()) return "";
  // Any scheme passes and dot segments stay, so the result need not be an http URL.
  if (schemeLength(value) > 0) return value;
  size_t baseScheme = schemeLength(base);
  if (baseScheme == 0 || base.compare(baseScheme, 2, "//") != 0) return "";
  if (value.compare(0, 2, "//") == 0) return base.substr(0, baseScheme) + value;
  // Searches past the "//" so that its slashes are not taken for the path. When nothing is found,
  // the whole base is the origin and the path stays "/".
  size_t pathStart = base.find_first_of("/?#", baseScheme + 2);
  std::string origin = base.substr(0, pathStart);
  std::string basePath = "/";
  if (pathStart != std::string::npos && base[pathStart] == '/') {
    size_t pathEnd = base.find_first_of("?#", pathStart);
    basePath = base.substr(pathStart, pathEnd == std::string::npos ? std::string::npos : pathEnd - pathStart);
  }
  // Split the reference into path and the query or fragment that follows it.
  size_t suffixAt = value.find_first_of("?#");
  std::string path = value.substr(0, suffixAt);
  std::string suffix = suffixAt == std::string::npos ? "" : value.substr(suffixAt);
  if (path.empty()) {
    path = basePath;
    // A lone "#part" keeps the base's query as well as its path, while "?x=1" replaces the query.
    if (!suffix.empty() && suffix[0] == '#') {
      size_t queryAt = base.find('?', pathStart == std::string::npos ? base.size() : pathStart);
      if (queryAt != std::string::npos) suffix = base.substr(queryAt, base.find('#', queryAt) - queryAt) + suffix;
    }
  } else if (path[0] != '/') {
    // Keeps the base path through its last slash: "/a/b.bin" with "c.bin" gives "/a/c.bin".
    path = basePath.substr(0, basePath.rfind('/') + 1) + path;
  }
  // The suffix is added afterwards, so dots and slashes inside a query are left alone.
  return origin + removeDotSegments(path) + suffix;
}

std::string host_header_value(const std::string& scheme, const std::string& host, int port) {
  if (port < 0) return host;
  // Schemes are compared without regard to case; whatever is not https gets 80 as its default, so
  // https on port 80 keeps its ":80".
  bool https = scheme.size() == 5 && strncasecmp(scheme.c_str(), "https", 5) == 0;
  int defaultPort = https ? 443 : 80;
  if (port == defaultPort) return host;
  return host + ":" + std::to_string(port);
}

std::string request_target(const char* path, const char* query) {
  std::string target = path && *path ? path : "/";
  if (query && *query) target += std::string("?") + query;
  return target;
}

}  // namespace nimbrel
