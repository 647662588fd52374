#include "signing/credentials.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "config/models.h"
#include "log/logger.h"
#include "support/files.h"

namespace {

using proxy::GetZelCredential;

constexpr const char* kEnvNames[] = {"ZEL_ACCESS_KEY_ID", "ZEL_PRIVATE_KEY", "ZEL_SIGN_ALGORITHM"};
constexpr char kPemOneLine[] = "-----BEGIN PRIVATE KEY-----\\nMIGHAgEA\\nAAAA\\n-----END PRIVATE KEY-----\\n";
constexpr char kPemLines[] = "-----BEGIN PRIVATE KEY-----\nMIGHAgEA\nAAAA\n-----END PRIVATE KEY-----\n";

// Clears the three variables for each test and puts the old values back;
// gives a scratch credentials file and captures the logger's lines.
class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kEnvNames) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(name);
    }
    proxy::ReverseProxyConfig config;
    config.LoggerConfig.Level = "info";
    proxy::InitLogger(config.LoggerConfig);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  void writeFile(const std::string& text) { zrstest::writeFile(path_, text); }

  // Resolves with the built-in key names; log holds what the logger wrote.
  proxy::Result<proxy::ZelCredential> resolve(const std::string& profile = "default") {
    ::testing::internal::CaptureStderr();
    auto r = GetZelCredential(path_, profile, "zel_access_key_id", "zel_private_key", "zel_sign_algorithm");
    log = ::testing::internal::GetCapturedStderr();
    return r;
  }

  bool logged(const std::string& message) const {
    return log.find("\"message\":\"" + message + "\"") != std::string::npos;
  }

  std::map<std::string, std::optional<std::string>> saved_;
  zrstest::TempDir dir_;
  std::string path_ = dir_.file("credentials");
  std::string log;
};

TEST_F(Credentials, BothVariablesSetWinWithTheAlgorithmWordOfTheEnvironment) {
  // Neither the file nor the profile argument is looked at.
  writeFile("zel_access_key_id = file-id\nzel_private_key = file-key\n");
  struct Case {
    std::optional<std::string> word;  // ZEL_SIGN_ALGORITHM; nullopt: unset
    std::string algorithm, key;
  } cases[] = {
      {std::nullopt, "ed25519", kPemOneLine},
      {"ECDSA", "ecdsa", kPemLines},  // backslash-n pairs become line feeds
      {"ecdsa", "ecdsa", kPemLines},
      {"ecdsa ", "ed25519", kPemOneLine},  // no trimming; Ed25519 keys are left alone
      {"rsa", "ed25519", kPemOneLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word.value_or("(unset)"));
    ::setenv("ZEL_ACCESS_KEY_ID", "env-id", 1);
    ::setenv("ZEL_PRIVATE_KEY", kPemOneLine, 1);
    if (c.word)
      ::setenv("ZEL_SIGN_ALGORITHM", c.word->c_str(), 1);
    else
      ::unsetenv("ZEL_SIGN_ALGORITHM");
    auto r = resolve("no-such-profile");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->AccessKeyId, "env-id");
    EXPECT_EQ(r->PrivateKey, c.key);
    EXPECT_EQ(proxy::algorithmName(r->Algorithm), c.algorithm);
    EXPECT_EQ(proxy::Signer::fromCredential(*r).authMethod(), c.algorithm + "v1");
    EXPECT_TRUE(
        logged("ZEL_ACCESS_KEY_ID and ZEL_PRIVATE_KEY environment variables are set. Using those for zel "
               "credentials. (ZEL_SIGN_ALGORITHM is: " +
               c.word.value_or("") + ")"))
        << log;
    EXPECT_TRUE(logged("Picked signing algorithm: " + c.algorithm)) << log;
    EXPECT_EQ(log.find("MIGHAgEA"), std::string::npos) << "private key logged";
  }
}

TEST_F(Credentials, OneVariableAloneFallsBackToTheFileSilently) {
  ::setenv("ZEL_ACCESS_KEY_ID", "env-id", 1);
  writeFile("zel_access_key_id = file-id\nzel_private_key = file-key\n");
  auto c = resolve();
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->AccessKeyId, "file-id");
  EXPECT_EQ(log.find("environment variables"), std::string::npos) << log;
}

// Without the key in the environment or the file, the error says where the
// key was looked for; other file errors keep the system's text.
TEST_F(Credentials, MissingKeyNamesWhereItWasLookedFor) {
  ::setenv("ZEL_ACCESS_KEY_ID", "env-id", 1);
  const std::string notInEnvironment =
      "no private key: the ZEL_ACCESS_KEY_ID and ZEL_PRIVATE_KEY environment variables are not both set";
  auto none = GetZelCredential("", "default", "zel_access_key_id", "zel_private_key", "zel_sign_algorithm");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), notInEnvironment +
                              ", and no credentials file is configured (credential.file, or the CREDENTIAL_FILE "
                              "environment variable)");

  const std::string missing = dir_.file("nowhere/credentials");
  auto absent = GetZelCredential(missing, "default", "zel_access_key_id", "zel_private_key", "zel_sign_algorithm");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(),
            notInEnvironment + ", and the credentials file " + missing + " (credential.file) does not exist");

  // A file that is there but cannot be read is no missing key.
  auto directory = GetZelCredential(dir_.path(), "default", "zel_access_key_id", "zel_private_key", "x");
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().find("no private key"), std::string::npos) << directory.error();
}

TEST_F(Credentials, ProfilesFromTheFile) {
  struct Case {
    const char* name;
    std::string file;
    std::string profile;
    std::string error;  // empty: resolves to id "ID", algorithm and key below
    std::string algorithm = "ed25519";
    std::string key = "KEY";
  } cases[] = {
      {"keys before any header, default profile", "zel_access_key_id=ID\nzel_private_key=KEY\n", "default", ""},
      {"[DEFAULT] is not the default profile", "[DEFAULT]\nzel_access_key_id=ID\nzel_private_key=KEY\n", "default",
       "cannot find profile default in the credentials file"},
      {"[DEFAULT] found by its own name", "[DEFAULT]\nzel_access_key_id=ID\nzel_private_key=KEY\n", "DEFAULT", ""},
      {"[Default] joins default", "[Default]\nzel_access_key_id=ID\nzel_private_key=KEY\n", "default", ""},
      {"[Prod] found as prod", "[Prod]\nzel_access_key_id=ID\nzel_private_key=KEY\n", "prod", ""},
      {"[Prod] not found as Prod", "[Prod]\nzel_access_key_id=ID\nzel_private_key=KEY\n", "Prod",
       "cannot find profile Prod in the credentials file"},
      {"blank profile name", "zel_access_key_id=ID\nzel_private_key=KEY\n", "  ",
       "cannot find profile    in the credentials file"},
      {"upper-case key names fold", "ZEL_ACCESS_KEY_ID = ID\nZEL_PRIVATE_KEY = KEY\n", "default", ""},
      {"quotes and comments", "zel_access_key_id = \"ID\"\nzel_private_key = KEY # the key\n", "default", ""},
      {"semicolon cuts the value", "zel_access_key_id = ID;more\nzel_private_key = KEY\n", "default", ""},
      {"missing id", "zel_private_key=KEY\n", "default",
       "cannot find zel_access_key_id in profile default in the credentials file"},
      {"blank private key", "zel_access_key_id=ID\nzel_private_key =   \n", "default",
       "cannot find zel_private_key in profile default in the credentials file"},
      {"quoted blank private key", "zel_access_key_id=ID\nzel_private_key = \" \"\n", "default",
       "cannot find zel_private_key in profile default in the credentials file"},
      {"ecdsa word any case", "zel_access_key_id=ID\nzel_private_key=KEY\nzel_sign_algorithm = EcDsA\n", "default", "",
       "ecdsa"},
      {"ecdsa key on one line",
       std::string("zel_access_key_id=ID\nzel_sign_algorithm=ecdsa\nzel_private_key=") + kPemOneLine + "\n", "default",
       "", "ecdsa", kPemLines},
      {"ecdsa key over lines in backquotes",
       std::string("zel_access_key_id=ID\nzel_sign_algorithm=ecdsa\nzel_private_key=`") + kPemLines + "`\n", "default",
       "", "ecdsa", kPemLines},
      {"ed25519 key keeps backslash-n", std::string("zel_access_key_id=ID\nzel_private_key=a\\nb\n"), "default", "",
       "ed25519", "a\\nb"},
      {"broken file gives the reader's error", "zel_access_key_id=ID\n[oops\n", "default", "unclosed section: line 2"},
  };
  for (const auto& c : cases) {
    writeFile(c.file);
    auto r = resolve(c.profile);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->AccessKeyId, "ID") << c.name;
    EXPECT_EQ(r->PrivateKey, c.key) << c.name;
    EXPECT_EQ(proxy::algorithmName(r->Algorithm), c.algorithm) << c.name;
    EXPECT_EQ(proxy::Signer::fromCredential(*r).authMethod(), c.algorithm + "v1") << c.name;
    EXPECT_EQ(log.find(c.key), std::string::npos) << c.name << ": private key logged";
  }
}

TEST_F(Credentials, MissingOrBlankAlgorithmFallsBackToEd25519WithANote) {
  for (std::string line : {"", "zel_sign_algorithm =  \n"}) {
    writeFile("zel_access_key_id=ID\nzel_private_key=KEY\n" + line);
    auto c = resolve();
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->Algorithm, proxy::SignAlgorithm::Ed25519);
    auto note = log.find("Signing algorithm is not set in the profile. The default will be used.");
    auto picked = log.find("\"message\":\"Picked signing algorithm: ed25519\"");
    ASSERT_NE(note, std::string::npos) << log;
    ASSERT_NE(picked, std::string::npos) << log;
    EXPECT_LT(note, picked);
  }
  writeFile("zel_access_key_id=ID\nzel_private_key=KEY\nzel_sign_algorithm=ed25519\n");
  ASSERT_TRUE(resolve().ok());
  EXPECT_EQ(log.find("not set in the profile"), std::string::npos) << log;
}

TEST(CredentialHelpers, FormatPrivateKeyAndAlgorithmWord) {
  ::testing::internal::CaptureStderr();  // the algorithm choice is logged
  using proxy::SignAlgorithm;
  EXPECT_EQ(proxy::formatPrivateKey("a\\nb\\\\nc\\", SignAlgorithm::Ecdsa), "a\nb\\\nc\\");
  EXPECT_EQ(proxy::formatPrivateKey("a\\nb", SignAlgorithm::Ed25519), "a\\nb");
  EXPECT_EQ(proxy::formatPrivateKey("", SignAlgorithm::Ecdsa), "");
  EXPECT_EQ(proxy::getSignAlgorithm("Ecdsa"), SignAlgorithm::Ecdsa);
  EXPECT_EQ(proxy::getSignAlgorithm(""), SignAlgorithm::Ed25519);
  EXPECT_EQ(proxy::getSignAlgorithm(" ecdsa"), SignAlgorithm::Ed25519);
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
