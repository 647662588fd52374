#include "support/program.h"

#include <gtest/gtest.h>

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

}  // namespace zrstest
