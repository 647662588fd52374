#pragma once
// Which handler a request goes to: a few exact paths ("/metrics") and a
// catch-all. A path not in clean form is redirected (301) to its clean form.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_server.h"

namespace proxy::http {

class Router {
 public:
  void handle(std::string path, Handler handler);  // exact match
  void handleAll(Handler handler);                 // every other path
  Task<void> operator()(ResponseWriter& w, Request& r) const;

 private:
  std::vector<std::pair<std::string, Handler>> exact_;
  Handler fallback_;
};

// Lexical path cleaning: repeated slashes become one, "." segments go, ".."
// removes the segment before it; the result is rooted and a trailing slash is
// kept (except for "/" itself).
std::string cleanPath(std::string_view path);

}  // namespace proxy::http
