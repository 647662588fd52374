#pragma once
// Small text helpers shared by several subsystems.
#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace proxy {

// printf-style formatting into a std::string.
std::string formatString(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string formatStringV(const char* fmt, va_list args);
// Appends n in decimal; for heads built on every request, where a printf
// costs more than the rest of the line.
void appendNumber(std::string& out, uint64_t n);

std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
// The first letter lower case, as error texts begin: "Connection refused" ->
// "connection refused".
std::string lowerFirst(std::string s);
// True when s is empty or only ASCII white space.
bool isBlank(std::string_view s);
std::string_view trimSpace(std::string_view s);
// Client-sent text made fit for a log line: at most maxBytes of it, followed
// by "..." when cut; a quote or backslash gets a backslash, and control and
// non-ASCII bytes are written as \xNN.
std::string printableCut(std::string_view s, size_t maxBytes);
// s in double quotes, the way error texts show names and values: a quote or
// backslash gets a backslash, control bytes are written as \xNN, other bytes
// are kept.
std::string quoted(std::string_view s);
// The words a command line or an environment variable may use for a boolean:
// 1, t, T, true, True, TRUE and 0, f, F, false, False, FALSE; nullopt for
// anything else.
std::optional<bool> parseBool(std::string_view s);

}  // namespace proxy
