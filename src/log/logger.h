#pragma once
// The process-wide leveled logger. Every line is one compact JSON object with
// the members level, message and time, in that order. Formatting happens only
// when the level is enabled.
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "log/logger_config.h"

namespace proxy {

class RotatingFile;

enum class Level { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view levelWord(Level level);
// Case-insensitive; accepts "warn" and "warning". False for any other word.
bool parseLevel(std::string_view word, Level& out);

// Sets the level and the destination from the configuration's LoggerConfig.
// An unknown level word is an error quoting the word; nothing changes then.
Result<void> InitLogger(const LoggerConfig& config);

// The directory that holds the log file when it exists.
inline constexpr char kLogDirectory[] = "/var/log/zel-request-signer";
inline constexpr char kLogFileName[] = "zel-request-signer.log";
// dir joined with the log file name, or the bare name (relative to the
// working directory) when dir does not exist. Any other failure to look at
// dir, such as no permission to search its parent, still gives the full path.
std::string logFilePath(const std::string& dir = kLogDirectory);

// One log entry: no fields beyond these three.
struct LogEntry {
  Level level = Level::Info;
  std::string message;
  std::chrono::system_clock::time_point time;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // The whole line, line end included.
  virtual Result<std::string> format(const LogEntry& entry) const = 0;
};

// Time stamps of the two destinations, both in local time:
//   Rfc822:  "07 Mar 25 09:05 CET"        (standard error)
//   Rfc3339: "2025-03-07T09:05:41+01:00"  (log file; "Z" for a zero offset)
enum class TimeLayout { Rfc822, Rfc3339 };
std::string formatTime(const std::tm& local, TimeLayout layout);

// {"level":..,"message":..,"time":..} and a line end.
class JsonFormatter : public Formatter {
 public:
  explicit JsonFormatter(TimeLayout layout) : layout_(layout) {}
  Result<std::string> format(const LogEntry& entry) const override;

 private:
  TimeLayout layout_;
};

struct RotateFileConfig {
  std::string Filename;
  int MaxSize = 20;  // megabytes
  int MaxBackups = 5;
  int MaxAge = 28;  // days
  proxy::Level Level = proxy::Level::Info;
  std::shared_ptr<const proxy::Formatter> Formatter;
};

// Sends the entries of its levels, formatted by Config.Formatter, to the
// size-rotated log file. While the file cannot be written the lines go to
// standard error instead, after one line saying why; when the file can be
// written again, one more line says so and the lines go back to it. The
// logger fires it outside its lock for the levels it names; an error it
// returns is reported on standard error.
class RotateFileHook {
 public:
  // Makes the writer from the configuration's file name and limits.
  explicit RotateFileHook(RotateFileConfig config);
  // Uses the given writer (tests give one with a small size limit).
  RotateFileHook(RotateFileConfig config, std::shared_ptr<RotatingFile> writer);

  // Every level from panic down to and including Config.Level; asked once,
  // when the hook is registered.
  std::vector<Level> levels() const;
  // The formatter's error, if any; the outcome of the write is not reported.
  Result<void> fire(const LogEntry& entry);

  const RotateFileConfig Config;

 private:
  // One line from the logger itself, in the file's format.
  std::string notice(Level level, const std::string& message) const;

  std::shared_ptr<RotatingFile> logWriter_;
  std::mutex fallbackMu_;  // held for a whole Fire, so notices and lines keep their order
  bool onStderr_ = false;  // the file failed; lines go to standard error
};

namespace log {

bool enabled(Level level);
void setLevel(Level level);
Level level();
// Registers the hook for the levels it names.
void addHook(std::shared_ptr<RotateFileHook> hook);

void logf(Level level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void warnf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void infof(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void debugf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// logf at Level::Fatal or Level::Panic only writes the line: ending the
// process is left to the program's entry point.

// Test seams. The sink receives what the logger would write to standard
// error (its lines and its own complaints), one call per write; an empty
// sink restores file descriptor 2.
using StderrSink = std::function<void(std::string_view)>;
void setStderrSinkForTest(StderrSink sink);
// Back to the state before InitLogger: level info, lines to standard error
// in the terminal form, no hooks. Keeps the sink.
void resetForTest();

}  // namespace log
}  // namespace proxy
