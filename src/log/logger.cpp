/*
 * Turns printf-style calls into entries and delivers each to the hooks of its level and then,
 * unless discarded, to standard error. A call passes the level test before its text is formatted,
 * and dispatch then fires the hooks without the logger's mutex and takes it again for the terminal
 * line. One state object holds the level, hooks, formatter and sink; the level is atomic and the
 * rest is guarded by its mutex. InitLogger chooses the destination: with a file it adds a
 * RotateFileHook and discards the logger's own lines.
 */
#include "log/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "common/json.h"
#include "common/strings.h"
#include "log/rotating_file.h"

namespace proxy {
namespace {

constexpr size_t kLevelCount = 7;
// Indexed by the numeric value of Level, so the order has to match the enum; parseLevel turns a
// position back into a level.
constexpr std::array<std::string_view, kLevelCount> kLevelWords = {"panic", "fatal", "error", "warning",
                                                                   "info",  "debug", "trace"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The level stays outside the mutex so that a disabled log call costs one atomic load and no lock.
struct LoggerState {
  std::atomic<int> level{static_cast<int>(Level::Info)};
  std::mutex mu;  // guards everything below
  bool discard = false;
  std::shared_ptr<const Formatter> formatter = std::make_shared<JsonFormatter>(TimeLayout::Rfc822);
  std::array<std::vector<std::shared_ptr<RotateFileHook>>, kLevelCount> hooks;
  log::StderrSink sink;
};

// Never destroyed: handler threads may still log while the process exits.
LoggerState& state() {
  static LoggerState* const kState = std::make_unique<LoggerState>().release();
  return *kState;
}

// Goes on after a short write or an interrupting signal. On any other failure the rest of the data
// is dropped, as there is nowhere left to report it.
void writeFd2(std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

// Caller holds state().mu.
void writeStderrLocked(std::string_view data) {
  LoggerState& s = state();
  if (s.sink) {
    s.sink(data);
  } else {
    writeFd2(data);
  }
}

// For callers that do not hold the state's mutex: it is not recursive, so a holder must use
// writeStderrLocked.
void writeStderr(std::string_view data) {
  std::lock_guard<std::mutex> lock(state().mu);
  writeStderrLocked(data);
}

// Works on a copy of the hook list because a hook may itself call writeStderr, which takes the
// same mutex. The shared pointers keep the hooks alive even if resetForTest clears the table
// meanwhile.
void dispatch(LogEntry entry) {
  LoggerState& s = state();
  std::vector<std::shared_ptr<RotateFileHook>> hooks;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    hooks = s.hooks[static_cast<size_t>(entry.level)];
  }
  // Hooks do their own locking, so a slow file never holds up other lines.
  for (const auto& hook : hooks) {
    Result<void> fired = hook->fire(entry);
    if (!fired) writeStderr(formatString("Failed to fire hook: %s\n", fired.error().c_str()));
  }
  std::lock_guard<std::mutex> lock(s.mu);
  // Tested after the hooks have run, so discarding silences standard error but not the file.
  if (s.discard) return;
  Result<std::string> line = s.formatter->format(entry);
  if (!line) {
    writeStderrLocked(formatString("Failed to format log entry: %s\n", line.error().c_str()));
    return;
  }
  writeStderrLocked(*line);
}

void vlog(Level level, const char* fmt, va_list args) {
  if (log::enabled(level)) {
    dispatch(LogEntry{level, proxy::formatStringV(fmt, args), std::chrono::system_clock::now()});
  }
}

// Keeps the last two digits, zero-padded: 7 gives "07".
void appendTwo(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + (v / 10) % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// "+01:00" or "+0100"; hours and minutes, seconds dropped.
void appendOffset(std::string& out, long offsetSeconds, bool colon) {
  // The sign is settled before the split, so both parts are taken from a positive number: -19800
  // seconds is -330 minutes and gives "-05:30". Less than a minute either way counts as zero and
  // gets a plus.
  long minutes = offsetSeconds / 60;
  out.push_back(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  appendTwo(out, static_cast<int>(minutes / 60));
  if (colon) out.push_back(':');
  appendTwo(out, static_cast<int>(minutes % 60));
}

}  // namespace

std::string_view levelWord(Level level) {
  // A negative value becomes a huge index here and so also falls to "unknown".
  auto i = static_cast<size_t>(level);
  return i < kLevelCount ? kLevelWords[i] : "unknown";
}

bool parseLevel(std::string_view word, Level& out) {
  std::string w = toLower(word);
  if (w == "warn") w = "warning";
  for (size_t i = 0; i < kLevelCount; ++i) {
    if (w == kLevelWords[i]) {
      out = static_cast<Level>(i);
      return true;
    }
  }
  return false;
}

std::string logFilePath(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) return kLogFileName;
  return dir + "/" + kLogFileName;
}

std::string formatTime(const std::tm& local, TimeLayout layout) {
  std::string out;
  out.reserve(32);
  if (layout == TimeLayout::Rfc822) {
    appendTwo(out, local.tm_mday);
    out.push_back(' ');
    out += kMonths[static_cast<size_t>(local.tm_mon) % kMonths.size()];
    out.push_back(' ');
    // tm_year counts from 1900, so 125 is 2025 and gives 25. The second remainder keeps the result
    // from 0 to 99 for negative years too.
    appendTwo(out, ((local.tm_year + 1900) % 100 + 100) % 100);
    out.push_back(' ');
    appendTwo(out, local.tm_hour);
    out.push_back(':');
    appendTwo(out, local.tm_min);
    out.push_back(' ');
    // Without a zone name the numeric offset stands in, such as "+0100".
    if (local.tm_zone != nullptr && local.tm_zone[0] != '\0') {
      out += local.tm_zone;
    } else {
      appendOffset(out, local.tm_gmtoff, false);
    }
    return out;
  }
  char date[80];
  std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  out += date;
  // Compares whole minutes, as appendOffset does, so an offset of a few seconds gives "Z" and not
  // "+00:00".
  if (local.tm_gmtoff / 60 == 0) {
    out.push_back('Z');
  } else {
    appendOffset(out, local.tm_gmtoff, true);
  }
  return out;
}

Result<std::string> JsonFormatter::format(const LogEntry& entry) const {
  std::time_t t = std::chrono::system_clock::to_time_t(entry.time);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return Error{"log entry time out of range"};
  json::Object o;
  o.add("level", levelWord(entry.level)).add("message", entry.message).add("time", formatTime(local, layout_));
  std::string line = o.str();
  line.push_back('\n');
  return line;
}

// The configuration is copied, not moved, into the first argument because the second reads it too
// and their order of evaluation is unspecified. MaxSize is widened before multiplying: 20 becomes
// 20971520 bytes.
RotateFileHook::RotateFileHook(RotateFileConfig config)
    : RotateFileHook(config, std::make_shared<RotatingFile>(RotatingFileOptions{
                                 .filename = config.Filename,
                                 .maxSizeBytes = int64_t{config.MaxSize} * 1024 * 1024,
                                 .maxBackups = config.MaxBackups,
                                 .maxAgeDays = config.MaxAge,
                                 .clock = {},
                             })) {}

RotateFileHook::RotateFileHook(RotateFileConfig config, std::shared_ptr<RotatingFile> writer)
    : Config(std::move(config)), logWriter_(std::move(writer)) {}

// Lower numbers are more severe, so a limit of Warning (3) gives panic, fatal, error and warning.
std::vector<Level> RotateFileHook::levels() const {
  std::vector<Level> levels;
  for (int l = static_cast<int>(Level::Panic); l <= static_cast<int>(Config.Level); ++l) {
    levels.push_back(static_cast<Level>(l));
  }
  return levels;
}

// Formats before taking the lock, then tries the file for each line, even during an outage; that
// attempt is how recovery is noticed. onStderr_ makes each outage announce itself once at its
// start and once at its end.
Result<void> RotateFileHook::fire(const LogEntry& entry) {
  if (!Config.Formatter) return Error{"no formatter"};
  Result<std::string> line = Config.Formatter->format(entry);
  if (!line) return Error{line.error()};
  if (!logWriter_) return {};
  std::lock_guard<std::mutex> lock(fallbackMu_);
  Result<void> written = logWriter_->write(*line);
  if (written) {
    if (onStderr_) {
      onStderr_ = false;
      writeStderr(
          notice(Level::Info, "The log file " + logWriter_->filename() + " can be written again; logging there"));
    }
    return {};
  }
  // A line too long for any log file is lost, as it is when the file works.
  if (static_cast<int64_t>(line->size()) > logWriter_->maxSizeBytes()) return {};
  // Nothing may vanish unseen: the lines go to standard error while the file
  // fails, after one line saying why.
  if (!onStderr_) {
    onStderr_ = true;
    writeStderr(notice(Level::Error, "Cannot write the log file (" + written.error() +
                                         "); logging to standard error until it can be written"));
  }
  writeStderr(*line);
  return {};
}

// Uses Config.Formatter unchecked, which holds because fire has returned early when there is none.
// If formatting fails, the bare message is still shown.
std::string RotateFileHook::notice(Level level, const std::string& message) const {
  Result<std::string> line = Config.Formatter->format(LogEntry{level, message, std::chrono::system_clock::now()});
  return line ? *line : message + "\n";
}

// The level word is parsed before anything is stored, so a bad one leaves the logger as it was.
// The hook's levels are fixed when it is added: a later setLevel can silence some of them but adds
// none.
Result<void> InitLogger(const LoggerConfig& lc) {
  Level level = Level::Info;
  if (!parseLevel(lc.Level, level))
    return Error{formatString("not a valid log level: %s", json::quote(lc.Level).c_str())};
  log::setLevel(level);
  if (!lc.File) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().formatter = std::make_shared<JsonFormatter>(TimeLayout::Rfc822);
    return {};
  }
  RotateFileConfig fileConfig;
  fileConfig.Filename = logFilePath();
  fileConfig.MaxSize = 20;
  fileConfig.MaxBackups = 5;
  fileConfig.MaxAge = 28;
  fileConfig.Level = level;
  fileConfig.Formatter = std::make_shared<JsonFormatter>(TimeLayout::Rfc3339);
  log::addHook(std::make_shared<RotateFileHook>(std::move(fileConfig)));
  // Discarding starts after the hook is in place, so a line logged by another thread in between
  // may appear in both places but is not lost. The lock comes after addHook, which takes the same
  // mutex.
  std::lock_guard<std::mutex> lock(state().mu);
  state().discard = true;
  return {};
}

namespace log {

// With the level at Info (4), Error (2) passes and Debug (5) does not. Relaxed order is enough
// because no other data is published through the level.
bool enabled(Level level) { return static_cast<int>(level) <= state().level.load(std::memory_order_relaxed); }

void setLevel(Level level) { state().level.store(static_cast<int>(level), std::memory_order_relaxed); }

Level level() { return static_cast<Level>(state().level.load(std::memory_order_relaxed)); }

// A hook added twice is fired twice for each entry of its levels.
void addHook(std::shared_ptr<RotateFileHook> hook) {
  std::vector<Level> levels = hook->levels();
  std::lock_guard<std::mutex> lock(state().mu);
  for (Level l : levels) {
    auto i = static_cast<size_t>(l);
    if (i < kLevelCount) state().hooks[i].push_back(hook);
  }
}

void logf(Level level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vlog(level, fmt, args);
  va_end(args);
}

// A macro, because each variadic function has to open and close its own argument list before vlog
// can take it.
#define ZRS_LEVEL_FN(name, lvl)     \
  void name(const char* fmt, ...) { \
    va_list args;                   \
    va_start(args, fmt);            \
    vlog(lvl, fmt, args);           \
    va_end(args);                   \
  }
ZRS_LEVEL_FN(errorf, Level::Error)
ZRS_LEVEL_FN(warnf, Level::Warning)
ZRS_LEVEL_FN(infof, Level::Info)
ZRS_LEVEL_FN(debugf, Level::Debug)
#undef ZRS_LEVEL_FN

void setStderrSinkForTest(StderrSink sink) {
  std::lock_guard<std::mutex> lock(state().mu);
  state().sink = std::move(sink);
}

void resetForTest() {
  setLevel(Level::Info);
  std::lock_guard<std::mutex> lock(state().mu);
  state().discard = false;
  state().formatter = std::make_shared<JsonFormatter>(TimeLayout::Rfc822);
  for (auto& h : state().hooks) h.clear();
}

}  // namespace log
}  // namespace proxy
