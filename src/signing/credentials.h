#pragma once
// Where the API access key comes from: two environment variables, or a
// profile of an INI credentials file.
#include <map>
#include <string>

#include "common/result.h"

namespace proxy {

struct ZelCredential {
  std::string AccessKeyId;
  std::string PrivateKey;
  std::string SignAlgorithm;            // "ecdsa" or "ed25519"
  std::string SignAlgorithmAuthHeader;  // "ecdsav1" or "ed25519v1"
};

using ProfileTable = std::map<std::string, std::map<std::string, std::string>>;

Result<ZelCredential> GetZelCredential(const std::string& file, const std::string& profile,
                                       const std::string& accessKeyName, const std::string& secretKeyName,
                                       const std::string& signAlgorithmName);
Result<ProfileTable> RawParseConfigFile(const std::string& path);
std::string getSignAlgorithm(const std::string& word);
std::string formatPrivateKey(const std::string& key, const std::string& algorithm);

}  // namespace proxy
