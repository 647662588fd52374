/*
 * Turns the reason a run ended into an exit status and a written report, and carries that reason
 * between threads. Threads post an outcome to an ExitSignal, a waiter receives it, and reportExit
 * looks up its rule, writes the text and returns the status. Nothing here ends the process; that
 * is left to the caller.
 */
#include "app/process_exit.h"

#include <cstdio>

#include "log/logger.h"
#include "log/stdlog.h"

namespace proxy {

ExitRule exitRule(ExitReason reason) {
  switch (reason) {
    case ExitReason::ConfigFileMissing:
      return {1, ExitReport::DatedStderr};
    case ExitReason::ConfigInvalid:
      return {1, ExitReport::StdoutLine};
    case ExitReason::LogLevelInvalid:
    case ExitReason::CredentialUnusable:
    case ExitReason::EndpointInvalid:
    case ExitReason::TokenFileFault:
      return {2, ExitReport::StderrLine};
    case ExitReason::ServerStopped:
    case ExitReason::PingFailed:
      return {1, ExitReport::FatalLogLine};
    case ExitReason::PingPassed:
      return {0, ExitReport::None};
    case ExitReason::Stopped:
      return {0, ExitReport::InfoLogLine};
  }
  // Reached only by a value outside the enumerators handled above; it still counts as a failure.
  return {1, ExitReport::StderrLine};
}

int reportExit(const ProcessExit& exit) {
  const ExitRule rule = exitRule(exit.reason);
  switch (rule.report) {
    case ExitReport::None:
      break;
    case ExitReport::StdoutLine:
      std::fprintf(stdout, "%s\n", exit.text.c_str());
      break;
    case ExitReport::StderrLine:
      // Whatever standard output holds comes first.
      std::fflush(stdout);
      std::fprintf(stderr, "%s\n", exit.text.c_str());
      break;
    case ExitReport::DatedStderr:
      stdlog::print(exit.text);
      break;
    case ExitReport::FatalLogLine:
      log::logf(Level::Fatal, "%s", exit.text.c_str());
      break;
    case ExitReport::InfoLogLine:
      log::infof("%s", exit.text.c_str());
      break;
  }
  // Flushes every open output stream, since main goes on to std::_Exit, which may leave buffered
  // text unwritten.
  std::fflush(nullptr);
  return rule.status;
}

void ExitSignal::post(ProcessExit exit) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (exit_) return;
    exit_ = std::move(exit);
  }
  posted_.notify_all();
}

ProcessExit ExitSignal::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate covers both an outcome posted before the wait began and a spurious wakeup.
  posted_.wait(lock, [this] { return exit_.has_value(); });
  return *exit_;
}

}  // namespace proxy
