/*
 * Builds X.509 certificates with OpenSSL for tests: a self-signed CA, and server certificates
 * issued under it. Both take the same path: newCert fills in the basic fields, the caller sets the
 * issuer and adds extensions, and sign comes last because the signature covers everything before
 * it. Failed checks go through fail, which throws std::runtime_error.
 */
#include "support/certs.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "support/files.h"

namespace zrstest {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test certificates: " + what); }

SharedPkey newEcKey() { return makeEcdsaKey().privateKey; }

std::string certToPem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(bio.get(), cert) != 1) fail("cannot write certificate PEM");
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating NUL, so the text is
  // copied by length before the BIO is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// The subject's public key must already be set, since "hash" is computed from it; "keyid" is read
// from the issuer.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) fail("cannot add extension " + value);
}

X509Ptr newCert(EVP_PKEY* subjectKey, const std::string& cn, long notBefore, long notAfter) {
  X509Ptr cert(X509_new());
  if (!cert) fail("X509_new");
  // The field counts from zero, so 2 means version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("no random serial");
  // Clearing the top bit keeps the DER integer within 16 bytes: a first byte of 0xff becomes 0x7f
  // and needs no leading zero.
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) fail("serial");
  // Both offsets are seconds from now; a negative one lies in the past.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfter);
  X509_set_pubkey(cert.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

// X509_sign returns the signature's length, and zero on failure.
void sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) <= 0) fail("cannot sign certificate");
}

}  // namespace

TestCa::TestCa(const std::string& commonName) : key_(newEcKey()) {
  cert_ = newCert(key_.get(), commonName, -3600, 30L * 24 * 3600);
  X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get()));
  addExtension(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // issue() asks for "keyid:always", which fails if the CA lacks this identifier.
  addExtension(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash");
  sign(cert_.get(), key_.get());
  certPem_ = certToPem(cert_.get());
}

TestCa::Issued TestCa::issue(const ServerCertOptions& o) const {
  EcdsaKey key = makeEcdsaKey();
  X509Ptr cert = newCert(key.privateKey.get(), o.commonName, o.notBeforeOffsetSeconds, o.notAfterOffsetSeconds);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert_.get()));
  addExtension(cert.get(), cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), cert_.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(cert.get(), cert_.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), cert_.get(), NID_authority_key_identifier, "keyid:always");
  // Names "a" and "b" give "DNS:a,DNS:b"; with both lists empty the extension is left out.
  std::string san;
  for (const auto& d : o.dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : o.ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) addExtension(cert.get(), cert_.get(), NID_subject_alt_name, san);
  sign(cert.get(), key_.get());
  return Issued{certToPem(cert.get()), key.pkcs8Pem};
}

// The CA file name is fixed, so two CAs writing to one directory overwrite each other's ca.pem.
CertFiles TestCa::writeServerFiles(const std::string& dir, const ServerCertOptions& options,
                                   const std::string& name) const {
  Issued issued = issue(options);
  CertFiles files{dir + "/ca.pem", dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  writeFile(files.caCert, certPem_);
  writeFile(files.cert, issued.certPem);
  writeFile(files.key, issued.keyPem, 0600);
  return files;
}

// The CA lives only for this call and its key is not written, so nothing further can be issued
// under this ca.pem.
CertFiles writeTestCertificates(const std::string& dir, const ServerCertOptions& options) {
  return TestCa().writeServerFiles(dir, options);
}

}  // namespace zrstest
