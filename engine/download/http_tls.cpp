#include "engine/download/http_tls.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "engine/common/engine_config.h"
#include "engine/common/engine_log.h"

namespace nimbrel {
namespace {

std::string withoutBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

bool is_ip_literal(const std::string& host) {
  std::string bare = withoutBrackets(host);
  unsigned char address[16];
  return inet_pton(AF_INET, bare.c_str(), address) == 1 || inet_pton(AF_INET6, bare.c_str(), address) == 1;
}

SSL_CTX* http_tls_context_new() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (!context) return nullptr;
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  bool trusted = SSL_CTX_set_default_verify_paths(context) == 1;
  const std::string& extra = EngineConfig::getInstance()->extraCaFile;
  if (!extra.empty()) {
    if (SSL_CTX_load_verify_locations(context, extra.c_str(), nullptr) == 1)
      trusted = true;
    else
      engine_logf("https: cannot load the CA file %s", extra.c_str());
  }
  if (!trusted) {
    SSL_CTX_free(context);
    return nullptr;
  }
  return context;
}

SSL* http_tls_new(SSL_CTX* context, const std::string& host) {
  if (!context || host.empty()) return nullptr;
  SSL* tls = SSL_new(context);
  if (!tls) return nullptr;
  std::string bare = withoutBrackets(host);
  X509_VERIFY_PARAM* param = SSL_get0_param(tls);
  bool bound;
  if (is_ip_literal(bare)) {
    // No server name indication for an address (RFC 6066).
    bound = X509_VERIFY_PARAM_set1_ip_asc(param, bare.c_str()) == 1;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bound = X509_VERIFY_PARAM_set1_host(param, bare.c_str(), 0) == 1 &&
            SSL_set_tlsext_host_name(tls, bare.c_str()) == 1;
  }
  if (!bound) {
    SSL_free(tls);
    return nullptr;
  }
  return tls;
}

}  // namespace nimbrel
