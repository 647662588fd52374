#include "config/models.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/environment.h"

namespace proxy {
namespace {

namespace fs = std::filesystem;

using zrstest::envOf;

const std::vector<uint16_t> kDefaultSuites = {0xC030, 0xC02C, 0xC02F, 0xC02B, 0xC009, 0xC00A, 0xC013, 0xC014};

ReverseProxyConfig expectedDefaults() {
  ReverseProxyConfig c;
  c.Host = "127.0.0.1";
  c.Port = 61095;
  c.Credential = {"", "default", "zel_access_key_id", "zel_private_key", "zel_sign_algorithm"};
  c.Sign.AuthHeaderName = "x-vorna-auth";
  c.Sign.DateHeaderName = "x-vorna-date";
  c.Sign.MsgToVerifyName = "x-vorna-msg";
  c.Sign.TokenHeaderName = "x-vorna-token";
  c.Sign.RequestIdHeaderName = "x-zel-request-id";
  c.Sign.ResourceQonHeaderName = "x-zel-resource-qon";
  c.Sign.InstanceHeaderName = "x-zel-instance";
  c.Sign.TokenValidityMin = 60;
  c.Sign.TokenDateFile = "token_exp";
  c.Sign.UseTokenHeader = true;
  c.Sign.UseMsgHeader = true;
  c.Sign.UseRequestIdHeader = true;
  c.TLS.InsecureSkipVerify = true;
  c.TLS.CipherSuites = kDefaultSuites;
  c.Client.Timeout = 60;
  c.Client.ResponseTimeout = 300;
  c.Server.IdleTimeout = 600;
  c.LoggerConfig.Level = "info";
  return c;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zrs-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }

  // Builds the record from a file holding text (no file when nullopt).
  ReverseProxyConfig build(const std::optional<std::string>& text, std::map<std::string, std::string> env = {}) {
    std::string path = text ? write("proxy.yaml", *text) : "";
    auto c = CreateReverseProxyConfig(path, envOf(std::move(env)));
    EXPECT_TRUE(c.ok()) << c.error();
    return c.ok() ? c.value() : ReverseProxyConfig{};
  }

  fs::path dir_;
};

TEST_F(ConfigTest, DefaultsWithoutFileAndEmptyFile) {
  EXPECT_EQ(build(std::nullopt), expectedDefaults());
  EXPECT_EQ(build(""), expectedDefaults());
  EXPECT_EQ(build("# nothing here\n"), expectedDefaults());
}

TEST_F(ConfigTest, EveryKeyFromTheFile) {
  ReverseProxyConfig c = build(R"(
endpoint: https://ingest.example/api/v1/push
host: 0.0.0.0
port: 9090
base_path: /base
credential:
  file: /etc/creds
  profile: prod
  access_key_name: ak
  secret_key_name: sk
  sign_algorithm_name: alg
proxy:
  https_proxy: http://p:3128
  http_proxy: http://q:3128
  no_proxy: localhost
tls:
  key: k.pem
  cert: c.pem
  insecure_skip_verify: false
  cipher_suites: [TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256]
auth:
  username: u
  password: pw
client:
  dump: true
  timeout: 5
  response_timeout: 45
server:
  idle_timeout: 120
logger:
  level: debug
  file: true
  access_log: true
sign:
  auth_header_name: a
  date_header_name: d
  msg_header_name: m
  token_header_name: t
  request_id_header_name: r
  resource_qon_header_name: rn
  resource_qon_header: rv
  instance_header_name: in
  instance_header: iv
  token_validity_min: 15
  token_date_file: /var/tok
  use_token_header: false
  use_msg_header: false
  use_request_id_header: false
)");
  ReverseProxyConfig want;
  want.Endpoint = "https://ingest.example/api/v1/push";
  want.Host = "0.0.0.0";
  want.Port = 9090;
  want.BasePath = "/base";
  want.Credential = {"/etc/creds", "prod", "ak", "sk", "alg"};
  want.Sign = {"a", "d", "m", "t", "r", "rv", "rn", "iv", "in", 15, "/var/tok", false, false, false};
  want.Proxy = {"http://p:3128", "http://q:3128", "localhost"};
  want.TLS = {"k.pem", "c.pem", false, {0xCCA8}};
  want.Auth = {"u", "pw"};
  want.Client = {true, 5, 45};
  want.Server = {120};
  want.LoggerConfig = {"debug", true, true};
  EXPECT_EQ(c, want);
}

TEST_F(ConfigTest, EnvironmentOverridesTheFile) {
  const std::string file = "port: 9090\nsign:\n  auth_header_name: from-file\n";
  EXPECT_EQ(build(file, {{"PORT", "8080"}}).Port, 8080);
  EXPECT_EQ(build(file, {{"PORT", ""}}).Port, 9090);
  EXPECT_EQ(build(file, {{"HOST", "::1"}}).Host, "::1");
  EXPECT_EQ(build(file, {{"SIGN_AUTH_HEADER_NAME", "from-env"}}).Sign.AuthHeaderName, "from-env");
  EXPECT_EQ(build(std::nullopt, {{"LOGGER_LEVEL", "debug"}}).LoggerConfig.Level, "debug");
  EXPECT_TRUE(build("logger:\n  access_log: false\n", {{"LOGGER_ACCESS_LOG", "true"}}).LoggerConfig.AccessLog);
}

TEST_F(ConfigTest, GroupVariableEmptiesTheWholeGroup) {
  ReverseProxyConfig c = build("sign:\n  auth_header_name: a\n  token_validity_min: 30\n", {{"SIGN", "x"}});
  EXPECT_EQ(c.Sign, Sign{});
  // The other groups keep their values.
  EXPECT_EQ(c.Credential, expectedDefaults().Credential);

  ReverseProxyConfig own = build(std::nullopt, {{"SIGN", "x"}, {"SIGN_USE_MSG_HEADER", "true"}});
  Sign want;
  want.UseMsgHeader = true;
  EXPECT_EQ(own.Sign, want);
}

TEST_F(ConfigTest, FileQuirks) {
  EXPECT_EQ(build("Sign:\n  Auth_Header_Name: X-Mixed\n").Sign.AuthHeaderName, "X-Mixed");
  EXPECT_EQ(build("sign.auth_header_name: flat\n").Sign.AuthHeaderName, "flat");
  EXPECT_EQ(build("host:\n").Host, "127.0.0.1");
  EXPECT_EQ(build("port: abc\n").Port, 0);
  EXPECT_FALSE(build("logger:\n  file: yes\n").LoggerConfig.File);
  EXPECT_TRUE(build("logger:\n  file: '1'\n").LoggerConfig.File);
  EXPECT_TRUE(build("logger:\n  file: 1\n").LoggerConfig.File);
  EXPECT_EQ(build("client:\n  timeout: '0x3c'\n").Client.Timeout, 60);
  EXPECT_EQ(build(std::nullopt, {{"CLIENT_TIMEOUT", "1e3"}}).Client.Timeout, 0);
  EXPECT_EQ(build("client:\n  timeout: '60.9'\n").Client.Timeout, 60);
  EXPECT_EQ(build("tls: plain\n").TLS, (TLS{"", "", false, kDefaultSuites}));
}

TEST_F(ConfigTest, TokenValidityIsCappedAtAnHour) {
  struct Case {
    std::string value;
    int64_t want;
  };
  for (const Case& c : {Case{"90", 60}, Case{"60", 60}, Case{"30", 30}, Case{"0", 0}, Case{"-5", -5}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(build("sign:\n  token_validity_min: " + c.value + "\n").Sign.TokenValidityMin, c.want);
    EXPECT_EQ(build(std::nullopt, {{"SIGN_TOKEN_VALIDITY_MIN", c.value}}).Sign.TokenValidityMin, c.want);
  }
}

TEST_F(ConfigTest, TimeLimitsTakeZeroForNoneAndReadNegativeValuesAsZero) {
  struct Case {
    std::string value;
    int64_t want;
    std::string finding;  // for both keys, after "<key>: "; empty: none
  } cases[] = {
      {"30", 30, ""},
      {"0", 0, ""},
      {"-5", 0, "-5 is negative; read as 0 (no limit)"},
      {"abc", 0, "\"abc\" is not a number; read as 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    settings::Findings findings;
    auto built = CreateReverseProxyConfig(
        "", envOf({{"SERVER_IDLE_TIMEOUT", c.value}, {"CLIENT_RESPONSE_TIMEOUT", c.value}}), &findings);
    ASSERT_TRUE(built.ok()) << built.error();
    EXPECT_EQ(built->Server.IdleTimeout, c.want);
    EXPECT_EQ(built->Client.ResponseTimeout, c.want);
    std::vector<std::string> want;
    if (!c.finding.empty()) want = {"client.response_timeout: " + c.finding, "server.idle_timeout: " + c.finding};
    EXPECT_EQ(findings.values, want);
  }
  EXPECT_EQ(build("server:\n  idle_timeout: -1\n").Server.IdleTimeout, 0);
  EXPECT_EQ(build("server.idle_timeout: 90\n").Server.IdleTimeout, 90);
}

TEST_F(ConfigTest, CipherSuites) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::map<std::string, std::string> env;
    std::vector<uint16_t> want;
    std::vector<std::string> warned;
  };
  const std::string rsa = "TLS_RSA_WITH_AES_128_CBC_SHA";
  const std::string ecdhe = "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256";
  const Case cases[] = {
      {"absent", std::nullopt, {}, kDefaultSuites, {}},
      {"empty sequence", "tls:\n  cipher_suites: []\n", {}, kDefaultSuites, {}},
      {"duplicates kept in order",
       "tls:\n  cipher_suites: [" + rsa + ", " + ecdhe + ", " + rsa + "]\n",
       {},
       {0x002F, 0xC02B, 0x002F},
       {}},
      {"names match letter case exactly",
       "tls:\n  cipher_suites: [tls_rsa_with_aes_128_cbc_sha, " + rsa + "]\n",
       {},
       {0x002F},
       {"tls_rsa_with_aes_128_cbc_sha"}},
      {"only unsupported names", "tls:\n  cipher_suites: [A, B]\n", {}, {}, {"A", "B"}},
      {"environment split at white space",
       std::nullopt,
       {{"TLS_CIPHER_SUITES", rsa + "  " + ecdhe}},
       {0x002F, 0xC02B},
       {}},
      {"comma is no separator", std::nullopt, {{"TLS_CIPHER_SUITES", rsa + "," + ecdhe}}, {}, {rsa + "," + ecdhe}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    std::vector<uint16_t> got = build(c.file, c.env).TLS.CipherSuites;
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want);
    for (const auto& w : c.warned) {
      // Each warning is one line of the plain logger: date, time, message.
      size_t at = err.find("Warning: Unsupported cipher suite " + w + "\n");
      EXPECT_NE(at, std::string::npos) << err;
    }
    EXPECT_EQ(static_cast<size_t>(std::count(err.begin(), err.end(), '\n')), c.warned.size()) << err;
  }
}

// What the build lets pass without a word, as the configuration check shows
// it: the record itself stays as the conversion rules make it.
TEST_F(ConfigTest, FindingsNameUnknownKeysAndValuesNotTakenAsWritten) {
  struct Case {
    const char* name;
    std::string yaml;
    std::map<std::string, std::string> env;
    std::vector<std::string> unknown;
    std::vector<std::string> values;
  } cases[] = {
      {"every key known, nested and dotted",
       "endpoint: http://e\nport: 0x1f90\nsign.auth_header_name: a\nSign:\n  Use_Msg_Header: 'false'\nlogger:\n"
       "tls:\n  cipher_suites: [TLS_RSA_WITH_AES_128_CBC_SHA]\nclient:\n  timeout: 60.0\n",
       {},
       {},
       {}},
      {"misspelt keys at any depth",
       "endpiont: http://e\ncredential:\n  flie: /x\n  profile: p\nsign:\n  token:\n    deep: 1\n",
       {},
       {"endpiont", "credential.flie", "sign.token"},
       {}},
      {"numbers read as 0 or cut",
       "port: abc\nclient:\n  timeout: '1e3'\nsign:\n  token_validity_min: 60.9\nbase_path: 1e3\n",
       {},
       {},
       {"port: \"abc\" is not a number; read as 0", "client.timeout: \"1e3\" is not a number; read as 0",
        "sign.token_validity_min: the fraction of 60.9 is cut off; read as 60"}},
      {"the fraction of a number given as text",
       "",
       {{"CLIENT_TIMEOUT", "60.9"}},
       {},
       {"client.timeout: the fraction of \"60.9\" is cut off; read as 60"}},
      {"a port out of range, a float cut",
       "port: 99999999999\nclient:\n  timeout: 2.5\n",
       {},
       {},
       {"port: 99999999999 is out of range; read as 0", "client.timeout: the fraction of 2.5 is cut off; read as 2"}},
      {"the environment is checked too", "", {{"PORT", "80a"}}, {}, {"port: \"80a\" is not a number; read as 0"}},
      {"words that are no truth value, lists where text is expected",
       "logger:\n  file: yes\nendpoint: [a, b]\nclient:\n  dump: {a: 1}\n",
       {},
       {},
       {"endpoint: a list where text is expected; read as empty",
        "client.dump: a mapping where true or false is expected; read as false",
        "logger.file: \"yes\" is not a truth value (true, false, 1, 0, t, f); read as false"}},
      {"groups hidden by a plain value or a variable",
       "sign: on\n",
       {{"CLIENT", "x"}},
       {},
       {"sign: a single value where a group of keys is expected; every key under it reads as empty, 0 or false",
        "the environment variable CLIENT is set: every client.* key without a variable of its own reads as empty, "
        "0 or false"}},
      {"unsupported cipher suites",
       "tls:\n  cipher_suites: [tls_rsa_with_aes_128_cbc_sha]\n",
       {},
       {},
       {"tls.cipher_suites: \"tls_rsa_with_aes_128_cbc_sha\" is no supported cipher suite; left out"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings::Findings findings;
    auto built = CreateReverseProxyConfig(write("proxy.yaml", c.yaml), envOf(c.env), &findings);
    ASSERT_TRUE(built.ok()) << built.error();
    EXPECT_EQ(findings.unknownKeys, c.unknown);
    std::vector<std::string> values = findings.values;
    std::vector<std::string> want = c.values;
    std::sort(values.begin(), values.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(values, want);
  }
  // The record is what it always was: the abc port still reads as 0.
  EXPECT_EQ(build("port: abc\n").Port, 0);
}

TEST(CipherSuiteTableTest, TableAndDefaults) {
  const auto& table = cipherSuiteTable();
  ASSERT_EQ(table.size(), 21u);
  // The defaults are the table's first eight rows, in order.
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(table[i].second, defaultCipherSuites()[i]) << table[i].first;
  EXPECT_EQ(defaultCipherSuites(), kDefaultSuites);
  EXPECT_EQ(table[19], (std::pair<std::string, uint16_t>{"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA8}));
  EXPECT_EQ(getCipherSuites({}), kDefaultSuites);
}

TEST(ConfigPathTest, ExtensionAndDirectoryRules) {
  struct Case {
    std::string in;
    std::string want;
  };
  for (const Case& c : {Case{"a.tar.yaml", "a.tar"}, Case{"proxy.", "proxy"}, Case{"proxy", "proxy"},
                        Case{"conf.d/proxy", "conf.d/proxy"}, Case{"conf/p.yml", "conf/p"}, Case{".yaml", ""}}) {
    EXPECT_EQ(fileNameWithoutExtTrimSuffix(c.in), c.want) << c.in;
  }
  for (const Case& c :
       {Case{"conf/proxy.yml", "conf/proxy.yaml"}, Case{"proxy", "./proxy.yaml"}, Case{"proxy.json", "./proxy.yaml"},
        Case{"/etc/x/a.tar.yaml", "/etc/x/a.tar.yaml"}, Case{"./conf//sub/./p.yaml", "conf/sub/p.yaml"},
        Case{"a/../b/p", "b/p.yaml"}, Case{"../p.yaml", "../p.yaml"}, Case{"/p", "/p.yaml"},
        Case{"conf/proxy/", "conf/proxy.yaml"}}) {
    EXPECT_EQ(configFilePath(c.in), c.want) << c.in;
  }
}

TEST_F(ConfigTest, ReadsTheComposedYamlPath) {
  write("conf/proxy.yml", "port: 1111\n");
  write("conf/proxy.yaml", "port: 2222\n");
  write("etc/a.tar.yaml", "port: 3333\n");
  auto viaYml = CreateReverseProxyConfig((dir_ / "conf/proxy.yml").string(), envOf({}));
  ASSERT_TRUE(viaYml.ok()) << viaYml.error();
  EXPECT_EQ(viaYml->Port, 2222);
  auto noExt = CreateReverseProxyConfig((dir_ / "conf/proxy").string(), envOf({}));
  ASSERT_TRUE(noExt.ok()) << noExt.error();
  EXPECT_EQ(noExt->Port, 2222);
  auto tar = CreateReverseProxyConfig((dir_ / "etc/a.tar.yaml").string(), envOf({}));
  ASSERT_TRUE(tar.ok()) << tar.error();
  EXPECT_EQ(tar->Port, 3333);
}

TEST_F(ConfigTest, MissingFileIsAnErrorOfItsOwn) {
  write("conf/proxy.yml", "port: 1111\n");
  const std::string given = (dir_ / "conf/proxy.yml").string();
  const std::string composed = (dir_ / "conf/proxy.yaml").string();
  const std::string text = "config file " + composed + " does not exists";
  EXPECT_EQ(missingConfigFile(given), text);
  auto c = CreateReverseProxyConfig(given, envOf({}));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), text);
  // No path, or a file that is there: nothing missing.
  EXPECT_EQ(missingConfigFile(""), std::nullopt);
  write("conf/proxy.yaml", "port: 1111\n");
  EXPECT_EQ(missingConfigFile(given), std::nullopt);
}

TEST_F(ConfigTest, UnreadableOrInvalidFilesAreErrors) {
  write("bad.yaml", "port: [1, 2\n");
  auto bad = CreateReverseProxyConfig((dir_ / "bad.yaml").string(), envOf({}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("While parsing config: ", 0), 0u) << bad.error();

  fs::create_directories(dir_ / "dir.yaml");
  auto dir = CreateReverseProxyConfig((dir_ / "dir.yaml").string(), envOf({}));
  ASSERT_FALSE(dir.ok());
  EXPECT_NE(dir.error().find("dir.yaml"), std::string::npos) << dir.error();
}

TEST(ConfigEnvironmentTest, ReadsTheProcessEnvironment) {
  const char* old = std::getenv("HOST");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("HOST", "10.1.2.3", 1);
  auto c = CreateReverseProxyConfig("");
  if (saved) {
    ::setenv("HOST", saved->c_str(), 1);
  } else {
    ::unsetenv("HOST");
  }
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->Host, "10.1.2.3");
}

TEST(ConfigReportTest, DefaultRecord) {
  EXPECT_EQ(
      configReport(expectedDefaults()),
      R"({"Endpoint":"","Host":"127.0.0.1","Port":61095,"BasePath":"",)"
      R"("Credential":{"File":"","Profile":"default","AccessKeyName":"zel_access_key_id",)"
      R"("SecretKeyName":"zel_private_key","SignAlgorithmName":"zel_sign_algorithm"},)"
      R"("Sign":{"AuthHeaderName":"x-vorna-auth","DateHeaderName":"x-vorna-date","MsgToVerifyName":"x-vorna-msg",)"
      R"("TokenHeaderName":"x-vorna-token","RequestIdHeaderName":"x-zel-request-id","ResourceQonHeader":"",)"
      R"("ResourceQonHeaderName":"x-zel-resource-qon","InstanceHeader":"","InstanceHeaderName":"x-zel-instance",)"
      R"("TokenValidityMin":60,"TokenDateFile":"token_exp","UseTokenHeader":true,"UseMsgHeader":true,)"
      R"("UseRequestIdHeader":true},)"
      R"("Proxy":{"HttpsProxy":"","HttpProxy":"","NoProxy":""},)"
      R"("TLS":{"Key":"","Cert":"","InsecureSkipVerify":true,)"
      R"("CipherSuites":[49200,49196,49199,49195,49161,49162,49171,49172]},)"
      R"("Auth":{"Username":"","Password":""},"Client":{"Dump":false,"Timeout":60,"ResponseTimeout":300},)"
      R"("Server":{"IdleTimeout":600},)"
      R"("LoggerConfig":{"Level":"info","File":false,"AccessLog":false}})");
}

TEST(ConfigReportTest, PasswordsAreMasked) {
  ReverseProxyConfig c = expectedDefaults();
  c.Endpoint = "https://svc:ep-secret@ingest.example/push?x=1";
  c.Proxy.HttpsProxy = "http://user:p@ss:w0rd@proxy.example:3128";
  c.Proxy.HttpProxy = "user:plain-secret@proxy.example:3128";
  c.Proxy.NoProxy = "localhost,<internal>";
  c.Auth = {"admin", "basic-secret"};
  c.TLS.CipherSuites = {};
  const std::string report = configReport(c);
  for (const char* secret : {"ep-secret", "p@ss", "w0rd", "plain-secret", "basic-secret"}) {
    EXPECT_EQ(report.find(secret), std::string::npos) << secret << " in " << report;
  }
  EXPECT_NE(report.find(R"("Endpoint":"https://svc:********@ingest.example/push?x=1")"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("HttpsProxy":"http://user:********@proxy.example:3128")"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("HttpProxy":"user:********@proxy.example:3128")"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("NoProxy":"localhost,\u003cinternal\u003e")"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("Auth":{"Username":"admin","Password":"********"})"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("CipherSuites":[])"), std::string::npos) << report;

  // Nothing to hide: values stay as configured.
  ReverseProxyConfig plain = expectedDefaults();
  plain.Endpoint = "https://user@ingest.example/a@b";
  plain.Proxy.HttpProxy = "http://user:@proxy:3128";
  const std::string r2 = configReport(plain);
  EXPECT_NE(r2.find(R"("Endpoint":"https://user@ingest.example/a@b")"), std::string::npos) << r2;
  EXPECT_NE(r2.find(R"("HttpProxy":"http://user:@proxy:3128")"), std::string::npos) << r2;
  EXPECT_NE(r2.find(R"("Password":"")"), std::string::npos) << r2;
}

}  // namespace
}  // namespace proxy
