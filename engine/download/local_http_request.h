#pragma once
// Checks and answers shared by the local HTTP server's handlers.
#include <map>
#include <string>

struct evhttp_request;

namespace nimbrel {

// True when host (a Host header value) names this machine's loopback server on
// port: "127.0.0.1:port", "localhost:port" (any case) or "[::1]:port". Anything
// else, a missing port included, is refused, so a web page whose name was
// re-pointed at 127.0.0.1 cannot read through the server.
bool isLocalHost(const char* host, int port);

// Answers 403 and returns false unless the request's Host header passes isLocalHost.
bool checkRequestHost(evhttp_request* request, int port);

// Reads the request's query into out. Answers 400 with "get uri error." (no URI),
// "uri parse error." (no parse or no query) or "id is null." (no "id") and returns
// false on failure.
bool readRequestQuery(evhttp_request* request, std::map<std::string, std::string>* out);

// text as the body with status code and reason "Client".
void sendTextReply(evhttp_request* request, int code, const char* text);

// Decimal value of the leading digits of text (optional sign); fallback when
// there are none. Saturates at the int range.
int leadingInt(const std::string& text, int fallback);

}  // namespace nimbrel
