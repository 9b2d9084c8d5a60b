#pragma once
// Header fields of heads that libevent reads (the service requests' replies, the
// local server's requests), read as one list per field: the lines of a field, in
// order, say what their values joined by commas say.
#include <string>

struct evkeyvalq;

namespace nimbrel {

// The field name (any case) of headers: the values of all its lines joined as one
// comma-separated list. False, with out empty, when headers has no such line.
bool header_field(const evkeyvalq* headers, const char* name, std::string* out);

// Why the body of a message with headers is not to be taken as libevent reads it,
// or null when it may be: a Transfer-Encoding other than chunked alone (libevent
// decodes chunked under any other coding and hands on what is still coded; other
// forms it refuses or reads as no body), Content-Length lines that differ or name
// no length (libevent reads the first line). Content codings are not looked at.
const char* unreadable_body_framing(const evkeyvalq* headers);

}  // namespace nimbrel
