// TEMPORARY leveled-logger stand-in (from the signing branch's stub) until the logger lands.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "proxy/json.h"
#include "proxy/logger.h"
#include "proxy/models.h"
#include "proxy/strings.h"

namespace proxy {
namespace {
Level gLevel = Level::Info;
// The level check comes before formatting, so a filtered message costs little. The text is quoted
// as JSON, which keeps one message on one line.
void emit(Level level, const char* fmt, va_list args) {
  if (level > gLevel) return;
  std::string m = vsprintf(fmt, args);
  std::fprintf(stderr, "{\"level\":\"%s\",\"message\":%s}\n", std::string(levelWord(level)).c_str(),
               json::quote(m).c_str());
}
}  // namespace
std::string_view levelWord(Level level) {
  static const char* w[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  return w[static_cast<int>(level)];
}
// Compares in lower case, so "Debug" matches index 5. An unknown word leaves out untouched and
// returns false.
bool parseLevel(std::string_view word, Level& out) {
  std::string w = toLower(word);
  for (int i = 0; i <= 6; ++i)
    if (w == levelWord(static_cast<Level>(i))) {
      out = static_cast<Level>(i);
      return true;
    }
  return false;
}
// The result can be ignored: an unknown level word leaves gLevel as it was, Info at first.
void InitLogger(const ReverseProxyConfig& config) { parseLevel(config.LoggerConfig.Level, gLevel); }
namespace log {
bool enabled(Level level) { return level <= gLevel; }
#define ZZ_LOG(name, lvl)                \
  void name(const char* fmt, ...) {      \
    va_list a;                           \
    va_start(a, fmt);                    \
    emit(lvl, fmt, a);                   \
    va_end(a);                           \
  }
ZZ_LOG(errorf, Level::Error)
ZZ_LOG(infof, Level::Info)
ZZ_LOG(debugf, Level::Debug)
void logf(Level level, const char* fmt, ...) {
  va_list a;
  va_start(a, fmt);
  emit(level, fmt, a);
  va_end(a);
}
// Ends the process with status 1 even when gLevel is Panic and the message itself is filtered out.
void fatalf(const char* fmt, ...) {
  va_list a;
  va_start(a, fmt);
  emit(Level::Fatal, fmt, a);
  va_end(a);
  std::exit(1);
}
}  // namespace log
}  // namespace proxy
