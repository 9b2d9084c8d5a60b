#include "engine/download/http_tls.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <map>
#include <mutex>

#include "engine/common/engine_config.h"
#include "engine/common/engine_log.h"

namespace nimbrel {
namespace {

constexpr size_t kMaxKeptSessions = 256;

// The shared context, the CA file it was built with, and the kept sessions.
struct SharedTls {
  std::mutex mutex;
  SSL_CTX* context = nullptr;
  std::string builtWithCaFile;
  bool built = false;
  std::map<std::string, SSL_SESSION*> sessions;  // "host:port" -> owned reference
  std::atomic<int> builds{0};
  std::atomic<int> resumed{0};
};

SharedTls& shared() {
  static SharedTls* tls = new SharedTls();  // lives until the process ends
  return *tls;
}

std::string withoutBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

void freeSessionKey(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(pointer);
}

int sessionKeyIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSessionKey);
  return index;
}

void dropSessions(SharedTls& tls) {
  for (auto& entry : tls.sessions) SSL_SESSION_free(entry.second);
  tls.sessions.clear();
}

// A session the server handed out: kept under the connection's host and port.
int onNewSession(SSL* connection, SSL_SESSION* session) {
  auto* key = static_cast<std::string*>(SSL_get_ex_data(connection, sessionKeyIndex()));
  if (!key) return 0;
  SharedTls& tls = shared();
  std::lock_guard<std::mutex> lock(tls.mutex);
  if (SSL_get_SSL_CTX(connection) != tls.context) return 0;  // made before a rebuild
  if (tls.sessions.size() >= kMaxKeptSessions && tls.sessions.find(*key) == tls.sessions.end()) dropSessions(tls);
  SSL_SESSION*& slot = tls.sessions[*key];
  if (slot) SSL_SESSION_free(slot);
  slot = session;
  return 1;  // the reference is ours now
}

SSL_CTX* buildContext(const std::string& extraCaFile) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (!context) return nullptr;
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // A server that closes without a close notify ends an answer like a plain
  // connection would; the framing of the answer decides whether it was whole.
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                SSL_MODE_RELEASE_BUFFERS);
  // A record is taken off the socket in one read, not two (header, then body),
  // into a buffer of one record: each record is decrypted while its bytes are
  // still in the nearest cache, which costs less than fewer, larger reads (the
  // buffer is let go whenever it runs empty). What is read ahead shows in
  // SSL_has_pending, not SSL_pending.
  SSL_CTX_set_read_ahead(context, 1);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context, onNewSession);
  bool trusted = SSL_CTX_set_default_verify_paths(context) == 1;
  if (!extraCaFile.empty()) {
    if (SSL_CTX_load_verify_locations(context, extraCaFile.c_str(), nullptr) == 1)
      trusted = true;
    else
      engine_logf("https: cannot load the CA file %s", extraCaFile.c_str());
  }
  if (!trusted) {
    SSL_CTX_free(context);
    return nullptr;
  }
  return context;
}

}  // namespace

bool is_ip_literal(const std::string& host) {
  std::string bare = withoutBrackets(host);
  unsigned char address[16];
  return inet_pton(AF_INET, bare.c_str(), address) == 1 || inet_pton(AF_INET6, bare.c_str(), address) == 1;
}

SSL_CTX* http_tls_shared_context() {
  SharedTls& tls = shared();
  std::string caFile = EngineConfig::getInstance()->extraCaFile;
  std::lock_guard<std::mutex> lock(tls.mutex);
  if (tls.built && caFile == tls.builtWithCaFile) return tls.context;
  // Sessions of the old context were verified against the old trust store.
  dropSessions(tls);
  if (tls.context) SSL_CTX_free(tls.context);
  tls.context = buildContext(caFile);
  tls.builtWithCaFile = caFile;
  tls.built = true;
  tls.builds++;
  return tls.context;
}

SSL* http_tls_new(SSL_CTX* context, const std::string& host, int port) {
  if (!context || host.empty()) return nullptr;
  SSL* connection = SSL_new(context);
  if (!connection) return nullptr;
  std::string bare = withoutBrackets(host);
  X509_VERIFY_PARAM* param = SSL_get0_param(connection);
  bool bound;
  if (is_ip_literal(bare)) {
    // No server name indication for an address (RFC 6066).
    bound = X509_VERIFY_PARAM_set1_ip_asc(param, bare.c_str()) == 1;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bound = X509_VERIFY_PARAM_set1_host(param, bare.c_str(), 0) == 1 &&
            SSL_set_tlsext_host_name(connection, bare.c_str()) == 1;
  }
  auto* key = new std::string(bare + ":" + std::to_string(port));
  if (!bound || SSL_set_ex_data(connection, sessionKeyIndex(), key) != 1) {
    if (SSL_get_ex_data(connection, sessionKeyIndex()) != key) delete key;
    SSL_free(connection);
    return nullptr;
  }
  SharedTls& tls = shared();
  std::lock_guard<std::mutex> lock(tls.mutex);
  auto kept = tls.sessions.find(*key);
  if (kept != tls.sessions.end() && context == tls.context) (void)SSL_set_session(connection, kept->second);
  return connection;
}

bool http_tls_has_session(const std::string& host, int port) {
  SharedTls& tls = shared();
  std::lock_guard<std::mutex> lock(tls.mutex);
  return tls.sessions.count(withoutBrackets(host) + ":" + std::to_string(port)) != 0;
}

void http_tls_note_handshake(SSL* connection) {
  if (connection && SSL_session_reused(connection)) shared().resumed++;
}

int http_tls_context_builds() { return shared().builds.load(); }

int http_tls_resumed_handshakes() { return shared().resumed.load(); }

void http_tls_forget_sessions() {
  SharedTls& tls = shared();
  std::lock_guard<std::mutex> lock(tls.mutex);
  dropSessions(tls);
}

}  // namespace nimbrel
