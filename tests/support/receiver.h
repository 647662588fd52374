#pragma once
// A real HTTP/1.1 endpoint on 127.0.0.1 for the proxy to forward to. It runs
// in the test process (one thread per connection), plain or TLS, keeps
// connections alive, reads Content-Length and chunked bodies, answers
// 100-continue, records every request, and checks its signature headers with
// OpenSSL against a public key the test gives (see signature_check.h). It is
// also the peer of the outbound client's own tests: answers from a handler,
// raw bytes for malformed or interim answers, a TLS context built by the test.
//
//   auto key = zrstest::makeEd25519Key();
//   zrstest::ReceiverOptions ro;
//   ro.verifyKey = key.publicKey;
//   zrstest::Receiver rx(ro);                       // listening on rx.port()
//   rx.setReply({.status = 200, .body = "ok"});
//   ... start the program with endpoint rx.url("/api/v1/write") ...
//   ASSERT_TRUE(rx.waitForRequests(1, std::chrono::seconds(5)));
//   auto req = rx.requests()[0];
//   EXPECT_TRUE(req.signature.ok()) << req.signature.describe();
//
// The resource path a request is checked against is, in this order: the
// result of resourcePathFor when set, else defaultResourcePath(basePath,
// target) (signature_check.h).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/keys.h"
#include "support/signature_check.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace zrstest {

class TcpServer;
class Connection;

struct RecordedRequest {
  int connection = 0;  // index of the connection it came on (0, 1, ...): shows keep-alive reuse
  std::string method{};
  std::string target{};           // as on the request line
  std::string version{};          // "HTTP/1.1" or "HTTP/1.0"
  HeaderList headers{};           // in the order received, names as sent
  bool chunked = false;           // the body came with chunked transfer coding
  bool expectedContinue = false;  // the request carried Expect: 100-continue
  uint64_t bodySize = 0;
  std::string bodySha256{};                    // lower-case hex, of the whole body
  std::string body{};                          // the first ReceiverOptions::bodyCap bytes
  bool bodyComplete = true;                    // false when the peer went away inside the body
  bool verified = false;                       // a signature check ran (a key was configured)
  SignatureCheck signature{};                  // its result
  std::chrono::steady_clock::time_point at{};  // when the head had been read

  std::string header(std::string_view name) const { return headerValue(headers, name); }
  size_t count(std::string_view name) const { return headerCount(headers, name); }
};

// The scripted answer to one request.
struct Reply {
  enum class Fault {
    None,
    CloseBeforeAnswer,  // close the connection without any answer
    CloseMidBody,       // send the head and part of the body, then close
    NeverAnswer,        // keep the connection open and silent until the peer closes or the receiver stops
  };
  int status = 200;
  std::string reason{};  // empty: the usual phrase for status
  HeaderList headers{};  // sent in order; Content-Length / Transfer-Encoding added unless given here
  std::string body{};
  // When > 0, the body is generatedBody(generatedSize) instead of `body`,
  // written in pieces of chunkSize bytes.
  uint64_t generatedSize = 0;
  bool chunked = false;  // chunked transfer coding instead of Content-Length
  size_t chunkSize = 16 * 1024;
  std::chrono::milliseconds chunkDelay{0};  // pause after each piece (a slow body)
  std::chrono::milliseconds delay{0};       // wait this long before answering
  Fault fault = Fault::None;
  bool closeConnection = false;  // answer with Connection: close and close
  // Written right after the body, beyond what the answer's framing says (an
  // endpoint that sends more than its answer).
  std::string after{};
  // When set, these bytes go out verbatim in place of the answer above (status
  // line and all; delay and faults still come first), then the connection is
  // closed.
  std::string raw{};
};

// The deterministic body behind Reply::generatedSize, byte by byte (offset i)
// or whole, and its SHA-256 (hex).
char generatedByte(uint64_t i);
std::string generatedBody(uint64_t size);
std::string generatedBodySha256(uint64_t size);

struct ReceiverOptions {
  // TLS: both files set serves HTTPS (certs.h writes suitable ones).
  std::string certFile{};
  std::string keyFile{};
  // Or a server context the test built itself (certificate, versions,
  // suites); it wins over the files. The receiver keeps its own reference.
  SSL_CTX* tlsContext = nullptr;
  // Called on the TLS context before use (protocol versions, ciphers...).
  std::function<void(SSL_CTX*)> tlsSetup{};

  // Signature check; without a key no check runs (RecordedRequest::verified false).
  SharedPkey verifyKey{};
  SignatureNames names{};
  std::string basePath{};
  std::function<std::string(const RecordedRequest&)> resourcePathFor{};

  size_t bodyCap = 1 << 20;    // bytes of each body kept in RecordedRequest::body
  bool answerContinue = true;  // send "100 Continue" to Expect: 100-continue
  uint16_t port = 0;           // 0: an ephemeral port
  // Decides every answer from the first connection on (as setHandler, which
  // may come too late for a client that is already polling).
  std::function<Reply(const RecordedRequest&)> handler{};
};

class Receiver {
 public:
  // Starts listening at once; throws std::runtime_error when it cannot.
  explicit Receiver(ReceiverOptions options = {});
  ~Receiver();  // stop()
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  uint16_t port() const;
  bool tls() const { return tls_ != nullptr; }
  // "http://127.0.0.1:<port><path>" (https when TLS).
  std::string url(const std::string& path = "") const;
  // The same with host "localhost" (matches the test certificate's DNS name).
  std::string localhostUrl(const std::string& path = "") const;

  // Answer for every request without a queued reply or handler result.
  void setReply(Reply reply);
  // One-off answers, used in order before the default.
  void queueReply(Reply reply);
  // When set, decides every answer (queued replies still go first).
  void setHandler(std::function<Reply(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> requests() const;
  size_t requestCount() const;
  // Request heads read so far, counted before their bodies arrive: shows that
  // a request was passed on while its body was still being sent.
  size_t headCount() const;
  bool waitForHeads(size_t n, std::chrono::milliseconds timeout) const;
  // True once at least n requests have been recorded, false after timeout.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  int connectionCount() const;  // accepted so far
  void clear();                 // forget recorded requests

  // Stops accepting, cuts every connection, joins all threads. Idempotent.
  void stop();

 private:
  struct Tls;
  void serve(Connection& c);
  template <class Stream>
  void session(Stream& stream, Connection& c);
  Reply replyFor(const RecordedRequest& r);
  void record(RecordedRequest r);

  ReceiverOptions options_;
  std::unique_ptr<Tls> tls_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  size_t heads_ = 0;
  Reply default_;
  std::deque<Reply> queue_;
  std::function<Reply(const RecordedRequest&)> handler_;
  std::unique_ptr<TcpServer> server_;
};

}  // namespace zrstest
