#pragma once
// How the process ends. Start-up steps and the running service report what
// ended them as a value; only the program's entry point writes the report and
// ends the process, so the table of exit statuses lives here alone.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace proxy {

enum class ExitReason {
  ConfigFileMissing,   // a configuration path whose file does not exist
  ConfigInvalid,       // the configuration cannot be read or is not valid
  LogLevelInvalid,     // log.level is no known level word
  CredentialUnusable,  // the credential file or the keys it names
  EndpointInvalid,     // the endpoint is unset or no http(s) URL
  TokenFileFault,      // the token validity file cannot be used
  ServerStopped,       // the listener failed or stopped
  Stopped,             // a graceful stop asked for by a signal
  PingFailed,          // the one-shot check failed
  PingPassed,          // the one-shot check succeeded
};

// Where the text goes before the process ends.
enum class ExitReport {
  None,
  StdoutLine,    // the text alone on standard output
  StderrLine,    // the text alone on standard error
  DatedStderr,   // a dated line on standard error, as before the logger exists
  FatalLogLine,  // a fatal-level line of the leveled logger
  InfoLogLine,   // an info-level line of the leveled logger
};

struct ExitRule {
  int status;
  ExitReport report;
};

// The exit status and report of each reason.
ExitRule exitRule(ExitReason reason);

struct ProcessExit {
  ExitReason reason;
  std::string text;

  int status() const { return exitRule(reason).status; }
};

// Writes the report its rule asks for and returns the exit status.
int reportExit(const ProcessExit& exit);

// The first outcome posted wins; later ones are dropped. Threads that may
// outlive the waiter hold it by shared pointer.
class ExitSignal {
 public:
  void post(ProcessExit exit);
  // Blocks until an outcome is posted.
  ProcessExit wait();

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::optional<ProcessExit> exit_;
};

}  // namespace proxy
