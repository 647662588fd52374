#pragma once
// The process-wide leveled logger. Every line is one compact JSON object with
// the members level, message and time, in that order. Formatting happens only
// when the level is enabled.
#include <string>
#include <string_view>

namespace proxy {

struct ReverseProxyConfig;

enum class Level { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view levelWord(Level level);
// Case-insensitive; accepts "warn" and "warning". False for any other word.
bool parseLevel(std::string_view word, Level& out);

// Sets the level and the destination from the configuration's LoggerConfig.
// An unknown level word ends the process with exit status 2 and a message on
// standard error quoting the word.
void InitLogger(const ReverseProxyConfig& config);

namespace log {

bool enabled(Level level);
void logf(Level level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void infof(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void debugf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Logs at fatal level and ends the process with exit status 1.
[[noreturn]] void fatalf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace log
}  // namespace proxy
