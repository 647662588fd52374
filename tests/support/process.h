#pragma once
// Runs a program (by default the real zel-request-signer) as a child process
// with its own environment, working directory and captured output.
//
//   zrstest::TempDir dir;
//   zrstest::ProcessOptions o;
//   o.args = {"--config", dir.file("c.yaml")};
//   o.env = {{"ZEL_ACCESS_KEY_ID", "AK"}, {"ZEL_PRIVATE_KEY", key.seedBase64}};
//   zrstest::Process p(o);                    // throws if it cannot start
//   auto st = p.waitExit(std::chrono::seconds(5));
//   ASSERT_TRUE(st) << p.stderrText();
//   EXPECT_EQ(st->code, 2);
//
// The destructor always kills (SIGKILL) and reaps the child if it still runs.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zrstest {

// Path of the program under test.
std::string programPath();

struct ProcessOptions {
  std::string program{};            // empty: programPath()
  std::vector<std::string> args{};  // argv[1..]
  // Environment. By default the child does NOT inherit the test's environment
  // (so stray configuration or proxy variables cannot leak in): it gets only
  // PATH, HOME, TZ, LANG, OPENSSL_CONF, OPENSSL_MODULES and the sanitizer
  // option variables of the test process, then `env` on top, then `unsetEnv`
  // removed. With inheritEnvironment the whole environment is the base.
  bool inheritEnvironment = false;
  std::map<std::string, std::string> env{};
  std::vector<std::string> unsetEnv{};
  std::string workDir{};     // empty: the test's working directory
  std::string stdoutPath{};  // empty: a file in a private temporary directory
  std::string stderrPath{};
  std::string stdinPath{};  // empty: /dev/null
  // CPUs the child may run on (its affinity mask, set before exec); empty:
  // the test's own. The program sizes its event loops by this mask.
  std::vector<int> cpus{};
};

struct ExitStatus {
  bool exited = false;  // ended by exit(); otherwise by a signal
  int code = -1;        // exit code when exited
  int signal = 0;       // the signal when !exited
  std::string describe() const;
};

class Process {
 public:
  explicit Process(ProcessOptions options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // True until the child has been reaped.
  bool running();
  // Waits for the child to end, at most timeout; nullopt if it still runs.
  std::optional<ExitStatus> waitExit(std::chrono::milliseconds timeout);
  // SIGTERM, up to grace for it to end, then SIGKILL. Returns how it ended.
  ExitStatus stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  ExitStatus kill();  // SIGKILL and reap

  const std::string& stdoutPath() const { return stdoutPath_; }
  const std::string& stderrPath() const { return stderrPath_; }
  std::string stdoutText() const;
  std::string stderrText() const;
  // Polls the captured standard error (or output) until it holds text.
  bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;
  bool waitForStdout(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  std::optional<ExitStatus> reap(bool block);

  std::string privateDir_;
  std::string stdoutPath_;
  std::string stderrPath_;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

// Waits until something accepts connections on 127.0.0.1:port, giving up at
// once when the process ends first (its output then tells why). True when the
// port answered while the process still ran.
bool waitForListening(Process& process, uint16_t port, std::chrono::milliseconds timeout);

// Convenience: start, wait up to timeout (killing the child if it overruns),
// return the status plus both outputs.
struct RunResult {
  ExitStatus status{};
  bool timedOut = false;
  std::string out{};
  std::string err{};
};
RunResult runProcess(ProcessOptions options, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM), or 0.
size_t statusKiB(pid_t pid, const std::string& field);

}  // namespace zrstest
