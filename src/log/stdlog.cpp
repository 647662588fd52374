/*
 * Sends messages to standard error behind a local-time stamp; the printf-style entry point expands
 * its arguments first and then goes through the plain one, so both share one line layout.
 */
#include "log/stdlog.h"

#include <unistd.h>

#include <cstdarg>
#include <ctime>
#include <string>

#include "common/strings.h"

namespace proxy::stdlog {

void print(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(message);
  // The stamp keeps the line non-empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line.push_back('\n');
  // One write per line so concurrent lines never interleave.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // A short write resumes at the first unsent byte; an error abandons the rest of the line.
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

void printLine(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string msg = proxy::formatStringV(fmt, args);
  va_end(args);
  print(msg);
}

}  // namespace proxy::stdlog
