// Entry point: FIPS mode first, then the command line, then Serve.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "proxy/cli.h"
#include "proxy/crypto.h"
#include "proxy/server.h"

#ifndef ZRS_VERSION
#define ZRS_VERSION ""
#endif

int main(int argc, char** argv) {
  // Runs before the arguments are looked at, so a failure here exits with status 2 whatever the
  // command line says.
  auto fips = proxy::crypto::enableFips();
  if (!fips.ok()) {
    std::fprintf(stderr, "%s\n", fips.error().c_str());
    return 2;
  }
  std::vector<std::string> args(argv, argv + argc);
  // Serve is reached only through this callback; what runCli returns becomes the exit status.
  return proxy::runCli(args, std::cout, ZRS_VERSION,
                       [](const std::string& configPath, bool ping) { proxy::Serve(configPath, ping); });
}
