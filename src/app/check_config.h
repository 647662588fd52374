#pragma once
// --check-config: everything start-up would meet, tried without serving.
// Loads the configuration with the loaders the server uses, then the
// credential, the key, one signature, the endpoint and the token validity
// file. It never listens, never contacts the endpoint and writes no file.
#include <ostream>
#include <string>

namespace proxy {

// Writes one line per check to out, "<what>: ok" or "<what>: FAIL: <why>",
// and returns the exit status: 0 when every check passed, 1 otherwise. No
// line shows a key, a password or the credential's values.
int checkConfig(const std::string& configPath, std::ostream& out);

}  // namespace proxy
