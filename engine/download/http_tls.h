#pragma once
// TLS for https sources: a client context that verifies the server's chain against
// the system's trust store (and EngineConfig::extraCaFile when set), and a
// connection object bound to the URL's host for server name indication and the
// name (or IP address) check.
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace nimbrel {

// A new verifying client context (TLS 1.2 or later); null on failure. Free with
// SSL_CTX_free.
SSL_CTX* http_tls_context_new();

// A new connection object for host (a name, a dotted IPv4 address or an IPv6
// address with or without brackets): the certificate must name it. Null on
// failure.
SSL* http_tls_new(SSL_CTX* context, const std::string& host);

// True when host is a literal IPv4 or IPv6 address (brackets allowed).
bool is_ip_literal(const std::string& host);

}  // namespace nimbrel
