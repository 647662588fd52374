#pragma once
// The configuration record, built once at start-up and read-only afterwards.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "config/settings.h"
#include "log/logger_config.h"

namespace proxy {

struct Credential {
  std::string File;
  std::string Profile;
  std::string AccessKeyName;
  std::string SecretKeyName;
  std::string SignAlgorithmName;

  bool operator==(const Credential&) const = default;
};

struct Sign {
  std::string AuthHeaderName;
  std::string DateHeaderName;
  std::string MsgToVerifyName;
  std::string TokenHeaderName;
  std::string RequestIdHeaderName;
  std::string ResourceQonHeader;
  std::string ResourceQonHeaderName;
  std::string InstanceHeader;
  std::string InstanceHeaderName;
  int64_t TokenValidityMin = 0;
  std::string TokenDateFile;
  bool UseTokenHeader = false;
  bool UseMsgHeader = false;
  bool UseRequestIdHeader = false;

  bool operator==(const Sign&) const = default;
};

struct Proxy {
  std::string HttpsProxy;
  std::string HttpProxy;
  std::string NoProxy;

  bool operator==(const Proxy&) const = default;
};

struct TLS {
  std::string Key;
  std::string Cert;
  bool InsecureSkipVerify = false;
  std::vector<uint16_t> CipherSuites;

  bool operator==(const TLS&) const = default;
};

struct Auth {
  std::string Username;
  std::string Password;

  bool operator==(const Auth&) const = default;
};

struct Client {
  bool Dump = false;
  int64_t Timeout = 0;  // connect limit, seconds; 0: none
  // How long the endpoint may go without taking a byte of the request or
  // sending one of its answer, seconds; 0: no limit. Past it the client gets
  // 504 when nothing of the answer was sent yet, else its answer is cut.
  int64_t ResponseTimeout = 0;

  bool operator==(const Client&) const = default;
};

// The inbound listener.
struct Server {
  // How long a kept-alive client connection may wait between requests,
  // seconds; 0: no limit.
  int64_t IdleTimeout = 0;

  bool operator==(const Server&) const = default;
};

struct ReverseProxyConfig {
  std::string Endpoint;
  std::string Host;
  int32_t Port = 0;
  std::string BasePath;
  proxy::Credential Credential;
  proxy::Sign Sign;
  proxy::Proxy Proxy;
  proxy::TLS TLS;
  proxy::Auth Auth;
  proxy::Client Client;
  proxy::Server Server;
  proxy::LoggerConfig LoggerConfig;

  bool operator==(const ReverseProxyConfig&) const = default;
};

// Cipher-suite name to IANA code point (21 rows), and the eight defaults.
const std::vector<std::pair<std::string, uint16_t>>& cipherSuiteTable();
const std::vector<uint16_t>& defaultCipherSuites();
// Names to code points; unknown names warn on the plain standard-error
// logger and are skipped; an empty list gives the defaults.
std::vector<uint16_t> getCipherSuites(const std::vector<std::string>& names);

// Builds the record from the environment, the YAML file named by path (see
// the path rule in models.cpp) and the built-in defaults. A path given but no
// file at the composed ".yaml" path is the error missingConfigFile() gives.
Result<ReverseProxyConfig> CreateReverseProxyConfig(const std::string& path);
// The same with the environment layer read through env (for tests). With
// findings, also what the build let pass without a word: keys of the file
// that nothing reads, values that were not taken as written, unsupported
// cipher-suite names.
Result<ReverseProxyConfig> CreateReverseProxyConfig(const std::string& path, const settings::Environment& env,
                                                    settings::Findings* findings = nullptr);
// "config file <file> does not exists" when path is given but no file is at
// the composed ".yaml" path; start-up reports this case in a form of its own.
std::optional<std::string> missingConfigFile(const std::string& path);
// The name without its last extension: a.tar.yaml -> a.tar, proxy. -> proxy.
std::string fileNameWithoutExtTrimSuffix(const std::string& name);
// The file a configuration path leads to: its cleaned directory ("." when it
// has none), "/", the last element without its extension, ".yaml".
std::string configFilePath(const std::string& path);

// The URL with the password of its user information ("scheme://user:pw@host",
// or "user:pw@host" without a scheme) replaced by eight asterisks.
std::string maskUrlPassword(const std::string& url);

// The record as compact JSON in declaration order, every password masked
// (Auth.Password and any password in a proxy URL's user information).
std::string configReport(const ReverseProxyConfig& config);

}  // namespace proxy
