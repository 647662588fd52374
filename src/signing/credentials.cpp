/*
 * Finds the access key, private key and signing algorithm that a signer is built from. The
 * environment is asked first, and when both of its key variables are set the file is not opened.
 * Otherwise the INI file becomes a table of profiles, from which one profile is picked. Both ways
 * end in makeCredential(), so the algorithm choice and the key's line breaks are handled alike.
 */
#include "signing/credentials.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "common/strings.h"
#include "log/logger.h"
#include "signing/ini.h"

namespace proxy {
namespace {

// An unset variable and an empty one both come back as an empty string, so callers treat them the
// same.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The algorithm is settled first because it decides how the key text is treated.
ZelCredential makeCredential(std::string accessKeyId, const std::string& privateKey, const std::string& algorithmWord) {
  ZelCredential c;
  c.AccessKeyId = std::move(accessKeyId);
  c.Algorithm = getSignAlgorithm(algorithmWord);
  c.PrivateKey = formatPrivateKey(privateKey, c.Algorithm);
  return c;
}

}  // namespace

Result<ZelCredential> GetZelCredential(const std::string& file, const std::string& profile,
                                       const std::string& accessKeyName, const std::string& secretKeyName,
                                       const std::string& signAlgorithmName) {
  if (credentialFromEnvironment()) {
    std::string envAlgorithm = env("ZEL_SIGN_ALGORITHM");
    log::infof(
        "ZEL_ACCESS_KEY_ID and ZEL_PRIVATE_KEY environment variables are set. Using those for zel credentials. "
        "(ZEL_SIGN_ALGORITHM is: %s)",
        envAlgorithm.c_str());
    // The algorithm comes from the environment too; the profile and the key names passed in play
    // no part here.
    return makeCredential(env("ZEL_ACCESS_KEY_ID"), env("ZEL_PRIVATE_KEY"), envAlgorithm);
  }

  // Without a key in the environment or a credentials file, say where the
  // key was looked for rather than the bare error of opening no file.
  constexpr char kNotInEnvironment[] =
      "no private key: the ZEL_ACCESS_KEY_ID and ZEL_PRIVATE_KEY environment variables are not both set";
  if (file.empty())
    return Error{std::string(kNotInEnvironment) +
                 ", and no credentials file is configured (credential.file, or the CREDENTIAL_FILE environment "
                 "variable)"};
  auto table = RawParseConfigFile(file);
  if (!table.ok()) {
    struct stat st {};
    // Checked only after loading has failed, to tell a missing file from one that cannot be read
    // or parsed; those keep the loader's own error.
    if (::stat(file.c_str(), &st) != 0 && errno == ENOENT)
      return Error{std::string(kNotInEnvironment) + ", and the credentials file " + file +
                   " (credential.file) does not exist"};
    return Error{table.error()};
  }
  return credentialFromProfile(*table, profile, accessKeyName, secretKeyName, signAlgorithmName);
}

bool credentialFromEnvironment() { return !env("ZEL_ACCESS_KEY_ID").empty() && !env("ZEL_PRIVATE_KEY").empty(); }

// Names are matched exactly, while the INI parser stores key names and section names in lower
// case, except for the section DEFAULT. The names passed in must therefore be lower case. Lines
// before the first section header are found under the profile "default".
Result<ZelCredential> credentialFromProfile(const ProfileTable& table, const std::string& profile,
                                            const std::string& accessKeyName, const std::string& secretKeyName,
                                            const std::string& signAlgorithmName) {
  auto section = table.find(profile);
  if (isBlank(profile) || section == table.end())
    return Error{formatString("cannot find profile %s in the credentials file", profile.c_str())};
  const auto& keys = section->second;

  // A blank value counts as missing. The error names the key and the profile but never shows a
  // value.
  auto required = [&](const std::string& name) -> Result<std::string> {
    auto it = keys.find(name);
    if (it == keys.end() || isBlank(it->second))
      return Error{formatString("cannot find %s in profile %s in the credentials file", name.c_str(), profile.c_str())};
    return it->second;
  };
  auto keyId = required(accessKeyName);
  if (!keyId.ok()) return Error{keyId.error()};
  auto key = required(secretKeyName);
  if (!key.ok()) return Error{key.error()};

  // A missing algorithm is no error: the word stays empty, and getSignAlgorithm() turns that into
  // Ed25519.
  std::string algorithm;
  if (auto it = keys.find(signAlgorithmName); it != keys.end()) algorithm = it->second;
  if (isBlank(algorithm)) log::infof("Signing algorithm is not set in the profile. The default will be used.");

  return makeCredential(std::move(*keyId), *key, algorithm);
}

Result<ProfileTable> RawParseConfigFile(const std::string& path) {
  auto doc = ini::load(path);
  if (!doc.ok()) return Error{doc.error()};
  ProfileTable table;
  // The parser merges sections of the same name, so no assignment here overwrites an earlier
  // profile.
  for (auto& section : doc->sections) table[section.name] = std::move(section.keys);
  return table;
}

SignAlgorithm getSignAlgorithm(const std::string& word) {
  SignAlgorithm algorithm = toLower(word) == "ecdsa" ? SignAlgorithm::Ecdsa : SignAlgorithm::Ed25519;
  log::infof("Picked signing algorithm: %s", algorithmName(algorithm));
  return algorithm;
}

std::string formatPrivateKey(const std::string& key, SignAlgorithm algorithm) {
  // Other keys are returned unchanged, so a backslash followed by n stays as two characters in
  // them.
  if (algorithm != SignAlgorithm::Ecdsa || key.empty()) return key;
  // A PEM key may be given on one line with "\n" pairs in place of its line breaks.
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    // The bounds check leaves a lone backslash at the end as it is. The four characters A,
    // backslash, n, B become three, with a line feed in the middle; real line breaks pass through.
    if (key[i] == '\\' && i + 1 < key.size() && key[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += key[i];
    }
  }
  return out;
}

}  // namespace proxy
