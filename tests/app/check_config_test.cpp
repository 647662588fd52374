// --check-config on the real program: good and broken configurations, the
// report's lines and exit status, and that it neither listens, nor contacts
// the endpoint, nor writes the token file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/keys.h"
#include "support/program.h"
#include "support/receiver.h"

namespace {

using zrstest::Program;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the check with the test program's environment; yaml, when given, is
// written to c.yaml and passed with --config.
Outcome check(Program& p, const char* yaml = nullptr) {
  p.options().args = {"--check-config"};
  if (yaml != nullptr) {
    zrstest::writeFile(p.dir().file("c.yaml"), yaml);
    p.options().args.insert(p.options().args.end(), {"-c", p.dir().file("c.yaml")});
  }
  auto r = p.run();
  EXPECT_FALSE(r.timedOut);
  EXPECT_TRUE(r.status.exited) << r.status.describe();
  return {r.status.code, r.out, r.err};
}

TEST(CheckConfig, GoodEd25519ConfigurationPassesEveryCheck) {
  Program p("https://user:s3cret@127.0.0.1:9/api/v1/write");
  Outcome o = check(p, "host: 127.0.0.1\nsign:\n  token_validity_min: 30\n");
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.out, "configuration " + p.dir().file("c.yaml") +
                       ": ok\n"
                       "keys: ok (all known)\n"
                       "values: ok (all read as written)\n"
                       "log level: ok\n"
                       "credential: ok (ed25519, from ZEL_ACCESS_KEY_ID and ZEL_PRIVATE_KEY)\n"
                       "private key: ok\n"
                       "test signature: ok (signed and verified)\n"
                       "endpoint: ok (https://user:********@127.0.0.1:9/api/v1/write)\n"
                       "token file: ok (" +
                       p.dir().file("token_exp") + " does not exist yet and will be created)\n");
  // Nothing secret anywhere, and the loaders' info lines stay quiet.
  for (const std::string& secret : {p.key().seedBase64, std::string("s3cret"), std::string("AK-TEST")}) {
    EXPECT_EQ(o.out.find(secret), std::string::npos);
    EXPECT_EQ(o.err.find(secret), std::string::npos);
  }
  EXPECT_EQ(o.err, "");
}

TEST(CheckConfig, GoodEcdsaKeyFromACredentialsProfile) {
  zrstest::EcdsaKey key = zrstest::makeEcdsaKey();
  Program p("http://127.0.0.1:9/w", {{"ZEL_ACCESS_KEY_ID", ""}, {"ZEL_PRIVATE_KEY", ""}});
  const std::string credentials = p.dir().file("credentials");
  zrstest::writeFile(credentials, "[prod]\nzel_access_key_id = AK-PROD\nzel_private_key = " +
                                      zrstest::pemOneLine(key.pkcs8Pem) + "\nzel_sign_algorithm = ecdsa\n");
  const std::string yaml = "credential:\n  file: " + credentials + "\n  profile: prod\n";
  Outcome o = check(p, yaml.c_str());
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("credential: ok (ecdsa, from profile prod of " + credentials + ")\n"), std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("test signature: ok (signed and verified)\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("FAIL"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("AK-PROD"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("BEGIN"), std::string::npos) << o.out;
}

TEST(CheckConfig, BrokenConfigurationsFailWithTheirReason) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* yaml;
    std::vector<std::string> lines;  // each alone on a line of the report ("{dir}" is the scratch directory)
    std::string secret = "";         // must appear nowhere in the report
  } cases[] = {
      {"misspelt keys",
       {},
       "endpiont: http://x\nsign:\n  token_valdity_min: 5\n",
       {"key endpiont: FAIL: unknown key", "key sign.token_valdity_min: FAIL: unknown key",
        "values: ok (all read as written)"}},
      {"non-numeric port",
       {{"PORT", ""}},
       "port: abc\n",
       {"value port: FAIL: \"abc\" is not a number; read as 0", "keys: ok (all known)"}},
      {"no key anywhere",
       {{"ZEL_PRIVATE_KEY", ""}},
       nullptr,
       {"credential: FAIL: no private key: the ZEL_ACCESS_KEY_ID and ZEL_PRIVATE_KEY environment variables are not "
        "both set, and no credentials file is configured (credential.file, or the CREDENTIAL_FILE environment "
        "variable)",
        "endpoint: ok (http://127.0.0.1:9/w)"}},
      {"key text that is no seed",
       {{"ZEL_PRIVATE_KEY", "c2hvcnQtc2VlZA=="}},
       nullptr,
       {"credential: ok (ed25519, from ZEL_ACCESS_KEY_ID and ZEL_PRIVATE_KEY)",
        "private key: FAIL: ed25519: bad private key seed length: 10 bytes, want 32"},
       "c2hvcnQtc2VlZA=="},
      {"ECDSA chosen for an Ed25519 seed",
       {{"ZEL_SIGN_ALGORITHM", "ecdsa"}},
       nullptr,
       {"private key: FAIL: no PEM block found in the private key"}},
      {"broken credentials file line",
       {{"ZEL_PRIVATE_KEY", ""}, {"CREDENTIAL_FILE", "{dir}/credentials"}},
       nullptr,
       {"credential: FAIL: key-value delimiter not found in the credentials file (the line is not shown)"},
       "MIGHAgEAsecretline"},
      {"endpoint not http",
       {{"ENDPOINT", "ftp://127.0.0.1/w"}},
       nullptr,
       {"endpoint: FAIL: endpoint \"ftp://127.0.0.1/w\" is not an http:// or https:// URL"}},
      {"endpoint unset",
       {{"ENDPOINT", ""}},
       nullptr,
       {"endpoint: FAIL: endpoint is not set: give the URL (http:// or https://) to forward to as endpoint in the "
        "configuration file or in the ENDPOINT environment variable"}},
      {"endpoint without host",
       {{"ENDPOINT", "https:///w"}},
       nullptr,
       {"endpoint: FAIL: endpoint \"https:///w\" has no host"}},
      {"token file in a missing directory",
       {{"SIGN_TOKEN_DATE_FILE", "{dir}/gone/token_exp"}},
       nullptr,
       {"token file: FAIL: cannot create {dir}/gone/token_exp: stat {dir}/gone: No such file or directory"}},
      {"token file holding no timestamp",
       {{"SIGN_TOKEN_DATE_FILE", "{dir}/stale"}},
       nullptr,
       {"token file: FAIL: parsing token validity timestamp \"soon\": invalid syntax"}},
      {"unknown log level", {{"LOGGER_LEVEL", "loud"}}, nullptr, {"log level: FAIL: loud is no log level"}},
      {"negative time limits",
       {},
       "client:\n  response_timeout: -30\nserver:\n  idle_timeout: -1\n",
       {"value client.response_timeout: FAIL: -30 is negative; read as 0 (no limit)",
        "value server.idle_timeout: FAIL: -1 is negative; read as 0 (no limit)", "keys: ok (all known)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p("http://127.0.0.1:9/w");
    auto expand = [&](std::string s) {
      for (size_t at = s.find("{dir}"); at != std::string::npos; at = s.find("{dir}")) s.replace(at, 5, p.dir().path());
      return s;
    };
    for (const auto& [name, value] : c.env) p.setEnv(name, expand(value));
    zrstest::writeFile(p.dir().file("credentials"), "zel_access_key_id = a\nMIGHAgEAsecretline\n");
    zrstest::writeFile(p.dir().file("stale"), "soon");
    Outcome o = check(p, c.yaml);
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    for (const std::string& line : c.lines)
      EXPECT_NE(("\n" + o.out).find("\n" + expand(line) + "\n"), std::string::npos) << line << "\n" << o.out;
    if (!c.secret.empty()) {
      EXPECT_EQ(o.out.find(c.secret), std::string::npos) << o.out;
      EXPECT_EQ(o.err.find(c.secret), std::string::npos) << o.err;
    }
  }
}

TEST(CheckConfig, MissingConfigurationFileEndsTheCheck) {
  Program p("http://127.0.0.1:9/w");
  p.options().args = {"--check-config", "--config", p.dir().file("absent.yml")};
  auto r = p.run();
  ASSERT_TRUE(r.status.exited);
  EXPECT_EQ(r.status.code, 1);
  const std::string file = p.dir().file("absent.yaml");
  EXPECT_EQ(r.out, "configuration " + file + ": FAIL: config file " + file + " does not exists\n");
}

// The check binds nothing, sends nothing and writes no file: it passes while
// another socket holds its listen port, the endpoint sees no connection, and
// the token validity file is not created.
TEST(CheckConfig, NeverListensContactsTheEndpointOrWrites) {
  zrstest::Receiver rx;
  Program p(rx.url("/w"));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(p.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  Outcome o = check(p);
  ::close(fd);
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(rx.connectionCount(), 0);
  EXPECT_FALSE(zrstest::fileExists(p.dir().file("token_exp")));
}

}  // namespace
