/*
 * Builds the proxy's configuration from a YAML file and an environment, and renders it as a JSON
 * report with passwords masked. CreateReverseProxyConfig settles the file name, loads the file if
 * a path was given, registers the defaults and only then reads each setting into the struct.
 * Values that are not taken as written do not stop it: they are replaced or left out and, if the
 * caller asks, listed in the findings. Only a missing or unreadable file makes it fail; whether
 * the endpoint is usable is not decided here. The cipher suite table serves both the conversion of
 * names and the findings about unknown ones.
 */
#include "config/models.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/path_clean.h"
#include "log/stdlog.h"

namespace proxy {

namespace {

// In minutes, an upper limit only: 120 is read as 60, while 15 and -5 stay as they are. It is an
// int64_t because std::min needs both arguments of one type.
constexpr int64_t kMaxTokenValidityMin = 60;

// "********" for a non-empty secret, so the report shows whether one is set.
std::string mask(const std::string& secret) { return secret.empty() ? std::string() : std::string("********"); }

// A time limit in seconds, 0 meaning none. A negative value would mean
// nothing sensible: it is read as 0 and reported like any other value not
// taken as written.
int64_t secondsLimit(settings::Settings& s, std::string_view key, std::vector<std::string>& losses) {
  // A loss reads, for example, "server.idle_timeout: -5 is negative; read as 0 (no limit)". The
  // caller adds the losses to the findings at the end.
  const int64_t seconds = s.getInt64(key);
  if (seconds >= 0) return seconds;
  losses.push_back(std::string(key) + ": " + std::to_string(seconds) + " is negative; read as 0 (no limit)");
  return 0;
}

}  // namespace

// Replaces the password in a URL's user information ("scheme://user:pw@host")
// by eight asterisks. Values without a scheme ("user:pw@proxy:3128", as proxy
// settings are often written) are treated the same way.
std::string maskUrlPassword(const std::string& url) {
  size_t authority = url.find("://");
  authority = authority == std::string::npos ? 0 : authority + 3;
  size_t authorityEnd = url.find_first_of("/?#", authority);
  if (authorityEnd == std::string::npos) authorityEnd = url.size();
  // Searching backwards from the end of the authority passes over an '@' in the path or query and
  // finds the last one in front of them, so a password holding an '@' is covered whole. The test
  // for 0 keeps the subtraction from wrapping around.
  size_t at = url.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
  if (at == std::string::npos || at < authority || at >= authorityEnd) return url;
  size_t colon = url.find(':', authority);
  // Without a colon before the '@', or with nothing between the two, there is no password and the
  // text is returned unchanged.
  if (colon == std::string::npos || colon > at || colon + 1 == at) return url;
  return url.substr(0, colon + 1) + "********" + url.substr(at);
}

// Maps the names a configuration may use to the two-byte numbers TLS gives the suites. A name
// missing here counts as unsupported in both getCipherSuites and the findings. The table is built
// on the first call and shared by reference from then on.
const std::vector<std::pair<std::string, uint16_t>>& cipherSuiteTable() {
  static const std::vector<std::pair<std::string, uint16_t>> kTable = {
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC009},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC00A},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC013},
      {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xC014},
      {"TLS_RSA_WITH_RC4_128_SHA", 0x0005},
      {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", 0x000A},
      {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002F},
      {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035},
      {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003C},
      {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009C},
      {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009D},
      {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", 0xC007},
      {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", 0xC011},
      {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", 0xC012},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xC023},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA8},
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA9},
  };
  return kTable;
}

const std::vector<uint16_t>& defaultCipherSuites() {
  // The first eight rows of cipherSuiteTable, in the same order. They apply only when the
  // configuration names no suite.
  static const std::vector<uint16_t> kSuites = {0xC030, 0xC02C, 0xC02F, 0xC02B, 0xC009, 0xC00A, 0xC013, 0xC014};
  return kSuites;
}

// Keeps the order of the names, and a name given twice appears twice. Matching is exact, including
// case. Unknown names are skipped with a warning, so a list made up only of unknown names gives an
// empty result rather than the defaults.
std::vector<uint16_t> getCipherSuites(const std::vector<std::string>& names) {
  if (names.empty()) return defaultCipherSuites();
  std::vector<uint16_t> out;
  const auto& table = cipherSuiteTable();
  for (const auto& name : names) {
    auto it = std::find_if(table.begin(), table.end(), [&](const auto& row) { return row.first == name; });
    if (it == table.end()) {
      stdlog::printLine("Warning: Unsupported cipher suite %s", name.c_str());
      continue;
    }
    out.push_back(it->second);
  }
  return out;
}

// Looks backwards for the last dot and stops at a slash, so a dot in a directory name does not
// count: "conf.d/app" stays whole, "app.tar.gz" becomes "app.tar".
std::string fileNameWithoutExtTrimSuffix(const std::string& name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(0, i - 1);
  }
  return name;
}

// The extension given is always replaced by ".yaml": "/etc/zel/app.yml" gives "/etc/zel/app.yaml",
// and a bare "app" gives "./app.yaml", because cleanPathLexically turns the empty directory into
// ".".
std::string configFilePath(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  std::string dir = cleanPathLexically(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1));
  std::string file = fileNameWithoutExtTrimSuffix(std::string(last)) + ".yaml";
  // The root already ends in a slash; adding another would give "//app.yaml".
  return dir == "/" ? dir + file : dir + "/" + file;
}

// Gives the error text when the file is not there, nullopt otherwise. An empty path means that no
// file is wanted and is no error.
std::optional<std::string> missingConfigFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const std::string file = configFilePath(path);
  struct stat st {};
  // Only "no such file" and "a parent is no directory" count as missing. After any other failure,
  // such as a denied permission, the answer is nullopt, and the attempt to read the file has to
  // report it.
  if (::stat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
    return "config file " + file + " does not exists";
  return std::nullopt;
}

Result<ReverseProxyConfig> CreateReverseProxyConfig(const std::string& path) {
  return CreateReverseProxyConfig(path, settings::processEnvironment());
}

// findings may be null when the caller has no use for them; the configuration comes out the same.
// It is filled only on success, so after an error it still holds what it held before.
Result<ReverseProxyConfig> CreateReverseProxyConfig(const std::string& path, const settings::Environment& env,
                                                    settings::Findings* findings) {
  settings::Settings s(env);
  if (!path.empty()) {
    const std::string file = configFilePath(path);
    // Asked before the file is read, so that a missing file gets the same message here as from a
    // direct call of missingConfigFile.
    if (auto missing = missingConfigFile(path)) return Error{*missing};
    auto root = settings::readYamlFile(file);
    if (!root.ok()) return Error{root.error()};
    s.setFile(std::move(root.value()));
  }

  using settings::Value;
  // The defaults must all be in place before the first get below, since a get cannot see a default
  // that is set after it.
  s.setDefault("host", Value::ofText("127.0.0.1"));
  s.setDefault("port", Value::ofInt(61095));
  s.setDefault("credential.profile", Value::ofText("default"));
  s.setDefault("credential.access_key_name", Value::ofText("zel_access_key_id"));
  s.setDefault("credential.secret_key_name", Value::ofText("zel_private_key"));
  s.setDefault("credential.sign_algorithm_name", Value::ofText("zel_sign_algorithm"));
  s.setDefault("tls.insecure_skip_verify", Value::ofBool(true));
  s.setDefault("client.dump", Value::ofBool(false));
  s.setDefault("client.timeout", Value::ofInt(60));
  // Well above the 30 s a Prometheus remote write waits for its answer.
  s.setDefault("client.response_timeout", Value::ofInt(300));
  // Above the idle time of the agents' own connection pools (Prometheus's
  // remote-write client keeps idle connections 5 minutes, Go's default
  // transport 90 s), so a healthy agent's connection is never cut under it.
  s.setDefault("server.idle_timeout", Value::ofInt(600));
  s.setDefault("logger.level", Value::ofText("info"));
  s.setDefault("logger.file", Value::ofBool(false));
  s.setDefault("logger.access_log", Value::ofBool(false));
  s.setDefault("sign.auth_header_name", Value::ofText("x-vorna-auth"));
  s.setDefault("sign.date_header_name", Value::ofText("x-vorna-date"));
  s.setDefault("sign.msg_header_name", Value::ofText("x-vorna-msg"));
  s.setDefault("sign.token_header_name", Value::ofText("x-vorna-token"));
  s.setDefault("sign.request_id_header_name", Value::ofText("x-zel-request-id"));
  s.setDefault("sign.resource_qon_header_name", Value::ofText("x-zel-resource-qon"));
  s.setDefault("sign.instance_header_name", Value::ofText("x-zel-instance"));
  s.setDefault("sign.token_validity_min", Value::ofInt(60));
  s.setDefault("sign.token_date_file", Value::ofText("token_exp"));
  s.setDefault("sign.use_token_header", Value::ofBool(true));
  s.setDefault("sign.use_msg_header", Value::ofBool(true));
  s.setDefault("sign.use_request_id_header", Value::ofBool(true));

  ReverseProxyConfig c;
  c.Endpoint = s.getString("endpoint");
  c.Host = s.getString("host");
  c.Port = s.getInt32("port");
  c.BasePath = s.getString("base_path");

  c.Credential.File = s.getString("credential.file");
  c.Credential.Profile = s.getString("credential.profile");
  c.Credential.AccessKeyName = s.getString("credential.access_key_name");
  c.Credential.SecretKeyName = s.getString("credential.secret_key_name");
  c.Credential.SignAlgorithmName = s.getString("credential.sign_algorithm_name");

  c.Proxy.HttpsProxy = s.getString("proxy.https_proxy");
  c.Proxy.HttpProxy = s.getString("proxy.http_proxy");
  c.Proxy.NoProxy = s.getString("proxy.no_proxy");

  c.TLS.Key = s.getString("tls.key");
  c.TLS.Cert = s.getString("tls.cert");
  c.TLS.InsecureSkipVerify = s.getBool("tls.insecure_skip_verify");
  // The names are kept beside the converted numbers because getCipherSuites drops the unknown
  // ones, and the findings below have to name them.
  const std::vector<std::string> suiteNames = s.getStringList("tls.cipher_suites");
  c.TLS.CipherSuites = getCipherSuites(suiteNames);

  c.Auth.Username = s.getString("auth.username");
  c.Auth.Password = s.getString("auth.password");

  c.Client.Dump = s.getBool("client.dump");
  c.Client.Timeout = s.getInt64("client.timeout");
  // Collected apart from the findings of s, and joined to them once all settings have been read.
  std::vector<std::string> limitLosses;
  c.Client.ResponseTimeout = secondsLimit(s, "client.response_timeout", limitLosses);

  c.Server.IdleTimeout = secondsLimit(s, "server.idle_timeout", limitLosses);

  c.LoggerConfig.Level = s.getString("logger.level");
  c.LoggerConfig.File = s.getBool("logger.file");
  c.LoggerConfig.AccessLog = s.getBool("logger.access_log");

  c.Sign.AuthHeaderName = s.getString("sign.auth_header_name");
  c.Sign.DateHeaderName = s.getString("sign.date_header_name");
  // The setting is called msg_header_name, but the field, and with it the report, says
  // MsgToVerifyName.
  c.Sign.MsgToVerifyName = s.getString("sign.msg_header_name");
  c.Sign.TokenHeaderName = s.getString("sign.token_header_name");
  c.Sign.RequestIdHeaderName = s.getString("sign.request_id_header_name");
  // This setting and instance_header have no default above; only the two settings for their header
  // names do.
  c.Sign.ResourceQonHeader = s.getString("sign.resource_qon_header");
  c.Sign.ResourceQonHeaderName = s.getString("sign.resource_qon_header_name");
  c.Sign.InstanceHeader = s.getString("sign.instance_header");
  c.Sign.InstanceHeaderName = s.getString("sign.instance_header_name");
  // A token never vouches for more than an hour; no lower bound here, the
  // token holder decides what 0 or less means.
  c.Sign.TokenValidityMin = std::min(s.getInt64("sign.token_validity_min"), kMaxTokenValidityMin);
  c.Sign.TokenDateFile = s.getString("sign.token_date_file");
  c.Sign.UseTokenHeader = s.getBool("sign.use_token_header");
  c.Sign.UseMsgHeader = s.getBool("sign.use_msg_header");
  c.Sign.UseRequestIdHeader = s.getBool("sign.use_request_id_header");

  if (findings != nullptr) {
    *findings = s.findings();
    // Must come after the assignment, which replaces whatever findings held before, including
    // anything added earlier.
    findings->values.insert(findings->values.end(), limitLosses.begin(), limitLosses.end());
    const auto& table = cipherSuiteTable();
    // Repeats the lookup of getCipherSuites, so each name left out there is listed here, once for
    // every time it was given.
    for (const auto& name : suiteNames) {
      if (std::none_of(table.begin(), table.end(), [&](const auto& row) { return row.first == name; }))
        findings->values.push_back("tls.cipher_suites: " + json::quote(name) +
                                   " is no supported cipher suite; left out");
    }
  }
  return c;
}

// Renders the sections one by one and hands each to the report as finished JSON text through
// addRaw. A new configuration field shows up only if it is added here too, and one that can carry
// a password has to go through mask or maskUrlPassword first.
std::string configReport(const ReverseProxyConfig& c) {
  json::Object credential;
  credential.add("File", c.Credential.File)
      .add("Profile", c.Credential.Profile)
      .add("AccessKeyName", c.Credential.AccessKeyName)
      .add("SecretKeyName", c.Credential.SecretKeyName)
      .add("SignAlgorithmName", c.Credential.SignAlgorithmName);

  json::Object sign;
  sign.add("AuthHeaderName", c.Sign.AuthHeaderName)
      .add("DateHeaderName", c.Sign.DateHeaderName)
      .add("MsgToVerifyName", c.Sign.MsgToVerifyName)
      .add("TokenHeaderName", c.Sign.TokenHeaderName)
      .add("RequestIdHeaderName", c.Sign.RequestIdHeaderName)
      .add("ResourceQonHeader", c.Sign.ResourceQonHeader)
      .add("ResourceQonHeaderName", c.Sign.ResourceQonHeaderName)
      .add("InstanceHeader", c.Sign.InstanceHeader)
      .add("InstanceHeaderName", c.Sign.InstanceHeaderName)
      .add("TokenValidityMin", c.Sign.TokenValidityMin)
      .add("TokenDateFile", c.Sign.TokenDateFile)
      .add("UseTokenHeader", c.Sign.UseTokenHeader)
      .add("UseMsgHeader", c.Sign.UseMsgHeader)
      .add("UseRequestIdHeader", c.Sign.UseRequestIdHeader);

  json::Object proxySettings;
  // A proxy URL may carry "user:password@", so both are masked; the rest of the URL stays
  // readable.
  proxySettings.add("HttpsProxy", maskUrlPassword(c.Proxy.HttpsProxy))
      .add("HttpProxy", maskUrlPassword(c.Proxy.HttpProxy))
      .add("NoProxy", c.Proxy.NoProxy);

  // The suites appear as decimal numbers, not names: 0xC030 and 0xC02C give [49200,49196]. An
  // empty list gives [].
  std::string suites = "[";
  for (size_t i = 0; i < c.TLS.CipherSuites.size(); ++i) {
    if (i > 0) suites.push_back(',');
    suites += std::to_string(c.TLS.CipherSuites[i]);
  }
  suites.push_back(']');
  json::Object tls;
  tls.add("Key", c.TLS.Key)
      .add("Cert", c.TLS.Cert)
      .add("InsecureSkipVerify", c.TLS.InsecureSkipVerify)
      .addRaw("CipherSuites", suites);

  json::Object auth;
  // The mask has eight asterisks whatever the password's length, so the report does not give the
  // length away.
  auth.add("Username", c.Auth.Username).add("Password", mask(c.Auth.Password));

  json::Object client;
  client.add("Dump", c.Client.Dump).add("Timeout", c.Client.Timeout).add("ResponseTimeout", c.Client.ResponseTimeout);

  json::Object server;
  server.add("IdleTimeout", c.Server.IdleTimeout);

  json::Object logger;
  logger.add("Level", c.LoggerConfig.Level).add("File", c.LoggerConfig.File).add("AccessLog", c.LoggerConfig.AccessLog);

  json::Object report;
  report.add("Endpoint", maskUrlPassword(c.Endpoint))
      .add("Host", c.Host)
      .add("Port", static_cast<int64_t>(c.Port))
      .add("BasePath", c.BasePath)
      .addRaw("Credential", credential.str())
      .addRaw("Sign", sign.str())
      .addRaw("Proxy", proxySettings.str())
      .addRaw("TLS", tls.str())
      .addRaw("Auth", auth.str())
      .addRaw("Client", client.str())
      .addRaw("Server", server.str())
      .addRaw("LoggerConfig", logger.str());
  return report.str();
}

}  // namespace proxy
