// Temporary stand-ins for other helpers' functions, so this branch links.
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "proxy/json.h"
#include "proxy/logger.h"
#include "proxy/models.h"
#include "proxy/strings.h"
#include "proxy/token.h"

namespace proxy {
namespace {
// A message passes when its level is not above this one: at Info (4), an error (2) is written and
// debug (5) is dropped.
Level gLevel = Level::Info;
void emit(Level level, const char* fmt, va_list args) {
  if (level > gLevel) return;
  std::string m = vsprintf(fmt, args);
  std::fprintf(stderr, "{\"level\":\"%s\",\"message\":%s}\n", std::string(levelWord(level)).c_str(),
               json::quote(m).c_str());
}
}  // namespace
// The level's number is the index, so the words must stay in the order of the Level values, 0 to
// 6.
std::string_view levelWord(Level level) {
  static const char* w[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  return w[static_cast<int>(level)];
}
bool parseLevel(std::string_view word, Level& out) {
  std::string w = toLower(word);
  for (int i = 0; i <= 6; ++i)
    if (w == levelWord(static_cast<Level>(i))) {
      out = static_cast<Level>(i);
      return true;
    }
  return false;
}
void InitLogger(const ReverseProxyConfig& config) { parseLevel(config.LoggerConfig.Level, gLevel); }
int64_t systemNowSeconds() { return std::time(nullptr); }
namespace log {
bool enabled(Level level) { return level <= gLevel; }
// Defines one function per level. Variadic arguments cannot be passed on directly, so each one
// hands emit() a va_list.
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
void fatalf(const char* fmt, ...) {
  va_list a;
  va_start(a, fmt);
  emit(Level::Fatal, fmt, a);
  va_end(a);
  std::exit(1);
}
}  // namespace log
namespace json {
// Appends to out rather than returning a new string, so that Object can build its text in one
// buffer.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    // Adds only the backslash; the character itself follows at the end of the loop, so a"b becomes
    // "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') { out += "\\n"; continue; }
    if (c == '<') { out += "\\u003c"; continue; }
    if (c == '>') { out += "\\u003e"; continue; }
    if (c == '&') { out += "\\u0026"; continue; }
    out += c;
  }
  out += '"';
}
std::string quote(std::string_view s) {
  std::string o;
  appendString(o, s);
  return o;
}
// A buffer longer than one character already holds a member, so a comma has to come before the
// next key.
void Object::key(std::string_view k) {
  if (buf_.size() > 1) buf_ += ',';
  appendString(buf_, k);
  buf_ += ':';
}
// Returns the object itself so that calls can be chained; members keep the order in which they
// were added.
Object& Object::add(std::string_view k, std::string_view v) {
  key(k);
  appendString(buf_, v);
  return *this;
}
}  // namespace json
}  // namespace proxy
