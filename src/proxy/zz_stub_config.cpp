// Temporary stand-in so the program links until the real start-up exists.
#include <cstdio>
#include <cstdlib>

#include "proxy/server.h"

namespace proxy {

void Serve(const std::string& configPath, bool ping) {
  std::fprintf(stderr, "Serve is not available in this build (config=%s, ping=%d)\n", configPath.c_str(), ping ? 1 : 0);
  std::exit(2);
}

}  // namespace proxy
