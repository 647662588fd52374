// Test entry: every test runs with OpenSSL in FIPS mode, as the product does.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <csignal>
#include <cstdio>

#include "signing/crypto.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A peer that hangs up must not kill the whole test run; children started by
  // support/process.h get default signal handling back.
  std::signal(SIGPIPE, SIG_IGN);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();  // discovery at build time
  // Detached server threads of in-process fixtures may still hold OpenSSL
  // state when the test process exits; skipping OpenSSL's exit-time clean-up
  // keeps that state reachable instead of half freed under those threads.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr);
  auto fips = proxy::crypto::enableFips();
  if (!fips.ok()) {
    std::fprintf(stderr, "%s\n", fips.error().c_str());
    return 2;
  }
  return RUN_ALL_TESTS();
}
