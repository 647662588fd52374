/*
 * Sends a hand-built HTTP/1.1 request over plain TCP or TLS and reads the answer with Beast. The
 * constructor sets up the TLS context; send() connects if needed, writes head and body, parses the
 * answer, and drops the connection on failure or when the peer does not keep it alive. Connect,
 * handshake, write and read are asynchronous operations that run() waits for, which is how the
 * stream's expiry can end them. Bytes read ahead stay in buf for the current connection.
 */
#include "support/http_client.h"

#include <openssl/ssl.h>
#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <limits>

#include "support/encoding.h"

namespace zrstest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using error_code = boost::system::error_code;

// While connected, exactly one of plain and secure is set; connect() picks it by opt.tls and
// drop() resets both. ioc and ssl are declared before the streams so that they are destroyed after
// them.
struct HttpClient::Impl {
  uint16_t port;
  ClientOptions opt;
  asio::io_context ioc;
  asio::ssl::context ssl{asio::ssl::context::tls_client};
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> secure;
  beast::flat_buffer buf;

  beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }
  bool open() const { return plain || secure; }
  void drop() {
    if (plain) {
      error_code ec;
      plain->socket().close(ec);
    }
    if (secure) {
      error_code ec;
      beast::get_lowest_layer(*secure).socket().close(ec);
    }
    plain.reset();
    secure.reset();
    // Left-over bytes would otherwise be parsed as the start of the next connection's answer.
    buf.clear();
  }

  // Runs one asynchronous step to completion; every step is bounded by the
  // stream's expiry.
  template <class Start>
  error_code run(Start start) {
    error_code result = asio::error::would_block;
    start([&](error_code ec, auto&&...) { result = ec; });
    // A run() that is out of work leaves the context stopped, so without restart() the next step
    // would return at once with would_block.
    ioc.restart();
    ioc.run();
    return result;
  }

  template <class F>
  auto withStream(F f) {
    if (secure) return f(*secure);
    return f(*plain);
  }

  std::string connect() {
    tcp::resolver resolver(ioc);
    error_code ec;
    auto results = resolver.resolve(opt.host, std::to_string(port), ec);
    if (ec) return "resolve: " + ec.message();
    if (opt.tls) {
      secure = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ioc, ssl);
      SSL* s = secure->native_handle();
      if (!opt.serverName.empty()) {
        error_code addrEc;
        // If this parses, serverName is an IP literal, which SNI does not allow, so the name is
        // sent only when parsing fails.
        asio::ip::make_address(opt.serverName, addrEc);
        if (addrEc) SSL_set_tlsext_host_name(s, opt.serverName.c_str());
        if (!opt.caFile.empty()) SSL_set1_host(s, opt.serverName.c_str());
      }
    } else {
      plain = std::make_unique<beast::tcp_stream>(ioc);
    }
    lowest().expires_after(opt.timeout);
    ec = run([&](auto h) { lowest().async_connect(results, h); });
    if (ec) {
      drop();
      return "connect: " + ec.message();
    }
    // Lets small pieces leave at once instead of being held back and joined with later ones.
    lowest().socket().set_option(tcp::no_delay(true), ec);
    if (secure) {
      // The expiry counts from this call, so the handshake gets a full time-out of its own.
      lowest().expires_after(opt.timeout);
      ec = run([&](auto h) { secure->async_handshake(asio::ssl::stream_base::client, h); });
      if (ec) {
        drop();
        return "TLS handshake: " + ec.message();
      }
    }
    return "";
  }

  error_code write(const std::string& data) {
    lowest().expires_after(opt.timeout);
    return withStream([&](auto& s) { return run([&](auto h) { asio::async_write(s, asio::buffer(data), h); }); });
  }

  error_code read(http::response_parser<http::string_body>& p) {
    lowest().expires_after(opt.timeout);
    return withStream([&](auto& s) { return run([&](auto h) { http::async_read(s, buf, p, h); }); });
  }

  // True when an answer (or EOF) may be waiting within d.
  bool readable(std::chrono::milliseconds d) {
    // Bytes already in buf or decrypted inside OpenSSL no longer show on the socket, so poll alone
    // would miss them.
    if (buf.size() > 0) return true;
    if (secure && SSL_pending(secure->native_handle()) > 0) return true;
    pollfd p{lowest().socket().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(d.count())) > 0;
  }
};

HttpClient::HttpClient(uint16_t port, ClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  impl_->opt = std::move(options);
  SSL_CTX* ctx = impl_->ssl.native_handle();
  if (impl_->opt.tlsMinVersion) SSL_CTX_set_min_proto_version(ctx, impl_->opt.tlsMinVersion);
  if (impl_->opt.tlsMaxVersion) SSL_CTX_set_max_proto_version(ctx, impl_->opt.tlsMaxVersion);
  if (!impl_->opt.caFile.empty()) {
    error_code ec;
    impl_->ssl.load_verify_file(impl_->opt.caFile, ec);
    impl_->ssl.set_verify_mode(asio::ssl::verify_peer, ec);
  } else {
    error_code ec;
    impl_->ssl.set_verify_mode(asio::ssl::verify_none, ec);
  }
}

HttpClient::~HttpClient() { close(); }

bool HttpClient::connected() const { return impl_->open(); }

void HttpClient::close() { impl_->drop(); }

ClientResponse HttpClient::send(const ClientRequest& req) {
  ClientResponse out;
  auto fail = [&](const std::string& what) {
    out.error = what;
    impl_->drop();
    return out;
  };
  if (!impl_->open()) {
    // Becomes empty when the connect succeeds; a send over a connection that is still open leaves
    // it as it was.
    connectError_ = impl_->connect();
    if (!connectError_.empty()) return fail(connectError_);
  }

  std::string head = req.method + " " + req.target + " HTTP/1.1\r\n";
  if (headerCount(req.headers, "Host") == 0)
    head += "Host: " + impl_->opt.host + ":" + std::to_string(impl_->port) + "\r\n";
  for (const auto& [n, v] : req.headers) head += n + ": " + v + "\r\n";
  if (req.basicAuth) head += "Authorization: " + basicAuthValue(req.basicAuth->first, req.basicAuth->second) + "\r\n";
  // A length or transfer coding given by the caller goes out as it stands, with no second header
  // added, even when it does not match the body.
  bool ownLength = headerCount(req.headers, "Content-Length") > 0 || headerCount(req.headers, "Transfer-Encoding") > 0;
  if (!ownLength) {
    if (req.chunked)
      head += "Transfer-Encoding: chunked\r\n";
    else if (!req.body.empty() || req.sendContentLengthZero)
      head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  head += "\r\n";

  // The body as the pieces it goes out in.
  std::vector<std::string> pieces;
  if (req.chunked) {
    // At least 1, since a chunkSize of 0 would never advance off. Ten bytes with a chunkSize of 4
    // go out as chunks of 4, 4 and 2, then the closing zero-size chunk.
    size_t piece = std::max<size_t>(req.chunkSize, 1);
    for (size_t off = 0; off < req.body.size(); off += piece) {
      size_t n = std::min(piece, req.body.size() - off);
      char size[32];
      // Chunk sizes are hexadecimal: 8192 bytes are announced as 2000.
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      pieces.push_back(size + req.body.substr(off, n) + "\r\n");
    }
    pieces.push_back("0\r\n\r\n");
  } else if (!req.body.empty()) {
    pieces.push_back(req.body);
  }
  auto writeBody = [&]() -> error_code {
    if (!req.afterChunk) {
      std::string all;
      for (const auto& p : pieces) all += p;
      return impl_->write(all);
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (auto ec = impl_->write(pieces[i])) return ec;
      // In a chunked request the last piece is the closing chunk, so the callback runs after each
      // data chunk, the final one included, but not after the closing one.
      if (i + 1 < pieces.size()) req.afterChunk(i);
    }
    return {};
  };
  bool hasBody = !pieces.empty();

  bool expectContinue = equalsIgnoreCase(headerValue(req.headers, "Expect"), "100-continue");
  std::optional<http::response_parser<http::string_body>> parser;
  // A parser handles a single message, so the answer that follows a 100 needs a fresh one. An
  // answer to HEAD may state a length but carries no body, and skip keeps the parser from waiting
  // for it.
  auto newParser = [&] {
    parser.emplace();
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser->header_limit(64 * 1024);
    if (req.method == "HEAD") parser->skip(true);
  };
  newParser();

  // Without a body there is nothing to hold back, so an Expect header alone takes the ordinary
  // path.
  if (expectContinue && hasBody) {
    if (auto ec = impl_->write(head)) return fail("write: " + ec.message());
    bool finalAnswer = false;
    // Silence for continueWait counts as permission: the body goes out and the first answer is
    // read afterwards.
    if (impl_->readable(impl_->opt.continueWait)) {
      if (auto ec = impl_->read(*parser)) return fail("read: " + ec.message());
      if (parser->get().result_int() == 100) {
        out.gotContinue = true;
        newParser();
      } else {
        finalAnswer = true;  // answered without wanting the body
      }
    }
    if (!finalAnswer) {
      if (auto ec = writeBody()) return fail("write: " + ec.message());
      if (auto ec = impl_->read(*parser)) return fail("read: " + ec.message());
    }
  } else {
    error_code ec;
    if (req.afterChunk) {
      ec = impl_->write(head);
      if (!ec) ec = writeBody();
    } else {
      std::string all = head;
      for (const auto& p : pieces) all += p;
      ec = impl_->write(all);
    }
    if (ec) return fail("write: " + ec.message());
    if ((ec = impl_->read(*parser))) return fail("read: " + ec.message());
    // An unasked-for 100 Continue is skipped.
    while (parser->get().result_int() == 100) {
      out.gotContinue = true;
      newParser();
      if (auto ec = impl_->read(*parser)) return fail("read: " + ec.message());
    }
  }

  const auto& res = parser->get();
  out.status = res.result_int();
  out.reason = std::string(res.reason());
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = res.body();
  out.chunked = parser->chunked();
  // False when the peer asked to close or when the body's end is the end of the stream; the next
  // send() then connects again.
  if (!parser->keep_alive()) impl_->drop();
  return out;
}

ClientResponse httpRequest(uint16_t port, const ClientRequest& request, const ClientOptions& options) {
  HttpClient c(port, options);
  return c.send(request);
}

std::string basicAuthValue(const std::string& user, const std::string& password) {
  return "Basic " + base64StdEncode(user + ":" + password);
}

}  // namespace zrstest
