/*
 * Checks how an HTTP downloader reads status codes and header fields, by handing plain values to
 * the rule functions with no server involved. A null string stands for a field that was not sent,
 * which several rules treat differently from an empty one. Most tests walk a table of inputs and
 * expected results and print the row's input on failure, so a new case is usually one more row.
 * The tests share no state and can run in any order.
 */
#include "engine/download/http_response_rules.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

// A non-empty Content-Range decides alone: "bytes 0-5/1000" with length 6 gives 1000, because that
// length counts only the six bytes sent. Content-Length is used when the range is null or empty.
// Zero means the total is unknown, which also covers malformed, negative and overflowing numbers.
TEST(HttpResponseRules, ProbeTotalLength) {
  struct Case {
    const char* contentRange;
    const char* contentLength;
    int64_t total;
  } cases[] = {
      {"bytes 0-5/1000", nullptr, 1000},
      {"bytes 0-5/*", "6", 0},
      {"bytes 0-5/1000", "6", 1000},
      {nullptr, "1000", 1000},
      {"", "1000", 1000},
      {"items 0-5/1000", "1000", 0},     // not "bytes ": no total even with a length
      {"bytes 0-5/10/20", nullptr, 0},
      {"bytes 0-5/12x", nullptr, 0},
      {nullptr, "-5", 0},
      {nullptr, "99999999999999999999", 0},
      {nullptr, nullptr, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(probe_total_length(c.contentRange, c.contentLength), c.total)
        << (c.contentRange ? c.contentRange : "-") << " / " << (c.contentLength ? c.contentLength : "-");
}

// A 200 carries the file from byte 0, so it is usable only when the request started there; the
// same answer to a request from byte 100 gives kIgnoresRanges. A 416 is compared with the known
// total: 900 against 1000 means another file, an equal total is a plain rejection.
TEST(HttpResponseRules, RangeAnswers) {
  struct Case {
    int status;
    const char* contentRange;
    const char* contentLength;
    // Both ends are inclusive. A known total of 0 means none has been learned yet, so the answer's
    // total cannot contradict it.
    int64_t start, end, known;
    RangeAnswer answer;
    // Last usable offset, the smaller of what was asked and what the answer holds: for 100-199, an
    // answer of 100-149 gives 149 and one of 100-299 gives 199. It is -1 when there are no bytes
    // to take.
    int64_t servedLast;
  } cases[] = {
      {206, "bytes 100-199/1000", "100", 100, 199, 1000, RangeAnswer::kPartial, 199},
      {206, "bytes 100-199/*", "100", 100, 199, 1000, RangeAnswer::kPartial, 199},
      {206, "bytes 100-149/1000", "50", 100, 199, 1000, RangeAnswer::kPartial, 149},  // capped by the server
      {206, "bytes 100-299/1000", "200", 100, 199, 1000, RangeAnswer::kPartial, 199}, // more than asked
      {206, "bytes 0-99/100", "100", 0, 4194303, 0, RangeAnswer::kPartial, 99},       // a probe of a small file
      {206, "bytes 0-199/1000", "200", 100, 199, 1000, RangeAnswer::kRejected, -1},   // other start
      {206, "bytes 100-199/2000", "100", 100, 199, 1000, RangeAnswer::kOtherFile, -1},
      {206, nullptr, "100", 100, 199, 1000, RangeAnswer::kRejected, -1},
      {200, nullptr, "1000", 0, 199, 1000, RangeAnswer::kWhole, 199},
      {200, nullptr, nullptr, 0, 199, 1000, RangeAnswer::kWhole, 199},
      {200, nullptr, "150", 0, 199, 0, RangeAnswer::kWhole, 149},        // a file shorter than asked
      {200, nullptr, "0", 0, 199, 0, RangeAnswer::kWhole, -1},           // an empty file
      {200, nullptr, "x", 0, 199, 0, RangeAnswer::kRejected, -1},
      {200, nullptr, "1000", 100, 199, 1000, RangeAnswer::kIgnoresRanges, -1},
      {200, nullptr, "900", 0, 199, 1000, RangeAnswer::kOtherFile, -1},
      {416, "bytes */900", nullptr, 950, 999, 1000, RangeAnswer::kOtherFile, -1},
      {416, "bytes */1000", nullptr, 950, 999, 1000, RangeAnswer::kRejected, -1},
      {404, nullptr, "10", 0, 199, 1000, RangeAnswer::kRejected, -1},
      {302, nullptr, "0", 0, 199, 1000, RangeAnswer::kRejected, -1},
  };
  for (const auto& c : cases) {
    // No row expects this value, so a rejection that left the output unwritten would fail the
    // test.
    int64_t last = 12345;
    EXPECT_EQ(judge_range_answer(c.status, c.contentRange, c.contentLength, c.start, c.end, c.known, &last), c.answer)
        << c.status << " " << (c.contentRange ? c.contentRange : "-") << " for " << c.start << "-" << c.end;
    EXPECT_EQ(last, c.servedLast) << c.status << " " << (c.contentRange ? c.contentRange : "-");
  }
}

TEST(HttpResponseRules, EmptyFilesAndTransientStatuses) {
  EXPECT_TRUE(probe_says_empty(200, nullptr, "0"));
  EXPECT_TRUE(probe_says_empty(200, "", " 0 "));
  EXPECT_TRUE(probe_says_empty(416, "bytes */0", nullptr));
  EXPECT_FALSE(probe_says_empty(200, nullptr, nullptr));   // length unknown
  // A range field on a 200 stops the zero length from being read as an empty file.
  EXPECT_FALSE(probe_says_empty(200, "bytes 0-5/*", "0"));
  EXPECT_FALSE(probe_says_empty(416, "bytes */10", nullptr));
  EXPECT_FALSE(probe_says_empty(206, "bytes 0-0/1", "1"));
  EXPECT_EQ(unsatisfied_range_total("bytes */77"), 77);
  EXPECT_EQ(unsatisfied_range_total("bytes 0-1/77"), -1);
  EXPECT_EQ(unsatisfied_range_total(nullptr), -1);
  for (int status : {408, 425, 429, 500, 502, 503, 504, 599}) EXPECT_TRUE(http_status_is_transient(status)) << status;
  for (int status : {200, 206, 302, 400, 401, 403, 404, 410, 416, 600}) EXPECT_FALSE(http_status_is_transient(status)) << status;
}

TEST(HttpResponseRules, ContentEncodings) {
  struct Case {
    const char* value;
    bool encoded;
  };
  // One list member other than identity is enough to count as encoded; case, surrounding spaces
  // and empty members do not matter.
  const Case cases[] = {
      {nullptr, false},  {"", false},         {"identity", false},     {" Identity ", false},
      {"gzip", true},    {"br", true},        {"identity, gzip", true}, {"x-gzip", true},
      {"deflate", true}, {"identity,", false},
  };
  for (const Case& c : cases) EXPECT_EQ(content_encoded(c.value), c.encoded) << (c.value ? c.value : "(none)");
}

TEST(HttpResponseRules, FramingFieldsReadAsLists) {
  // The lines of a field joined: what two lines say, one list says.
  std::string joined = "identity";
  join_field_line(&joined, "gzip");
  EXPECT_EQ(joined, "identity, gzip");
  join_field_line(&joined, "");
  EXPECT_EQ(joined, "identity, gzip, ");

  // Equal repeats collapse to one value, while differing ones are refused because they leave the
  // end of the body ambiguous. Zero is a valid length, so failure is -1.
  const std::pair<const char*, int64_t> lengths[] = {
      {"100", 100}, {" 100 ", 100}, {"100, 100", 100}, {"100,100, 100", 100}, {"0", 0},
      {nullptr, -1}, {"", -1},      {"100, 101", -1},  {"100, ", -1},         {", 100", -1},
      {"1e3", -1},   {"-1", -1},    {"+5", -1},        {"99999999999999999999", -1},
  };
  for (const auto& [value, length] : lengths) EXPECT_EQ(parse_content_length(value), length) << (value ? value : "(none)");

  // Only a null field means no transfer coding; an empty one is refused. After empty members are
  // dropped, exactly one "chunked" must remain.
  const std::pair<const char*, TransferFraming> framings[] = {
      {nullptr, TransferFraming::kNone},
      {"chunked", TransferFraming::kChunked},
      {" Chunked ", TransferFraming::kChunked},
      {"chunked, ", TransferFraming::kChunked},  // empty members are no codings
      {", chunked", TransferFraming::kChunked},
      {"", TransferFraming::kRefused},
      {"identity", TransferFraming::kRefused},
      {"identity, chunked", TransferFraming::kRefused},
      {"gzip, chunked", TransferFraming::kRefused},
      {"chunked, gzip", TransferFraming::kRefused},
      {"chunked, chunked", TransferFraming::kRefused},
      {"chunked;x=1", TransferFraming::kRefused},
      {"gzip", TransferFraming::kRefused},
  };
  for (const auto& [value, framing] : framings)
    EXPECT_EQ(transfer_framing(value), framing) << (value ? value : "(none)");
}

TEST(HttpResponseRules, ContentRangeParsing) {
  ContentRange range;
  // The last offset is inclusive and so must stay below the total: 9 of 10 passes, 10 of 10 does
  // not. The assertion stops the test before fields of a failed parse are read.
  ASSERT_EQ(parse_content_range("bytes 5-9/10", &range), 0);
  EXPECT_EQ(range.first, 5);
  EXPECT_EQ(range.last, 9);
  EXPECT_EQ(range.total, 10);
  EXPECT_EQ(parse_content_range("bytes 5-10/10", &range), -1);
  EXPECT_EQ(parse_content_range("bytes 9-5/10", &range), -1);
  EXPECT_EQ(parse_content_range("bytes */10", &range), -1);
  EXPECT_EQ(parse_content_range(nullptr, &range), -1);
}

TEST(HttpResponseRules, Locations) {
  // The port, nested folders and query each matter: relative results keep the port and folder but
  // drop this query, and excess ".." steps stop at the root.
  const std::string base = "http://h.example:8080/dir/sub/file.bin?x=1";
  struct Case {
    const char* location;
    const char* expected;
  } cases[] = {
      {"https://other.example/a", "https://other.example/a"},
      {"//cdn.example/b.bin", "http://cdn.example/b.bin"},
      {"/root.bin", "http://h.example:8080/root.bin"},
      {"next.bin", "http://h.example:8080/dir/sub/next.bin"},
      {"../up.bin?y=2", "http://h.example:8080/dir/up.bin?y=2"},
      {"./same/../x.bin", "http://h.example:8080/dir/sub/x.bin"},
      {"../../../../top.bin", "http://h.example:8080/top.bin"},
      {"a%20b.bin", "http://h.example:8080/dir/sub/a%20b.bin"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_location(base, c.location), c.expected) << c.location;
  // With no path in the base, the separating slash has to be supplied.
  EXPECT_EQ(resolve_location("http://h.example", "x.bin"), "http://h.example/x.bin");
  EXPECT_EQ(resolve_location("not a url", "x.bin"), "");
}

// A port is left out only when it is the default of the given scheme, so 80 disappears for http
// but is written for https. -1 means that the URL named none.
TEST(HttpResponseRules, HostHeaderAndTarget) {
  EXPECT_EQ(host_header_value("http", "h.example", -1), "h.example");
  EXPECT_EQ(host_header_value("http", "h.example", 80), "h.example");
  EXPECT_EQ(host_header_value("http", "h.example", 8080), "h.example:8080");
  EXPECT_EQ(host_header_value("https", "h.example", 443), "h.example");
  EXPECT_EQ(host_header_value("https", "h.example", 80), "h.example:80");
  EXPECT_EQ(host_header_value("http", "[::1]", 81), "[::1]:81");
  EXPECT_EQ(request_target("/a%20b.zip", nullptr), "/a%20b.zip");
  // Escapes pass through undecoded; turning %2F into a slash would change what is requested.
  EXPECT_EQ(request_target("/f", "k=v%2F"), "/f?k=v%2F");
  EXPECT_EQ(request_target("", nullptr), "/");
  EXPECT_EQ(request_target(nullptr, "q"), "/?q");
}

}  // namespace
}  // namespace nimbrel
