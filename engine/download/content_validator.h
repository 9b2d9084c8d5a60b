#pragma once
// The validator of a server's content: what tells one version of a file from the
// next, sent back in "If-Range" so that a range answer is only ever part of the
// version the download started with.
#include <string>

namespace nimbrel {

// The validator an answer carries: its ETag when that is a strong one, else its
// Last-Modified; "" when neither is there or usable (weak ETags cannot be used in
// "If-Range"; a value over 256 bytes or with control characters is not one a
// server sends honestly). Either header may be null.
std::string content_validator(const char* etag, const char* lastModified);

// Whether an answer with validator answered is of content other than known. An
// answer without one says nothing, and nothing known yet cannot differ.
bool content_changed(const std::string& known, const std::string& answered);

}  // namespace nimbrel
