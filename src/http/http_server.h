#pragma once
// The inbound HTTP/1.1 server: one event loop per core, each serving its
// connections as coroutines, so an idle connection costs only its buffers and
// no thread. One listening socket, accepted on loop 0, hands the connections
// to the loops in turn (round robin); each connection is made on the loop that
// serves it and stays there. Kept-alive connections, optional TLS 1.2, time
// limits for slow clients, a graceful stop. Request bodies are pulled by the
// handler piece by piece and answers are streamed, so no body is ever held
// whole in memory.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/headers.h"
#include "common/result.h"
#include "common/task.h"

namespace proxy::http {

// The inbound request body. The first read answers "100 Continue" when the
// client asked for it.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to size bytes into buffer; 0 at the end of the body. An error when the
  // client's connection fails or the body's framing is broken.
  virtual Task<Result<size_t>> read(char* buffer, size_t size) = 0;
  // True once the body has been read to its end (the next read gives 0), so
  // a relay can send its last piece and the end together.
  virtual bool ended() const { return false; }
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
  HeaderMap headers;     // canonical names, in arrival order; Host included; a handler may take them
  std::string remoteAddr;
  BodyReader* body = nullptr;
  // Set by a handler that waits on something other than the client: called
  // once, on the connection's loop, when the client closes its connection
  // after sending the whole request.
  std::function<void()> onClientGone;
};

// Writes one answer. Either answer() once, or writeHead() then write()* and
// finish(); abort() when the body cannot be completed (the connection is then
// closed so the client sees a truncated answer instead of a complete one).
// The head goes out together with the first body piece (or with finish()).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Makes the answer's head, which goes out with the first body piece or
  // finish(): nothing is sent here, so it does not wait. Hop-by-hop headers
  // and Content-Length in headers are not written; the framing comes from
  // contentLength (chunked when absent). False when a head was made already.
  virtual bool writeHead(int status, const HeaderMap& headers, std::optional<uint64_t> contentLength) = 0;
  virtual Task<bool> write(std::string_view data) = 0;
  virtual Task<bool> finish() = 0;
  virtual void abort() = 0;
  virtual bool headWritten() const = 0;
  // Takes back a head that has not gone out yet (no byte of the answer was
  // sent), so that another answer can be given instead; false when it has
  // gone out or there is none.
  virtual bool retractHead() { return false; }

  Task<bool> answer(int status, const HeaderMap& headers, std::string_view body);
};

using Handler = std::function<Task<void>(ResponseWriter&, Request&)>;

struct TlsSettings {
  std::string certFile;
  std::string keyFile;
  std::vector<uint16_t> cipherSuites;  // IANA code points; empty: library defaults
};

struct ServerLimits {
  // From a request head's first byte to its end; for a connection's first
  // request, from the connection's accept (a client that connects and sends
  // nothing is closed after it).
  std::chrono::seconds head{60};
  // The longest a request body (or a write of the answer) may go without
  // progress.
  std::chrono::seconds progress{300};
  // How long in-flight exchanges may go on after a stop was asked for.
  std::chrono::seconds stopGrace{30};
  // How long a kept-alive connection may wait for its next request; zero:
  // no limit.
  std::chrono::seconds idle{600};
};

class Server {
 public:
  // Binds and listens on address ("host:port", IPv6 literals in brackets)
  // with one event loop per thread; nothing is served before run().
  static Result<std::unique_ptr<Server>> listen(const std::string& address, const std::optional<TlsSettings>& tls,
                                                size_t loops, ServerLimits limits = {});
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  // Once run() has returned (or was never called): the connections still on
  // a loop go first, then its handler, then the loop.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  size_t loopCount() const;
  // Loop i, for building what its handler uses (outbound clients, caches).
  boost::asio::io_context& loop(size_t i);
  // The port bound (useful when listening on port 0).
  uint16_t port() const;

  // Serves with handlers[i] on loop i (one handler per loop) until stop()
  // has finished or accepting fails. Runs loop 0 on the calling thread and the
  // others on threads of their own. An error when accepting failed.
  Result<void> run(std::vector<Handler> handlers);
  // Stops accepting, closes idle connections, lets exchanges in flight
  // finish within the grace period, then closes what is left. Safe from any
  // thread and from a signal handler's loop. run() then returns.
  void stop();
  // Connections cut at the end of the grace period (after run() returned).
  size_t connectionsCut() const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace proxy::http
