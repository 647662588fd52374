#pragma once
// Resolving the API access key: from two environment variables, or from a
// profile of an INI credentials file. The configuration's Credential record
// says where to look; ZelCredential is what was found there, and is turned
// into a Signer at start-up.
#include <map>
#include <string>

#include "common/result.h"
#include "signing/signer.h"

namespace proxy {

struct ZelCredential {
  std::string AccessKeyId;
  std::string PrivateKey;
  SignAlgorithm Algorithm = SignAlgorithm::Ed25519;
};

using ProfileTable = std::map<std::string, std::map<std::string, std::string>>;

Result<ZelCredential> GetZelCredential(const std::string& file, const std::string& profile,
                                       const std::string& accessKeyName, const std::string& secretKeyName,
                                       const std::string& signAlgorithmName);
Result<ProfileTable> RawParseConfigFile(const std::string& path);
// True when both ZEL_ACCESS_KEY_ID and ZEL_PRIVATE_KEY are set: those win
// over the credentials file.
bool credentialFromEnvironment();
// The credential in one profile of a parsed credentials file.
Result<ZelCredential> credentialFromProfile(const ProfileTable& table, const std::string& profile,
                                            const std::string& accessKeyName, const std::string& secretKeyName,
                                            const std::string& signAlgorithmName);
// ECDSA only for the word "ecdsa" in any case; Ed25519 for anything else.
SignAlgorithm getSignAlgorithm(const std::string& word);
std::string formatPrivateKey(const std::string& key, SignAlgorithm algorithm);

}  // namespace proxy
