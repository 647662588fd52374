#include "support/program.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <thread>

#include "support/files.h"
#include "support/net.h"

namespace zrstest {

Program::Program(const std::string& endpoint, const std::map<std::string, std::string>& extra) : port_(freePort()) {
  options_.workDir = dir_.path();
  options_.env = {{"ENDPOINT", endpoint},
                  {"HOST", "127.0.0.1"},
                  {"PORT", std::to_string(port_)},
                  {"ZEL_ACCESS_KEY_ID", "AK-TEST"},
                  {"ZEL_PRIVATE_KEY", key_.seedBase64},
                  {"ZEL_SIGN_ALGORITHM", "ed25519"},
                  {"SIGN_TOKEN_DATE_FILE", dir_.file("token_exp")}};
  for (const auto& [name, value] : extra) options_.env[name] = value;
}

void Program::start(std::chrono::milliseconds timeout) {
  process_ = std::make_unique<Process>(options_);
  ASSERT_TRUE(waitForListening(*process_, port_, timeout)) << process_->stderrText();
}

RunResult Program::run(std::chrono::milliseconds timeout) { return runProcess(options_, timeout); }

ExpiringToken useExpiringToken(Program& p) {
  ExpiringToken token;
  token.dir = p.dir().file("tokens");
  std::filesystem::create_directory(token.dir);
  token.file = token.dir + "/token_exp";
  token.expiry = static_cast<int64_t>(std::time(nullptr)) + 4;
  writeFile(token.file, std::to_string(token.expiry));
  p.setEnv("SIGN_TOKEN_VALIDITY_MIN", "60");
  p.setEnv("SIGN_TOKEN_DATE_FILE", token.file);
  return token;
}

void ExpiringToken::waitUntilExpired() const {
  while (static_cast<int64_t>(std::time(nullptr)) <= expiry)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace zrstest
