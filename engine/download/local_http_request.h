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

// Answers and returns false unless the request asks this server for one of its
// own paths: the target is in origin form ("/path?query"; 400 "target not
// allowed." for an absolute URL or anything else), there is exactly one Host
// header (400 "host not allowed." for none or several) and it passes isLocalHost
// (403 "host not allowed."), and its body is framed one way only (400 "framing
// not allowed." for a Transfer-Encoding other than chunked alone or Content-Length
// lines that differ; the connection then closes after the answer, since where the
// request ends is not known).
bool checkRequestHead(evhttp_request* request, int port);

// Reads the request's query into out. Answers 400 with "get uri error." (no URI),
// "uri parse error." (no parse or no query) or "id is null." (no "id") and returns
// false on failure.
bool readRequestQuery(evhttp_request* request, std::map<std::string, std::string>* out);

// text as the body with status code and reason "Client".
void sendTextReply(evhttp_request* request, int code, const char* text);

// True and *value set when text is a whole decimal number in the int range: an
// optional '-' and digits, nothing else ("1000abc", "+1", " 1" and "" are not).
bool wholeNumber(const std::string& text, int* value);

}  // namespace nimbrel
