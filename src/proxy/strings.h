#pragma once
// Small text helpers shared by several subsystems.
#include <cstdarg>
#include <string>
#include <string_view>

namespace proxy {

// printf into a std::string.
std::string sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vsprintf(const char* fmt, va_list args);

std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
// True when s is empty or only ASCII white space.
bool isBlank(std::string_view s);
std::string_view trimSpace(std::string_view s);

}  // namespace proxy
