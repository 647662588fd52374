/*
 * Serves scripted HTTP answers on a local port and records what clients sent. The constructor
 * prepares TLS if configured, then starts a TcpServer whose callback runs serve; serve does any
 * handshake and passes the stream to session, which loops over the connection's requests. There a
 * request's head is counted, its body read and hashed, its signature checked if a key is set, a
 * reply chosen by replyFor and the request recorded, all before the final answer is written. mu_
 * guards the replies, handler and records shared between connections and the test, and cv_ wakes
 * waiting tests.
 */
#include "support/receiver.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <stdexcept>

#include "support/encoding.h"
#include "support/tcp_server.h"

namespace zrstest {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

// Held through a pointer, so receiver.h needs no asio TLS headers. A null tls_ means plain HTTP.
struct Receiver::Tls {
  explicit Tls(asio::ssl::context c) : ctx(std::move(c)) {}
  asio::ssl::context ctx;
};

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 init");
  }
  void update(const char* p, size_t n) { EVP_DigestUpdate(ctx_.get(), p, n); }
  // Finishes the digest, so call it once and add no data afterwards.
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    return hexLower(std::string_view(reinterpret_cast<const char*>(md), len));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

std::string reasonFor(int status) {
  // Beast gives a phrase in angle brackets for codes it doesn't know, such as 299; those become
  // the plain word "Status".
  auto r = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  if (r.empty() || r.front() == '<') return "Status";
  return std::string(r);
}

template <class Stream>
bool writeAll(Stream& s, std::string_view data) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(data.data(), data.size()), ec);
  return !ec;
}

// Blocks until the peer closes, sends something, or the server stops.
template <class Stream>
void waitUntilClosed(Stream& s) {
  // Bytes that arrive are read and dropped. Only an error ends the loop, and end of stream counts
  // as one.
  char b[256];
  boost::system::error_code ec;
  while (!ec) s.read_some(asio::buffer(b), ec);
}

}  // namespace

// Depends on the offset alone, so a piece can be made without the bytes before it: 0 gives 'a', 1
// gives 'h'. The i / 251 term shifts the 26-letter cycle by one every 251 bytes, so offset 251
// gives 'q' where 7 * i alone would give 'p'.
char generatedByte(uint64_t i) { return static_cast<char>('a' + (i * 7 + i / 251) % 26); }

std::string generatedBody(uint64_t size) {
  std::string out;
  out.resize(size);
  for (uint64_t i = 0; i < size; ++i) out[i] = generatedByte(i);
  return out;
}

std::string generatedBodySha256(uint64_t size) { return sha256Hex(generatedBody(size)); }

Receiver::Receiver(ReceiverOptions options) : options_(std::move(options)), handler_(options_.handler) {
  if (options_.tlsContext) {
    // The asio context frees the handle it wraps: give it a reference of its own.
    SSL_CTX_up_ref(options_.tlsContext);
    tls_ = std::make_unique<Tls>(asio::ssl::context(options_.tlsContext));
    if (options_.tlsSetup) options_.tlsSetup(tls_->ctx.native_handle());
  } else if (!options_.certFile.empty() && !options_.keyFile.empty()) {
    tls_ = std::make_unique<Tls>(asio::ssl::context(asio::ssl::context::tls_server));
    boost::system::error_code ec;
    tls_->ctx.use_certificate_chain_file(options_.certFile, ec);
    // Skipped after a certificate error, so that ec still holds the first failure for the message
    // below.
    if (!ec) tls_->ctx.use_private_key_file(options_.keyFile, asio::ssl::context::pem, ec);
    if (ec) throw std::runtime_error("receiver cannot load certificate/key: " + ec.message());
    if (options_.tlsSetup) options_.tlsSetup(tls_->ctx.native_handle());
  }
  // Started last: connections read tls_ and options_ without a lock, so both must be final before
  // the first one is served.
  server_ = std::make_unique<TcpServer>([this](Connection& c) { serve(c); });
  server_->start(options_.port);
}

Receiver::~Receiver() { stop(); }

void Receiver::stop() {
  if (server_) server_->stop();
}

uint16_t Receiver::port() const { return server_->port(); }

std::string Receiver::url(const std::string& path) const {
  return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
}

std::string Receiver::localhostUrl(const std::string& path) const {
  return std::string(tls() ? "https" : "http") + "://localhost:" + std::to_string(port()) + path;
}

void Receiver::setReply(Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  default_ = std::move(reply);
}

void Receiver::queueReply(Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(std::move(reply));
}

void Receiver::setHandler(std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> Receiver::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t Receiver::headCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return heads_;
}

bool Receiver::waitForHeads(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is tested before waiting, so a count already reached returns at once. Both wait
  // methods share cv_, which is why its notifiers wake all waiters.
  return cv_.wait_for(lock, timeout, [&] { return heads_ >= n; });
}

size_t Receiver::requestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

bool Receiver::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

int Receiver::connectionCount() const { return server_->connectionCount(); }

// Queued replies, the default reply and the handler stay. A request whose body is still arriving
// is recorded after the clear, although its head no longer counts.
void Receiver::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
  heads_ = 0;
}

// A queued reply goes first, then the handler if one is set, else the default.
Reply Receiver::replyFor(const RecordedRequest& r) {
  std::function<Reply(const RecordedRequest&)> handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!queue_.empty()) {
      Reply q = std::move(queue_.front());
      queue_.pop_front();
      return q;
    }
    if (!handler_) return default_;
    handler = handler_;
  }
  // Called on a copy and without mu_, so the handler may use the receiver's own methods, and
  // setHandler can replace it meanwhile. Several connections can be in it at once.
  return handler(r);
}

void Receiver::record(RecordedRequest r) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(std::move(r));
  }
  cv_.notify_all();
}

void Receiver::serve(Connection& c) {
  if (!tls_) {
    session(c.socket(), c);
    return;
  }
  asio::ssl::stream<tcp::socket&> stream(c.socket(), tls_->ctx);
  boost::system::error_code ec;
  stream.handshake(asio::ssl::stream_base::server, ec);
  // A failed handshake leaves no trace in heads_ or requests_.
  if (ec) return;
  session(stream, c);
}

template <class Stream>
void Receiver::session(Stream& stream, Connection& c) {
  // Outlives the parser of a single request, because a read may already have taken in the start of
  // the next one.
  boost::beast::flat_buffer buf;
  while (!c.stopping()) {
    http::request_parser<http::buffer_body> parser;
    // Lifts Beast's default body limit, so large uploads are not refused.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(64 * 1024);
    boost::system::error_code ec;
    http::read_header(stream, buf, parser, ec);
    if (ec) return;

    RecordedRequest r;
    r.connection = c.index();
    r.at = std::chrono::steady_clock::now();
    const auto& head = parser.get();
    r.method = std::string(head.method_string());
    r.target = std::string(head.target());
    r.version = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : head) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.chunked = parser.chunked();
    r.expectedContinue = equalsIgnoreCase(r.header("Expect"), "100-continue");
    {
      // Counted before the body is read, so waitForHeads can return while the client is still
      // sending.
      std::lock_guard<std::mutex> lock(mu_);
      ++heads_;
    }
    cv_.notify_all();
    // Must go out before the body is read, since the client may be holding the body back until it
    // sees this.
    if (r.expectedContinue && options_.answerContinue && !writeAll(stream, "HTTP/1.1 100 Continue\r\n\r\n")) return;

    Sha256 sha;
    std::vector<char> chunk(64 * 1024);
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      http::read(stream, buf, parser, ec);
      // need_buffer only says that chunk is full. The size field then holds the unused room, so a
      // 100000-byte body is taken as 65536 and then 34464 bytes.
      if (ec == http::error::need_buffer) ec = {};
      size_t n = chunk.size() - parser.get().body().size;
      sha.update(chunk.data(), n);
      r.bodySize += n;
      // The hash and bodySize cover everything read, but the copy stops at the cap: with bodyCap
      // 10, a 25-byte body keeps its first 10 bytes.
      if (r.body.size() < options_.bodyCap) r.body.append(chunk.data(), std::min(n, options_.bodyCap - r.body.size()));
      if (ec) {
        r.bodyComplete = false;
        break;
      }
    }
    r.bodySha256 = sha.hex();
    bool keepAlive = parser.keep_alive();

    if (options_.verifyKey) {
      std::string path =
          options_.resourcePathFor ? options_.resourcePathFor(r) : defaultResourcePath(options_.basePath, r.target);
      r.signature = checkSignature(r.headers, r.method, path, options_.verifyKey.get(), options_.names);
      r.verified = true;
    }
    // Saved now, as r is moved away by record. A request cut off inside its body still takes a
    // reply and is recorded, but is not answered.
    bool complete = r.bodyComplete;
    bool head_only = r.method == "HEAD";
    Reply reply = replyFor(r);
    record(std::move(r));
    if (!complete) return;

    if (reply.delay.count() > 0 && !c.sleepFor(reply.delay)) return;
    if (reply.fault == Reply::Fault::CloseBeforeAnswer) return;
    if (reply.fault == Reply::Fault::NeverAnswer) {
      waitUntilClosed(stream);
      return;
    }
    if (!reply.raw.empty()) {
      if (!writeAll(stream, reply.raw)) return;
      boost::system::error_code ignored;
      c.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }

    uint64_t bodyLen = reply.generatedSize > 0 ? reply.generatedSize : reply.body.size();
    bool close = reply.closeConnection || !keepAlive;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                      (reply.reason.empty() ? reasonFor(reply.status) : reply.reason) + "\r\n";
    for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
    // These answers end after the head. HEAD still gets the length or coding header of the body it
    // leaves out.
    bool noBody = head_only || reply.status == 204 || reply.status == 304 || reply.status / 100 == 1;
    if (headerCount(reply.headers, "Content-Length") == 0 && headerCount(reply.headers, "Transfer-Encoding") == 0 &&
        !(reply.status == 204 || reply.status == 304)) {
      out += reply.chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(bodyLen) + "\r\n";
    }
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (!writeAll(stream, out)) return;

    if (!noBody && bodyLen > 0) {
      // Mid-body close: send about half of the body, then cut.
      uint64_t limit = reply.fault == Reply::Fault::CloseMidBody ? bodyLen / 2 : bodyLen;
      // At least 1, or the loop below would not advance.
      size_t piece = std::max<size_t>(reply.chunkSize, 1);
      std::string data;
      for (uint64_t off = 0; off < limit; off += piece) {
        uint64_t n = std::min<uint64_t>(piece, limit - off);
        if (reply.generatedSize > 0) {
          data.resize(n);
          for (uint64_t i = 0; i < n; ++i) data[i] = generatedByte(off + i);
        } else {
          data.assign(reply.body, off, n);
        }
        if (reply.chunked) {
          char size[32];
          // Chunk sizes are hexadecimal: a 16384-byte piece is announced as 4000. n was taken
          // before the framing is added to data, so it counts body bytes only.
          std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(n));
          data = size + data + "\r\n";
        }
        if (!writeAll(stream, data) || c.stopping()) return;
        // No pause after the last piece.
        if (reply.chunkDelay.count() > 0 && off + n < limit && !c.sleepFor(reply.chunkDelay)) return;
      }
      // Leaves before the last-chunk marker, so the client sees a body that is cut short. With 10
      // bytes and chunkSize 4, limit is 5 and the pieces are 4 and 1.
      if (reply.fault == Reply::Fault::CloseMidBody) return;
      if (reply.chunked && !writeAll(stream, "0\r\n\r\n")) return;
    } else if (!noBody && reply.chunked) {
      if (reply.fault == Reply::Fault::CloseMidBody) return;
      if (!writeAll(stream, "0\r\n\r\n")) return;
    }
    // Reached with this fault when there was no body to cut, as for HEAD; the connection then ends
    // after the head.
    if (reply.fault == Reply::Fault::CloseMidBody) return;
    if (!reply.after.empty() && !writeAll(stream, reply.after)) return;
    if (close) {
      boost::system::error_code ignored;
      c.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
  }
}

}  // namespace zrstest
