/*
 * Builds the listener's server-side TLS context: protocol range and options first, then the
 * configured cipher suites, the certificate chain and the key. The certificate goes in before the
 * key so that OpenSSL can compare the two. A suite, certificate or key that is refused ends the
 * build with a one-line error, and the half-built context is freed on return.
 */
#include "http/tls_server_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <system_error>

#include "common/strings.h"
#include "config/tls_ciphers.h"

namespace proxy::http {

namespace {

// Why a certificate or key file did not load, from the first entry of
// OpenSSL's error queue: the file's system error, or the decoder's complaint.
// Empties the queue.
std::string loadFailure(const char* what) {
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return formatString("not a PEM %s", what);
  // A system error carries errno as its reason, so a missing file is reported in the system's own
  // words and not as bad PEM.
  if (ERR_SYSTEM_ERROR(first)) return lowerFirst(std::system_category().message(ERR_GET_REASON(first)));
  const char* reason = ERR_reason_error_string(first);
  return formatString("not a PEM %s (%s)", what, reason != nullptr ? reason : "unknown error");
}

}  // namespace

Result<std::unique_ptr<boost::asio::ssl::context>> makeTlsServerContext(const TlsSettings& settings) {
  auto tls = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* ctx = tls->native_handle();
  // The listener speaks TLS 1.2 only.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (!settings.cipherSuites.empty()) {
    std::string list = opensslCipherList(settings.cipherSuites);
    if (list.empty() || SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1)
      return Error{"tls: no supported cipher suite among the configured ones"};
  }
  // The error queue belongs to the thread and loadFailure reports its oldest entry, so leftovers
  // from earlier calls have to go first.
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx, settings.certFile.c_str()) != 1)
    return Error{formatString("open %s: %s", settings.certFile.c_str(), loadFailure("certificate").c_str())};
  if (SSL_CTX_use_PrivateKey_file(ctx, settings.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    // Peeking leaves the entry in the queue, so loadFailure can still report it when the failure
    // is of another kind.
    if (ERR_GET_LIB(ERR_peek_error()) == ERR_LIB_X509 &&
        ERR_GET_REASON(ERR_peek_error()) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      return Error{"tls: private key does not match public key"};
    }
    return Error{formatString("open %s: %s", settings.keyFile.c_str(), loadFailure("private key").c_str())};
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Error{"tls: private key does not match public key"};
  }
  return tls;
}

}  // namespace proxy::http
