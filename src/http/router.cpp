#include "http/router.h"

#include <utility>

#include "common/path_clean.h"
#include "common/url.h"

namespace proxy::http {

namespace {

// For text put into an HTML page: the query of a redirect target is the
// client's own text.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

namespace {
// Rooted, with no empty, "." or ".." segment but for a trailing slash: what
// nearly every request has, and what cleaning would give back unchanged.
bool alreadyClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (size_t start = 1; start < path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = slash + 1;
  }
  return true;
}
}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  if (alreadyClean(path)) return std::string(path);
  std::string clean = cleanPathLexically(path.front() == '/' ? std::string(path) : "/" + std::string(path));
  if (path.back() == '/' && clean != "/") clean += '/';
  return clean;
}

void Router::handle(std::string path, Handler handler) { exact_.emplace_back(std::move(path), std::move(handler)); }

void Router::handleAll(Handler handler) { fallback_ = std::move(handler); }

namespace {

Task<void> redirectTo(ResponseWriter& w, const Request& r, std::string clean) {
  std::string location = escapePathText(clean);
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  HeaderMap headers;
  headers.set("Location", location);
  std::string body;
  if (r.method == "GET" || r.method == "HEAD") {
    headers.set("Content-Type", "text/html; charset=utf-8");
    body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  co_await w.answer(301, headers, body);
}

Task<void> notFound(ResponseWriter& w) {
  HeaderMap headers;
  headers.set("Content-Type", "text/plain; charset=utf-8");
  co_await w.answer(404, headers, "404 page not found\n");
}

}  // namespace

// Hands on the chosen handler's own task: the writer and the request belong
// to the caller and outlive it, so no frame of the router's is needed.
Task<void> Router::operator()(ResponseWriter& w, Request& r) const {
  if (r.method != "CONNECT" && r.path != "*") {
    std::string clean = cleanPath(r.path);
    if (clean != r.path) return redirectTo(w, r, std::move(clean));
  }
  for (const auto& [path, handler] : exact_) {
    if (path == r.path) return handler(w, r);
  }
  if (fallback_) return fallback_(w, r);
  return notFound(w);
}

}  // namespace proxy::http
