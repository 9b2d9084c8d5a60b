#pragma once
// The small decisions of an HTTP source, kept apart from the connection so they can
// be tested from tables: what a probe answer says about the file's length, whether
// a range answer may be stored, where a redirect leads, and the request's target
// and Host header.
#include <cstdint>
#include <string>

namespace nimbrel {

// A "Content-Range: bytes first-last/total" header. total is -1 for "*".
struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;   // inclusive
  int64_t total = -1;
};

// Reads a non-negative decimal that fills text (spaces around it allowed); -1 when
// text is null, empty, not all digits, or above INT64_MAX.
int64_t parse_decimal(const char* text);

// 0 and *out filled for "bytes first-last/total" (total may be "*") with
// first <= last and, when known, last < total; -1 otherwise.
[[nodiscard]] int parse_content_range(const char* text, ContentRange* out);

// The file's length as a probe answer gives it, 0 when the answer does not tell:
// with a non-empty Content-Range, the total after "bytes .../" (0 for "*" or any
// other form); without one, Content-Length. Either may be null.
int64_t probe_total_length(const char* contentRange, const char* contentLength);

enum class RangeAnswer {
  kPartial,        // 206 from the requested start: bytes start .. servedLast
  kWhole,          // 200 for a request from byte 0: the file from byte 0
  kIgnoresRanges,  // 200 for a request from a later byte: the server sends the whole file
  kOtherFile,      // the answer names another length than the known one (the file changed)
  kRejected,       // anything else: nothing of the body is stored
};

// Judges the answer to a request for bytes start..end (inclusive). knownTotal is
// the task's file length (0 when unknown). A 206 naming another total, a 200
// whose Content-Length is another length, or a 416 naming another length is
// kOtherFile. An answer may stop before end (a server that caps its ranges):
// *servedLast (when given) is the last byte of the answer that lies in the
// request, -1 when it holds none.
RangeAnswer judge_range_answer(int status, const char* contentRange, const char* contentLength, int64_t start,
                               int64_t end, int64_t knownTotal, int64_t* servedLast = nullptr);

// The total of a "bytes */total" value (the form a 416 answer carries); -1 when
// text is not of that form.
int64_t unsatisfied_range_total(const char* contentRange);

// True when a probe answer says the file is empty: a 200 with "Content-Length: 0"
// and no Content-Range, or a 416 with "Content-Range: bytes */0".
bool probe_says_empty(int status, const char* contentRange, const char* contentLength);

// True when a "Content-Encoding" value (null: none) says the body is not the
// file's own bytes: any coding but "identity" (a list is read coding by coding).
bool content_encoded(const char* contentEncoding);

// Adds the value of a later line of a field to list, the field's value so far:
// the lines of a field, in order, are one comma-separated list (two lines "a"
// and "b" say what "a, b" says; RFC 9110, 5.3).
void join_field_line(std::string* list, const std::string& value);

// A "Content-Length" value (a list when the field was repeated): the length when
// every member is the same decimal, -1 otherwise (null, an empty member, members
// that differ, anything but digits).
int64_t parse_content_length(const char* value);

// How a "Transfer-Encoding" value (a list when the field was repeated; null when
// there is none) frames a body.
enum class TransferFraming {
  kNone,     // no transfer coding: Content-Length, or the end of the connection
  kChunked,  // chunked, alone
  kRefused,  // any other coding, chunked beside another, or an empty value: the body cannot be read
};
TransferFraming transfer_framing(const char* transferEncoding);

// True for statuses that say "try again later": 408, 425, 429 and 5xx.
bool http_status_is_transient(int status);

// The absolute URL a "Location" value leads to from base (an absolute http or
// https URL): absolute values as they stand, "//host/..." with base's scheme,
// "/path" on base's host, anything else relative to base's folder, with "." and
// ".." segments removed. Empty when location is empty or base is not absolute.
std::string resolve_location(const std::string& base, const std::string& location);

// Host header value: host, followed by ":port" when port is not the scheme's
// default (80 for http, 443 for https). port -1 means none given.
std::string host_header_value(const std::string& scheme, const std::string& host, int port);

// The request target: path ("/" when empty) then "?" and query when there is one.
// Both are sent as given, never decoded.
std::string request_target(const char* path, const char* query);

}  // namespace nimbrel
