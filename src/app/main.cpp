// Entry point: FIPS mode first, then the command line, then Serve. The only
// place that ends the process.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/check_config.h"
#include "app/cli.h"
#include "app/process_exit.h"
#include "app/server.h"
#include "signing/crypto.h"

#ifndef ZRS_VERSION
#define ZRS_VERSION ""
#endif

int main(int argc, char** argv) {
  auto fips = proxy::crypto::enableFips();
  if (!fips.ok()) {
    // Say what to do, too: the package's unit points OPENSSL_CONF at its own
    // configuration, so this mostly shows on hand-started runs.
    std::fprintf(stderr,
                 "%s\nSet OPENSSL_CONF to an OpenSSL configuration that activates a FIPS provider "
                 "(the package's is /etc/zel-request-signer/openssl.cnf, with "
                 "OPENSSL_MODULES=/usr/lib/zel-request-signer/ossl-modules); see \"FIPS provider\" in the README.\n",
                 fips.error().c_str());
    return 2;
  }
  std::vector<std::string> args(argv, argv + argc);
  return proxy::runCli(
      args, std::cout, ZRS_VERSION,
      [](const std::string& configPath, bool ping) {
        const int status = proxy::reportExit(proxy::Serve(configPath, ping));
        // The ping check's thread may still be ending: no static destructors run.
        std::_Exit(status);
      },
      [](const std::string& configPath) { return proxy::checkConfig(configPath, std::cout); });
}
