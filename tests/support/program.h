#pragma once
// The real program as the end-to-end tests start it: on a free loopback port,
// signing with a fresh Ed25519 key given through the environment, with its
// token validity file in a scratch directory that is also its working
// directory. Extra variables go on top of that base.
//
//   zrstest::Receiver rx;
//   zrstest::Program p(rx.url("/w"), {{"AUTH_USERNAME", "alice"}});
//   p.start();  // fails the test unless the listener answers
//   auto r = zrstest::httpRequest(p.port(), {.method = "POST", .body = "x"});
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "support/files.h"
#include "support/keys.h"
#include "support/process.h"

namespace zrstest {

class Program {
 public:
  explicit Program(const std::string& endpoint = "", const std::map<std::string, std::string>& extra = {});

  // Starts the program and waits for its listener; a test failure (showing
  // its standard error) when the listener does not answer within timeout or
  // the program ends first.
  void start(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Runs the program to its end instead, for at most timeout.
  RunResult run(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  void setEnv(const std::string& name, const std::string& value) { options_.env[name] = value; }
  ProcessOptions& options() { return options_; }
  TempDir& dir() { return dir_; }
  uint16_t port() const { return port_; }
  const Ed25519Key& key() const { return key_; }

  // The running program; only after start().
  Process& process() { return *process_; }
  pid_t pid() const { return process_->pid(); }
  bool running() { return process_ && process_->running(); }
  std::string stderrText() const { return process_ ? process_->stderrText() : ""; }

 private:
  TempDir dir_;
  Ed25519Key key_ = makeEd25519Key();
  ProcessOptions options_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
};

// A token validity file in a directory of its own whose token is in range
// at start-up (with room for a slow start) and runs out a few seconds later.
// Taking the directory away makes the renewal fail.
struct ExpiringToken {
  std::string dir;
  std::string file;
  int64_t expiry = 0;  // Unix seconds
  // Returns once the token has run out.
  void waitUntilExpired() const;
};
// Points p, before start(), at such a file, with a 60-minute token validity.
ExpiringToken useExpiringToken(Program& p);

}  // namespace zrstest
