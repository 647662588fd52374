// Test entry: every test runs with OpenSSL in FIPS mode, as the product does.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include "proxy/crypto.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A peer that hangs up must not kill the whole test run; children started by
  // support/process.h get default signal handling back.
  std::signal(SIGPIPE, SIG_IGN);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();  // discovery at build time
  auto fips = proxy::crypto::enableFips();
  if (!fips.ok()) {
    std::fprintf(stderr, "%s\n", fips.error().c_str());
    return 2;
  }
  return RUN_ALL_TESTS();
}
