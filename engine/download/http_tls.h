#pragma once
// TLS for https sources. One verifying client context is shared by every
// connection of the process: the trust store (the system's, and
// EngineConfig::extraCaFile when set) is read once, and read again only when
// extraCaFile changes. The last session of every host and port is kept, so that
// later connections to a server resume it instead of a full handshake.
//
// Thread-safe; the engine uses it from its loop thread.
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace nimbrel {

// The shared client context (TLS 1.2 or later, peer verification on), built on
// first use and built again when EngineConfig::extraCaFile differs from the file
// it was built with; null when no trust store could be loaded. The pointer stays
// valid until a later call builds a new one; connection objects made from it hold
// their own reference. Not to be freed by the caller.
SSL_CTX* http_tls_shared_context();

// A new connection object made from context for host (a name, a dotted IPv4
// address or an IPv6 address with or without brackets) and port: the certificate
// must name host, server name indication carries it (names only), and the kept
// session of host:port is offered for resumption. Null on failure; free with
// SSL_free.
SSL* http_tls_new(SSL_CTX* context, const std::string& host, int port);

// True when a session of host:port is kept (a new connection there resumes it).
bool http_tls_has_session(const std::string& host, int port);

// True when host is a literal IPv4 or IPv6 address (brackets allowed).
bool is_ip_literal(const std::string& host);

// Called by a connection whose handshake has completed: counts full and resumed
// handshakes.
void http_tls_note_handshake(SSL* tls);

// How many times the shared context was built so far, and how many handshakes
// resumed a kept session (tests and benchmarks).
int http_tls_context_builds();
int http_tls_resumed_handshakes();
// Drops every kept session (tests).
void http_tls_forget_sessions();

}  // namespace nimbrel
