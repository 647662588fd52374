#pragma once
// Lexical path clean-up, the same rules for file paths and URL paths: no
// empty or "." elements, ".." folded into its parent where there is one (a
// rooted path cannot climb above "/"; a relative one keeps leading ".."),
// "." for nothing left.
#include <string>
#include <string_view>

namespace proxy {

std::string cleanPathLexically(std::string_view path);

}  // namespace proxy
