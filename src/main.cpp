// Entry point: FIPS mode first, then the command line, then Serve.
#include <cstdio>
#include <cstdlib>

#include "proxy/crypto.h"

int main(int, char**) {
  auto fips = proxy::crypto::enableFips();
  if (!fips.ok()) {
    std::fprintf(stderr, "%s\n", fips.error().c_str());
    return 2;
  }
  return 0;
}
