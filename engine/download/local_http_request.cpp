/*
 * Vets a request's head and query, and sends the short error answers when something is wrong.
 * checkRequestHead and readRequestQuery share one contract: on false they have already replied, so
 * the caller must not answer the request again; on true nothing has been sent. isLocalHost and
 * wholeNumber only judge text and leave any answer to their caller. No state is kept between
 * calls.
 */
#include "engine/download/local_http_request.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <event2/buffer.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <strings.h>
#include <sys/queue.h>

#include "engine/download/http_header_fields.h"

namespace nimbrel {

bool isLocalHost(const char* host, int port) {
  if (!host || port <= 0) return false;
  std::string value(host);
  std::string name, portText;
  if (!value.empty() && value[0] == '[') {
    size_t close = value.find(']');
    // In "[::1]:80" the bracket closes at 4, so the name is the 3 characters from 1 and the port
    // text starts at 6. The size test comes first so that the character after the bracket exists
    // when it is read.
    if (close == std::string::npos || close + 1 >= value.size() || value[close + 1] != ':') return false;
    name = value.substr(1, close - 1);
    portText = value.substr(close + 2);
    if (name != "::1") return false;
  } else {
    size_t colon = value.find(':');
    // A second colon means an IPv6 address without brackets, where name and port cannot be told
    // apart.
    if (colon == std::string::npos || value.find(':', colon + 1) != std::string::npos) return false;
    name = value.substr(0, colon);
    portText = value.substr(colon + 1);
    if (name != "127.0.0.1" && strcasecmp(name.c_str(), "localhost") != 0) return false;
  }
  // Five digits at most keep the value at 99999 or below, so atoi cannot overflow.
  if (portText.empty() || portText.size() > 5) return false;
  for (char c : portText)
    if (c < '0' || c > '9') return false;
  return atoi(portText.c_str()) == port;
}

namespace {

// evhttp_send_reply moves the bytes out of body but does not take the buffer, so it is freed here.
// Without memory for a buffer the reply still goes out, with no body.
void sendRefusal(evhttp_request* request, int code, const char* reason, const char* text) {
  evbuffer* body = evbuffer_new();
  if (body) evbuffer_add(body, text, strlen(text));
  evhttp_send_reply(request, code, reason, body);
  if (body) evbuffer_free(body);
}

}  // namespace

bool checkRequestHead(evhttp_request* request, int port) {
  // An absolute target names a host of its own, which would not be the one checked.
  const char* target = evhttp_request_get_uri(request);
  if (!target || target[0] != '/') {
    sendRefusal(request, 400, "Bad Request", "target not allowed.");
    return false;
  }
  // A body libevent read one way and the head says another: what follows it on the
  // connection is no request of the client's.
  if (unreadable_body_framing(evhttp_request_get_input_headers(request))) {
    // Must be set before the reply is sent, because sending writes out the headers; libevent then
    // closes the connection once the answer is through.
    evhttp_add_header(evhttp_request_get_output_headers(request), "Connection", "close");
    sendRefusal(request, 400, "Bad Request", "framing not allowed.");
    return false;
  }
  const char* host = nullptr;
  int hosts = 0;
  evkeyvalq* headers = evhttp_request_get_input_headers(request);
  for (evkeyval* header = headers->tqh_first; header; header = header->next.tqe_next) {
    if (strcasecmp(header->key, "Host") != 0) continue;
    // Holds the last Host line seen; it is used only after the count has proved to be exactly one.
    host = header->value;
    ++hosts;
  }
  if (hosts != 1) {
    sendRefusal(request, 400, "Bad Request", "host not allowed.");
    return false;
  }
  if (isLocalHost(host, port)) return true;
  sendRefusal(request, 403, "Forbidden", "host not allowed.");
  return false;
}

bool readRequestQuery(evhttp_request* request, std::map<std::string, std::string>* out) {
  const char* uri = evhttp_request_get_uri(request);
  if (!uri) {
    sendTextReply(request, 400, "get uri error.");
    return false;
  }
  evhttp_uri* parsed = evhttp_uri_parse_with_flags(uri, EVHTTP_URI_NONCONFORMANT);
  const char* query = parsed ? evhttp_uri_get_query(parsed) : nullptr;
  evkeyvalq pairs;
  // Initialised before any test, so that the failure path can clear the list even when no query
  // was parsed into it.
  TAILQ_INIT(&pairs);
  // A null parsed leaves query null too, so one branch covers a bad URI, a missing query ("/play")
  // and a query that does not parse.
  if (!query || evhttp_parse_query_str(query, &pairs) != 0) {
    evhttp_clear_headers(&pairs);
    if (parsed) evhttp_uri_free(parsed);
    sendTextReply(request, 400, "uri parse error.");
    return false;
  }
  for (evkeyval* pair = pairs.tqh_first; pair; pair = pair->next.tqe_next)
    out->emplace(pair->key, pair->value);  // the first of repeated keys wins
  // The map holds its own strings by now, so the list and the parsed URI can go.
  evhttp_clear_headers(&pairs);
  evhttp_uri_free(parsed);
  // Only the presence of the key is tested, not whether its value is a number.
  if (!out->count("id")) {
    sendTextReply(request, 400, "id is null.");
    return false;
  }
  return true;
}

void sendTextReply(evhttp_request* request, int code, const char* text) {
  evbuffer* body = evbuffer_new();
  if (body) evbuffer_add(body, text, strlen(text));
  evhttp_send_reply(request, code, "Client", body);
  if (body) evbuffer_free(body);
}

bool wholeNumber(const std::string& text, int* value) {
  size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
  // Catches both "" (0 of 0) and a lone "-" (1 of 1).
  if (digits == text.size()) return false;
  for (size_t i = digits; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  errno = 0;
  long long parsed = strtoll(text.c_str(), nullptr, 10);
  // "2147483648" fits a long long but not an int, while a far longer number sets ERANGE; *value is
  // left untouched in both cases.
  if (errno == ERANGE || parsed > INT_MAX || parsed < INT_MIN) return false;
  *value = static_cast<int>(parsed);
  return true;
}

}  // namespace nimbrel
