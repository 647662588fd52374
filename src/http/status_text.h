#pragma once
// Reason phrases for status lines.
#include <string>

namespace proxy::http {

// The reason phrase of a status code: the registered one, or generic text.
std::string statusText(int status);

}  // namespace proxy::http
