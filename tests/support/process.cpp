#include "support/process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/files.h"
#include "support/net.h"

extern char** environ;

namespace zrstest {
namespace {

constexpr const char* kKeptVariables[] = {
    "PATH", "HOME", "TZ", "LANG", "OPENSSL_CONF", "OPENSSL_MODULES", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};

std::map<std::string, std::string> buildEnvironment(const ProcessOptions& o) {
  std::map<std::string, std::string> env;
  if (o.inheritEnvironment) {
    for (char** e = environ; e && *e; ++e) {
      std::string kv(*e);
      size_t eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  } else {
    for (const char* name : kKeptVariables)
      if (const char* v = std::getenv(name)) env[name] = v;
  }
  for (const auto& [k, v] : o.env) env[k] = v;
  for (const auto& k : o.unsetEnv) env.erase(k);
  return env;
}

std::string makePrivateDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zrs-proc-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("cannot create directory for process output");
  return buf.data();
}

ExitStatus decode(int wstatus) {
  ExitStatus s;
  if (WIFEXITED(wstatus)) {
    s.exited = true;
    s.code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    s.signal = WTERMSIG(wstatus);
  }
  return s;
}

bool waitForText(const std::string& path, const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    try {
      if (readFile(path).find(text) != std::string::npos) return true;
    } catch (const std::exception&) {
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::string programPath() { return ZRS_BINARY; }

std::string ExitStatus::describe() const {
  return exited ? "exit status " + std::to_string(code) : "killed by signal " + std::to_string(signal);
}

Process::Process(ProcessOptions o) {
  privateDir_ = makePrivateDir();
  stdoutPath_ = o.stdoutPath.empty() ? privateDir_ + "/stdout" : o.stdoutPath;
  stderrPath_ = o.stderrPath.empty() ? privateDir_ + "/stderr" : o.stderrPath;
  std::string program = o.program.empty() ? programPath() : o.program;

  // Everything the child needs is prepared before fork: between fork and exec
  // only async-signal-safe calls are allowed (the test runs other threads).
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : buildEnvironment(o)) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string stdinPath = o.stdinPath.empty() ? "/dev/null" : o.stdinPath;
  const char* workDir = o.workDir.empty() ? nullptr : o.workDir.c_str();
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  for (int cpu : o.cpus) CPU_SET(cpu, &cpus);

  // A pipe with close-on-exec tells the parent whether exec succeeded.
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");

  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    int err = 0;
    int in = ::open(stdinPath.c_str(), O_RDONLY);
    int out = ::open(stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int errf = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || errf < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(errf, 2) < 0) err = errno;
    if (!err && workDir && ::chdir(workDir) != 0) err = errno;
    if (!err && !o.cpus.empty() && ::sched_setaffinity(0, sizeof cpus, &cpus) != 0) err = errno;
    if (!err) {
      // Default signal handling and no inherited descriptors but 0-2 and the pipe.
      struct sigaction dfl;
      std::memset(&dfl, 0, sizeof dfl);
      dfl.sa_handler = SIG_DFL;
      for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      int keep = errPipe[1];
      if (keep > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
      if (::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) != 0) {
        for (int fd = keep + 1; fd < 65536; ++fd) ::close(fd);
      }
      ::execve(argv[0], argv.data(), envp.data());
      err = errno;
    }
    ssize_t ignored = ::write(errPipe[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  pid_ = pid;
  ::close(errPipe[1]);
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(errPipe[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (n > 0) {
    reap(true);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(childErr));
  }
}

Process::~Process() {
  if (pid_ > 0 && !status_) kill();
  std::error_code ec;
  std::filesystem::remove_all(privateDir_, ec);
}

std::optional<ExitStatus> Process::reap(bool block) {
  if (status_) return status_;
  int ws = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &ws, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = decode(ws);
  return status_;
}

bool Process::running() { return !reap(false); }

std::optional<ExitStatus> Process::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto s = reap(false)) return s;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ExitStatus Process::stop(std::chrono::milliseconds grace) {
  if (auto s = reap(false)) return *s;
  ::kill(pid_, SIGTERM);
  if (auto s = waitExit(grace)) return *s;
  return kill();
}

ExitStatus Process::kill() {
  if (auto s = reap(false)) return *s;
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught; the child ends at once, so this wait is short.
  return *reap(true);
}

std::string Process::stdoutText() const {
  try {
    return readFile(stdoutPath_);
  } catch (const std::exception&) {
    return "";
  }
}

std::string Process::stderrText() const {
  try {
    return readFile(stderrPath_);
  } catch (const std::exception&) {
    return "";
  }
}

bool Process::waitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  return waitForText(stderrPath_, text, timeout);
}

bool Process::waitForStdout(const std::string& text, std::chrono::milliseconds timeout) const {
  return waitForText(stdoutPath_, text, timeout);
}

bool waitForListening(Process& process, uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (process.running()) {
    if (waitForPort(port, std::chrono::milliseconds(0))) return process.running();
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

RunResult runProcess(ProcessOptions options, std::chrono::milliseconds timeout) {
  Process p(std::move(options));
  RunResult r;
  auto s = p.waitExit(timeout);
  if (!s) {
    r.timedOut = true;
    s = p.kill();
  }
  r.status = *s;
  r.out = p.stdoutText();
  r.err = p.stderrText();
  return r;
}

size_t statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  return 0;
}

}  // namespace zrstest
