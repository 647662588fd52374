#pragma once
// TLS settings of the outbound client: one OpenSSL context per client (TLS 1.2
// to 1.3, the configured TLS 1.2 suites, the system trust store as OpenSSL
// finds it, SSL_CERT_FILE and SSL_CERT_DIR included) and the last session of
// each host, so a new connection can resume instead of doing a full
// handshake. The context, with the trust store read into it, is made when
// the first TLS connection needs it: a plain-HTTP endpoint never pays for it.
// Owned by one outbound client and used on its loop only. A kept session is
// handed to a connection as a reference of its own (OpenSSL counts them), so
// replacing it while a handshake awaits is safe; the context, once made, is
// never replaced.
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace proxy {

// The newest TLS version the outbound client speaks (TLS 1.3; it always
// verifies the peer); start-up reports it as the client's MaxVersion.
constexpr int kClientMaxTlsVersion = TLS1_3_VERSION;

struct SslSessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};
using SslSessionPtr = std::unique_ptr<SSL_SESSION, SslSessionFree>;

class TlsClientContext {
 public:
  // IANA code points of the TLS 1.2 suites; empty keeps OpenSSL's defaults.
  explicit TlsClientContext(const std::vector<uint16_t>& cipherSuites);

  boost::asio::ssl::context& context();

  // Sets up one connection before its handshake: SNI (for names), the name
  // or address the certificate must carry, and the session kept for key.
  bool prepare(SSL* ssl, const std::string& host, const std::string& sessionKey);
  // Keeps the connection's session for the next connection under key.
  void remember(SSL* ssl, const std::string& sessionKey);

 private:
  std::vector<uint16_t> cipherSuites_;
  std::optional<boost::asio::ssl::context> context_;
  std::unordered_map<std::string, SslSessionPtr> sessions_;
};

// The reason a handshake failed, for error texts: the verification result
// when the peer was not trusted, else OpenSSL's or the system's reason.
std::string tlsFailureText(SSL* ssl, std::string_view fallback);

}  // namespace proxy
