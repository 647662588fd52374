#pragma once
// A throw-away certificate authority and server certificates for TLS tests,
// all with ECDSA P-256 keys and SHA-256 signatures.
//
//   zrstest::TempDir dir;
//   auto files = zrstest::writeTestCertificates(dir.path());  // CA + 127.0.0.1/localhost
//   // files.caCert trusts files.cert; files.key is its PKCS#8 key.
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "support/keys.h"

namespace zrstest {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct ServerCertOptions {
  std::string commonName = "localhost";
  std::vector<std::string> dnsNames = {"localhost"};     // subjectAltName DNS entries
  std::vector<std::string> ipAddresses = {"127.0.0.1"};  // subjectAltName IP entries
  long notBeforeOffsetSeconds = -3600;                   // relative to now
  long notAfterOffsetSeconds = 7 * 24 * 3600;            // negative: already expired
};

// Paths of PEM files.
struct CertFiles {
  std::string caCert{};  // the CA certificate (trust anchor)
  std::string cert{};    // server certificate
  std::string key{};     // server private key, PKCS#8
};

class TestCa {
 public:
  explicit TestCa(const std::string& commonName = "zrs test CA");

  const std::string& certPem() const { return certPem_; }

  struct Issued {
    std::string certPem;
    std::string keyPem;  // PKCS#8
  };
  // A fresh key and a server certificate for it, signed by this CA.
  Issued issue(const ServerCertOptions& options = {}) const;

  // Writes ca.pem, <name>.crt and <name>.key into dir (existing files are
  // replaced) and returns their paths.
  CertFiles writeServerFiles(const std::string& dir, const ServerCertOptions& options = {},
                             const std::string& name = "server") const;

 private:
  SharedPkey key_;
  X509Ptr cert_;
  std::string certPem_;
};

// A new CA and one server certificate for 127.0.0.1 and localhost in dir.
CertFiles writeTestCertificates(const std::string& dir, const ServerCertOptions& options = {});

}  // namespace zrstest
