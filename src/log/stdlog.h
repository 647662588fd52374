#pragma once
// The plain standard-error logger: one line per message, prefixed with the
// local date and time as "2025/03/07 09:05:41 ". Used before the leveled
// logger exists, by the push client and by the HTTP server's own diagnostics.
#include <string_view>

namespace proxy::stdlog {

// Writes the message (a line end is added unless it already ends in one) in a
// single write.
void print(std::string_view message);
void printLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace proxy::stdlog
