/*
 * Replaces the signer in use with one built from the credentials file while the process runs. The
 * file is read, parsed, reduced to one profile and turned into a signer, which must pass its
 * self-test before the shared source is touched. A failure at any of these steps leaves the source
 * as it was. Key text held in local buffers is wiped along the way.
 */
#include "signing/credential_reload.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/files.h"
#include "common/result.h"
#include "common/strings.h"
#include "log/logger.h"
#include "signing/credentials.h"
#include "signing/ini.h"

namespace proxy {
namespace {

// Wipes a key text on every way out.
class Wiped {
 public:
  // Keeps a reference, so the text must outlive this object. What gets wiped is whatever the
  // string holds at destruction, so it should not be moved from or regrown in between.
  explicit Wiped(std::string& text) : text_(text) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { OPENSSL_cleanse(text_.data(), text_.size()); }

 private:
  std::string& text_;
};

Result<std::shared_ptr<const Signer>> signerFromFile(const Credential& where) {
  FileContent file = readWholeFile(where.File);
  // Set up before the error check, so that a partly read file is wiped as well.
  Wiped wipedFile(file.text);
  if (!file.ok())
    return Error{formatString("%s %s: %s", file.failedStep, where.File.c_str(), std::strerror(file.errorNumber))};
  // The reader names a faulty line by its number, never by its text.
  auto doc = ini::parse(file.text);
  if (!doc) return Error{"the credentials file is not valid INI: " + doc.error()};
  ProfileTable table;
  for (auto& section : doc->sections) table[section.name] = std::move(section.keys);
  auto credential =
      credentialFromProfile(table, where.Profile, where.AccessKeyName, where.SecretKeyName, where.SignAlgorithmName);
  // The credential has its own copies by now, so the table's values can be wiped, whether or not
  // the profile was usable.
  for (auto& [name, keys] : table)
    for (auto& [key, value] : keys) OPENSSL_cleanse(value.data(), value.size());
  if (!credential) return Error{credential.error()};
  // Declared after credential and therefore destroyed before it, while the key string still
  // exists.
  Wiped wipedKey(credential->PrivateKey);
  auto signer = std::make_shared<const Signer>(Signer::fromCredential(*credential));
  if (auto tested = signer->selfTest(); !tested) return Error{"the key cannot sign: " + tested.error()};
  return signer;
}

}  // namespace

ReloadOutcome reloadCredential(const Credential& where, SignerSource& source) {
  if (credentialFromEnvironment()) {
    log::infof(
        "Credential reload asked for: the credential comes from the ZEL_ACCESS_KEY_ID and ZEL_PRIVATE_KEY "
        "environment variables, nothing to reload");
    return ReloadOutcome::NothingToReload;
  }
  auto signer = signerFromFile(where);
  if (!signer) {
    log::errorf("Credential reload from %s failed, the current credential stays in use: %s", where.File.c_str(),
                signer.error().c_str());
    return ReloadOutcome::Kept;
  }
  // Read before the move below, which leaves the local pointer empty.
  const SignAlgorithm algorithm = (*signer)->algorithm();
  source.replace(std::move(signer).value());
  log::infof("Credential reloaded from %s (profile %s, %s): new requests are signed with it", where.File.c_str(),
             where.Profile.c_str(), algorithmName(algorithm));
  return ReloadOutcome::Reloaded;
}

}  // namespace proxy
