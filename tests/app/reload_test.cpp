// SIGHUP on the real program: the credentials file is read again and the new
// key signs every request from then on; a file that cannot be used leaves the
// old key signing; a credential from the environment has nothing to reload.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/files.h"
#include "support/http_client.h"
#include "support/keys.h"
#include "support/program.h"
#include "support/receiver.h"
#include "support/signature_check.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;
using zrstest::Program;

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Sends one request through the program and checks the signature the
// receiver got with publicKey: auth header and token header alike.
void expectSignedBy(Program& p, zrstest::Receiver& rx, EVP_PKEY* publicKey, const std::string& accessKeyId) {
  const size_t before = rx.requestCount();
  auto r = zrstest::httpRequest(p.port(), {.method = "POST", .target = "/w", .body = "x"});
  ASSERT_EQ(r.status, 200) << r.body << p.stderrText();
  ASSERT_TRUE(rx.waitForRequests(before + 1, 5s));
  auto seen = rx.requests().back();
  auto check = zrstest::checkSignature(seen.headers, "POST", zrstest::defaultResourcePath("", seen.target), publicKey);
  EXPECT_TRUE(check.ok()) << check.describe();
  EXPECT_TRUE(check.tokenPresent);
  EXPECT_EQ(check.accessKeyId, accessKeyId);
  EXPECT_EQ(check.tokenAccessKeyId, accessKeyId);
}

// Sends SIGHUP and waits for the count-th log line holding text.
void hangUp(Program& p, const std::string& text, size_t count) {
  ASSERT_EQ(::kill(p.pid(), SIGHUP), 0);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (occurrences(p.stderrText(), text) < count && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(occurrences(p.stderrText(), text), count) << p.stderrText();
  EXPECT_TRUE(p.running());
}

std::string profile(const std::string& id, const std::string& key, const std::string& algorithm) {
  return "[default]\nzel_access_key_id = " + id + "\nzel_private_key = " + key + "\nzel_sign_algorithm = " + algorithm +
         "\n";
}

TEST(ServerReload, SighupSwapsInTheKeyOfTheCredentialsFile) {
  zrstest::Receiver rx;
  Program p(rx.url("/w"));
  p.options().env.erase("ZEL_ACCESS_KEY_ID");
  p.options().env.erase("ZEL_PRIVATE_KEY");
  p.options().env.erase("ZEL_SIGN_ALGORITHM");
  const std::string file = p.dir().file("credentials");
  p.options().env["CREDENTIAL_FILE"] = file;
  const auto first = zrstest::makeEd25519Key();
  zrstest::writeFile(file, profile("AK-1", first.seedBase64, "ed25519"), 0600);
  p.start();
  expectSignedBy(p, rx, first.publicKey.get(), "AK-1");

  // Another key, id and algorithm: the very next request uses all three.
  const auto second = zrstest::makeEcdsaKey();
  zrstest::writeFile(file, profile("AK-2", zrstest::pemOneLine(second.pkcs8Pem), "ecdsa"), 0600);
  const std::string reloaded = R"("level":"info","message":"Credential reloaded from )" + file;
  hangUp(p, reloaded, 1);
  expectSignedBy(p, rx, second.publicKey.get(), "AK-2");

  // Files that cannot be used: each leaves the second key signing, with an
  // error line saying why and never showing key text.
  const auto unused = zrstest::makeEd25519Key();
  const auto pem = zrstest::makeEcdsaKey();
  const std::string pemLine = pem.pkcs8Pem.substr(pem.pkcs8Pem.find('\n') + 1, 40);
  struct Case {
    const char* name;
    std::string text;  // empty: no file at all
    std::string why;
  };
  const Case cases[] = {
      {"file gone", "", "open " + file + ": No such file or directory"},
      // A PEM written over several lines: the reader names the line, never
      // quotes it.
      {"not INI", "[default]\nzel_access_key_id = AK-3\nzel_sign_algorithm = ecdsa\nzel_private_key = " + pem.pkcs8Pem,
       "the credentials file is not valid INI: key-value delimiter not found: line 5"},
      {"no such profile", "[other]\n" + profile("AK-3", unused.seedBase64, "ed25519").substr(10),
       "cannot find profile default in the credentials file"},
      {"key does not load", profile("AK-3", "c2hvcnQ=", "ed25519"), "the key cannot sign: ed25519: bad private key"},
      {"ECDSA text that is no key", profile("AK-3", "not a pem", "ecdsa"), "the key cannot sign: no PEM block"},
  };
  size_t errors = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    if (!c.text.empty()) zrstest::writeFile(file, c.text, 0600);
    hangUp(p, R"("level":"error","message":"Credential reload from )" + file + " failed", ++errors);
    EXPECT_NE(p.stderrText().find(c.why), std::string::npos) << p.stderrText();
    expectSignedBy(p, rx, second.publicKey.get(), "AK-2");
  }
  EXPECT_EQ(p.stderrText().find(unused.seedBase64), std::string::npos);
  EXPECT_EQ(p.stderrText().find(pemLine), std::string::npos);
  EXPECT_EQ(occurrences(p.stderrText(), reloaded), 1u);

  // A good file again is taken.
  zrstest::writeFile(file, profile("AK-4", unused.seedBase64, "ed25519"), 0600);
  hangUp(p, reloaded, 2);
  expectSignedBy(p, rx, unused.publicKey.get(), "AK-4");
}

TEST(ServerReload, SighupWithTheCredentialInTheEnvironmentReloadsNothing) {
  zrstest::Receiver rx;
  Program p(rx.url("/w"));
  p.start();
  expectSignedBy(p, rx, p.key().publicKey.get(), "AK-TEST");
  // The signal is waited for anew after each one.
  for (size_t n = 1; n <= 2; ++n) hangUp(p, R"("level":"info","message":"Credential reload asked for)", n);
  EXPECT_NE(p.stderrText().find("nothing to reload"), std::string::npos);
  expectSignedBy(p, rx, p.key().publicKey.get(), "AK-TEST");
}

}  // namespace
