/*
 * Folds repeated header lines into one value before judging it, so that a conflict between lines
 * shows up instead of being hidden behind the first.
 */
#include "engine/download/http_header_fields.h"

#include <event2/keyvalq_struct.h>
#include <strings.h>

#include "engine/download/http_response_rules.h"

namespace nimbrel {

bool header_field(const evkeyvalq* headers, const char* name, std::string* out) {
  out->clear();
  bool found = false;
  for (const evkeyval* line = headers ? headers->tqh_first : nullptr; line; line = line->next.tqe_next) {
    if (strcasecmp(line->key, name) != 0) continue;
    // The flag, not an empty out, marks the first line, since a line's value may itself be empty.
    if (found) join_field_line(out, line->value);
    else *out = line->value;
    found = true;
  }
  return found;
}

const char* unreadable_body_framing(const evkeyvalq* headers) {
  std::string value;
  if (header_field(headers, "Transfer-Encoding", &value) && transfer_framing(value.c_str()) != TransferFraming::kChunked)
    return "a transfer coding other than chunked";
  // Lines of 5 and 7 are parsed together as one list; the 5 alone would pass.
  if (header_field(headers, "Content-Length", &value) && parse_content_length(value.c_str()) < 0)
    return "Content-Length lines that differ or name no length";
  return nullptr;
}

}  // namespace nimbrel
