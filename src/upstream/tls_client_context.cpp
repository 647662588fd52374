/*
 * Prepares outbound TLS connections, remembers their sessions for resumption and words their
 * failures. The context is built on first use and then shared; prepare() must run on each SSL
 * object before its handshake, and remember() stores what a later prepare() with the same session
 * key will offer.
 */
#include "upstream/tls_client_context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "config/tls_ciphers.h"

namespace proxy {

namespace {

bool isIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

TlsClientContext::TlsClientContext(const std::vector<uint16_t>& cipherSuites) : cipherSuites_(cipherSuites) {}

boost::asio::ssl::context& TlsClientContext::context() {
  if (context_) return *context_;
  context_.emplace(boost::asio::ssl::context::tls_client);
  SSL_CTX* ctx = context_->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, kClientMaxTlsVersion);
  const std::string list = opensslCipherList(cipherSuites_);
  // This list governs TLS 1.2 only; TLS 1.3 suites are configured separately in OpenSSL.
  if (!list.empty()) SSL_CTX_set_cipher_list(ctx, list.c_str());
  SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Sessions are kept here, per host, not in OpenSSL's server-style cache.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  // Errors left by the setup calls would otherwise surface as the reason for a later handshake
  // failure.
  ERR_clear_error();
  return *context_;
}

bool TlsClientContext::prepare(SSL* ssl, const std::string& host, const std::string& sessionKey) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // SNI carries host names only, so an address is checked against the certificate but not sent.
  if (isIpLiteral(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return false;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, host.c_str()) != 1) return false;
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return false;
  }
  auto it = sessions_.find(sessionKey);
  if (it != sessions_.end()) SSL_set_session(ssl, it->second.get());
  return true;
}

void TlsClientContext::remember(SSL* ssl, const std::string& sessionKey) {
  SslSessionPtr session(SSL_get1_session(ssl));
  // Before a TLS 1.3 ticket arrives the session is not resumable; returning here leaves an earlier
  // usable one in place.
  if (!session || SSL_SESSION_is_resumable(session.get()) != 1) return;
  sessions_[sessionKey] = std::move(session);
}

std::string tlsFailureText(SSL* ssl, std::string_view fallback) {
  if (ssl != nullptr) {
    // The verification result comes first because it names the certificate problem more precisely
    // than the error queue.
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
      return std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify);
  }
  unsigned long err = ERR_peek_last_error();
  std::string text;
  if (err != 0) {
    char buf[256];
    ERR_error_string_n(err, buf, sizeof buf);
    text = buf;
  } else {
    text = std::string(fallback);
  }
  ERR_clear_error();
  return "tls: " + text;
}

}  // namespace proxy
