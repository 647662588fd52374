#pragma once
// The inbound HTTP/1.1 server: one thread per accepted connection, kept-alive
// connections, optional TLS 1.2, a router with one exact route and a
// catch-all. Request bodies are pulled by the handler piece by piece and
// answers are streamed, so no body is ever held whole in memory.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/headers.h"
#include "common/result.h"

namespace proxy::http {

// The inbound request body. The first read answers "100 Continue" when the
// client asked for it.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to size bytes into buffer; 0 at the end of the body. An error when the
  // client's connection fails or the body's framing is broken.
  virtual Result<size_t> read(char* buffer, size_t size) = 0;
  // False when the request carries no body at all (no length, not chunked, or
  // a zero length).
  virtual bool present() const = 0;
};

struct Request {
  std::string method;
  std::string target;    // the request target as received
  std::string path;      // decoded path
  std::string rawQuery;  // query text without "?"
  int version = 11;      // 10 or 11
  HeaderMap headers;     // canonical names, in arrival order; Host included
  std::string remoteAddr;
  BodyReader* body = nullptr;
};

// Writes one answer. Either answer() once, or writeHead() then write()* and
// finish(); abort() when the body cannot be completed (the connection is then
// closed so the client sees a truncated answer instead of a complete one).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Hop-by-hop headers and Content-Length in headers are not written; the
  // framing comes from contentLength (chunked when absent).
  virtual bool writeHead(int status, const HeaderMap& headers, std::optional<uint64_t> contentLength) = 0;
  virtual bool write(std::string_view data) = 0;
  virtual bool finish() = 0;
  virtual void abort() = 0;
  virtual bool headWritten() const = 0;

  bool answer(int status, const HeaderMap& headers, std::string_view body);
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// "/metrics" exactly goes to the exact route, every other path to the
// catch-all. A path not in clean form is redirected (301) to its clean form.
class Router {
 public:
  void handle(std::string path, Handler handler);  // exact match
  void handleAll(Handler handler);                 // every other path
  void operator()(ResponseWriter& w, Request& r) const;

 private:
  std::vector<std::pair<std::string, Handler>> exact_;
  Handler fallback_;
};

// Lexical path cleaning: repeated slashes become one, "." segments go, ".."
// removes the segment before it; the result is rooted and a trailing slash is
// kept (except for "/" itself).
std::string cleanPath(std::string_view path);

// The reason phrase of a status code: the registered one, or generic text.
std::string statusText(int status);
bool isHopByHop(std::string_view canonicalName);

struct TlsSettings {
  std::string certFile;
  std::string keyFile;
  std::vector<uint16_t> cipherSuites;  // IANA code points; empty: library defaults
};

// Listens on address ("host:port", IPv6 literals in brackets) and serves until
// the process ends. Returns only on failure, with its text. onListening runs
// once the socket listens, before the first accept.
Result<void> listenAndServe(const std::string& address, const Handler& handler, const std::optional<TlsSettings>& tls,
                            const std::function<void()>& onListening = {});

}  // namespace proxy::http
