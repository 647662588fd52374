#include "http/http_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <ctime>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include "common/fault.h"
#include "common/strings.h"
#include "common/url.h"
#include "config/tls_ciphers.h"
#include "http/http_reader.h"
#include "log/logger.h"
#include "log/stdlog.h"

namespace proxy::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Large enough for any sane header block or chunk framing, small enough to
// bound memory.
const ReadLimits kLimits{};
// Read size on a client connection, so body data arrives in large pieces.
constexpr size_t kReadBufferBytes = 16 * 1024;
// How much of an unread request body is drained to keep the connection.
constexpr uint64_t kDrainLimit = 256 * 1024;

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm gmt{};
  gmtime_r(&now, &gmt);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
  return std::string(buf, n);
}

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped())
      return formatString("%s:%u", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string().c_str(), ep.port());
    return formatString("[%s]:%u", addr.to_string().c_str(), ep.port());
  }
  return formatString("%s:%u", addr.to_string().c_str(), ep.port());
}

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

// Header values must not split the answer's head.
bool safeHeaderText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Why a certificate or key file did not load, from the first entry of
// OpenSSL's error queue: the file's system error, or the decoder's complaint.
// Empties the queue.
std::string loadFailure(const char* what) {
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return formatString("not a PEM %s", what);
  if (ERR_SYSTEM_ERROR(first)) return lowerFirst(std::system_category().message(ERR_GET_REASON(first)));
  const char* reason = ERR_reason_error_string(first);
  return formatString("not a PEM %s (%s)", what, reason != nullptr ? reason : "unknown error");
}

template <class Stream>
auto& lowest(Stream& s) {
  return beast::get_lowest_layer(s);
}

template <class Stream>
class StreamWriter;

// A body whose framing is broken or passes a limit is the client's fault: it
// gets 400 if no answer has begun, and the connection is closed. A failing
// connection gets nothing.
bool clientFault(const error_code& ec) {
  if (ec.category() == limitCategory()) return true;
  return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
         ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream;
}

template <class Stream>
class ParserBody final : public BodyReader {
 public:
  ParserBody(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser, size_t headBytes, bool expectContinue,
             StreamWriter<Stream>& writer)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        headBytes_(headBytes),
        expectContinue_(expectContinue),
        writer_(writer) {}

  Result<size_t> read(char* out, size_t size) override {
    if (parser_.is_done() || size == 0) return size_t{0};
    if (failed_) return Error{"http: invalid Read on closed Body"};
    if (expectContinue_ && !continueSent_) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      error_code ec;
      asio::write(stream_, asio::buffer(kContinue.data(), kContinue.size()), ec);
      continueSent_ = true;
      if (ec) {
        failed_ = true;
        return Error{ec.message()};
      }
    }
    while (!parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = out;
      body.size = size;
      error_code ec;
      readBodySome(stream_, buffer_, parser_, headBytes_, kLimits, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t got = size - parser_.get().body().size;
      if (ec) {
        failed_ = true;
        if (clientFault(ec)) writer_.refuse(400, ec.message());
        if (got > 0) return got;
        if (ec == bhttp::error::partial_message || ec == asio::error::eof) return Error{"unexpected EOF"};
        return Error{ec.message()};
      }
      if (got > 0) return got;
    }
    return size_t{0};
  }

  bool present() const override {
    if (parser_.chunked()) return true;
    auto length = parser_.content_length();
    return length && *length > 0;
  }

  bool continuePending() const { return expectContinue_ && !continueSent_; }
  bool failed() const { return failed_; }

 private:
  Stream& stream_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  size_t headBytes_;
  bool expectContinue_;
  StreamWriter<Stream>& writer_;
  bool continueSent_ = false;
  bool failed_ = false;
};

template <class Stream>
class StreamWriter final : public ResponseWriter {
 public:
  StreamWriter(Stream& stream, bool headRequest, int version, bool keepAlive)
      : stream_(stream), headRequest_(headRequest), version_(version), close_(!keepAlive) {}

  bool writeHead(int status, const HeaderMap& headers, std::optional<uint64_t> contentLength) override {
    if (headWritten_) return false;
    headWritten_ = true;
    if (status < 100 || status > 999) status = 500;
    std::string head = formatString("HTTP/1.1 %d %s\r\n", status, statusText(status).c_str());
    for (const auto& [name, value] : headers.entries()) {
      if (isHopByHop(name) || name == "Content-Length") continue;
      if (!safeHeaderText(name) || !safeHeaderText(value)) continue;
      head += name + ": " + value + "\r\n";
    }
    if (!headers.has("Date")) head += "Date: " + httpDate() + "\r\n";
    bool bodyAllowed = status >= 200 && status != 204 && status != 304;
    if (contentLength && bodyAllowed) {
      head += formatString("Content-Length: %llu\r\n", static_cast<unsigned long long>(*contentLength));
      length_ = contentLength;
      noBody_ = headRequest_;
    } else if (!bodyAllowed || headRequest_) {
      noBody_ = true;
    } else if (version_ >= 11) {
      head += "Transfer-Encoding: chunked\r\n";
      chunked_ = true;
    } else {
      // An HTTP/1.0 client learns the end of the body from the closed connection.
      close_ = true;
    }
    if (close_) {
      head += "Connection: close\r\n";
    } else if (version_ < 11) {
      head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    return send(asio::buffer(head));
  }

  bool write(std::string_view data) override {
    if (!headWritten_ || finished_ || failed_) return false;
    if (noBody_ || data.empty()) return true;
    if (chunked_) {
      std::string size = formatString("%zx\r\n", data.size());
      std::array<asio::const_buffer, 3> parts{asio::buffer(size), asio::buffer(data.data(), data.size()),
                                              asio::buffer("\r\n", 2)};
      return send(parts);
    }
    if (length_) {
      if (written_ + data.size() > *length_) {
        // More than announced: send what was promised and give up on the rest.
        data = data.substr(0, static_cast<size_t>(*length_ - written_));
        if (!data.empty()) send(asio::buffer(data.data(), data.size()));
        written_ = *length_;
        abort();
        return false;
      }
      written_ += data.size();
    }
    return send(asio::buffer(data.data(), data.size()));
  }

  bool finish() override {
    if (!headWritten_ || failed_) return false;
    if (finished_) return true;
    finished_ = true;
    if (chunked_ && !noBody_) return send(asio::buffer("0\r\n\r\n", 5));
    if (length_ && !noBody_ && written_ < *length_) {
      abort();
      return false;
    }
    return true;
  }

  void abort() override {
    failed_ = true;
    close_ = true;
  }

  // Ends the exchange for a fault in the request: answers status with why
  // unless an answer has begun; later writes are dropped and the connection
  // is closed.
  void refuse(int status, std::string_view why) {
    close_ = true;
    if (!headWritten_) {
      HeaderMap headers;
      headers.set("Content-Type", "text/plain; charset=utf-8");
      answer(status, headers, formatString("%d %s: %s", status, statusText(status).c_str(), std::string(why).c_str()));
    }
    failed_ = true;
  }

  bool headWritten() const override { return headWritten_; }
  bool finished() const { return finished_; }
  bool mustClose() const { return close_ || failed_; }

 private:
  template <class Buffers>
  bool send(const Buffers& buffers) {
    if (failed_) return false;
    error_code ec;
    asio::write(stream_, buffers, ec);
    if (ec) {
      failed_ = true;
      close_ = true;
      return false;
    }
    return true;
  }

  Stream& stream_;
  bool headRequest_;
  int version_;
  bool close_;
  bool headWritten_ = false;
  bool finished_ = false;
  bool failed_ = false;
  bool chunked_ = false;
  bool noBody_ = false;
  std::optional<uint64_t> length_;
  uint64_t written_ = 0;
};

template <class Stream>
void writeRaw(Stream& stream, std::string_view text) {
  error_code ec;
  asio::write(stream, asio::buffer(text.data(), text.size()), ec);
}

void badRequest(auto& stream, int status, std::string_view why) {
  std::string body = formatString("%d %s", status, statusText(status).c_str());
  if (!why.empty()) body += ": " + std::string(why);
  writeRaw(stream,
           formatString("HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n%s",
                        status, statusText(status).c_str(), body.c_str()));
}

// Only plain chunked framing is understood. Any other transfer coding leaves
// the body's end unknown (or its content undecodable), and guessing would let
// the rest of the connection be read as further requests.
bool onlyChunked(const RequestParser::value_type& msg) {
  int codings = 0;
  for (const auto& field : msg) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    std::string_view value(field.value().data(), field.value().size());
    size_t start = 0;
    while (start <= value.size()) {
      size_t comma = std::min(value.find(',', start), value.size());
      auto coding = trimSpace(value.substr(start, comma - start));
      if (!coding.empty()) {
        if (toLower(coding) != "chunked") return false;
        ++codings;
      }
      start = comma + 1;
    }
  }
  return codings <= 1;
}

// Closes the connection so that an answer still in flight reaches the client:
// stop sending, then read away what the client still sends for a short while
// instead of resetting the connection on unread data.
void lingerClose(tcp::socket& socket) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    timeval tv{0, 500 * 1000};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    std::array<char, 16384> sink;
    size_t total = 0;
    while (std::chrono::steady_clock::now() < deadline && total < (1u << 20)) {
      size_t n = socket.read_some(asio::buffer(sink), ec);
      if (ec || n == 0) break;
      total += n;
    }
  }
  socket.close(ec);
}

// Without close_notify a TLS client cannot tell an answer that ends with the
// connection from one cut short. It is only sent, not waited for, and only
// when the socket can take it within half a second, so a client that stopped
// reading cannot hold the thread.
void sendCloseNotify(asio::ssl::stream<tcp::socket>& stream) {
  auto& socket = stream.next_layer();
  pollfd writable{socket.native_handle(), POLLOUT, 0};
  if (::poll(&writable, 1, 500) != 1 || (writable.revents & POLLOUT) == 0) return;
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return;
  // Sends the alert, then finds no answer waiting and returns.
  stream.shutdown(ec);
  socket.non_blocking(false, ec);
}

template <class Stream>
void serveConnection(Stream& stream, const std::string& remote, const Handler& handler) {
  // Beast reads as much as the buffer's free capacity, and no less than 512
  // bytes: left to grow on its own the buffer stays small, and a 32 KiB body
  // arrives in 64 reads, each forwarded upstream as its own write.
  beast::flat_buffer buffer(kLimits.buffer());
  buffer.reserve(kReadBufferBytes);
  for (;;) {
    RequestParser parser;
    parser.header_limit(static_cast<uint32_t>(kLimits.head));
    // No limit on bodies (they are streamed). Boost 1.74 compares a disabled
    // limit as smaller than any length, so "no limit" is the largest value.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec;
    size_t headBytes = readHead(stream, buffer, parser, ec);
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::ssl::error::stream_truncated) {
      return;
    }
    if (ec == bhttp::error::header_limit || ec == makeError(LimitError::fieldTooLarge)) {
      badRequest(stream, 431, "");
      return;
    }
    if (ec) {
      if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category())
        badRequest(stream, 400, ec.message());
      return;
    }
    auto& msg = parser.get();
    if (!onlyChunked(msg)) {
      badRequest(stream, parser.chunked() ? 501 : 400, "unsupported transfer encoding");
      return;
    }
    Request request;
    request.method = std::string(msg.method_string());
    request.target = std::string(msg.target());
    request.version = msg.version();
    request.remoteAddr = remote;
    for (const auto& field : msg) {
      auto name = field.name_string();
      request.headers.add(std::string_view(name.data(), name.size()), std::string(field.value()));
    }
    if (request.version >= 11 && !request.headers.has("Host")) {
      badRequest(stream, 400, "missing required Host header");
      return;
    }
    auto uri = parseRequestUri(request.target);
    if (!uri) {
      badRequest(stream, 400, "");
      return;
    }
    request.path = uri->Path;
    request.rawQuery = uri->RawQuery;

    bool expectContinue = request.version >= 11 && toLower(request.headers.get("Expect")) == "100-continue";
    StreamWriter<Stream> writer(stream, request.method == "HEAD", request.version, msg.keep_alive());
    ParserBody<Stream> body(stream, buffer, parser, headBytes, expectContinue && !parser.is_done(), writer);
    request.body = &body;
    try {
      handler(writer, request);
    } catch (const InternalFault& fault) {
      stdlog::printLine("http: internal fault serving %s: %s", remote.c_str(), fault.what());
      return;
    } catch (const std::exception& e) {
      log::errorf("http: fault serving %s: %s", remote.c_str(), e.what());
      return;
    }
    if (!writer.headWritten())
      writer.answer(200, {}, "");
    else if (!writer.finished())
      writer.finish();
    if (writer.mustClose() || body.failed()) return;
    if (!parser.is_done()) {
      // The handler left body unread: drain a little of it to keep the
      // connection, unless the client still waits for "100 Continue".
      if (body.continuePending()) return;
      std::array<char, 16384> sink;
      uint64_t drained = 0;
      while (!parser.is_done() && drained <= kDrainLimit) {
        auto n = body.read(sink.data(), sink.size());
        if (!n || *n == 0) break;
        drained += *n;
      }
      if (!parser.is_done()) return;
    }
  }
}

struct TlsContext {
  asio::ssl::context ctx{asio::ssl::context::tls_server};
};

void serveSocket(tcp::socket socket, const std::shared_ptr<const Handler>& handler,
                 const std::shared_ptr<TlsContext>& tls) {
  error_code ec;
  auto peer = socket.remote_endpoint(ec);
  std::string remote = ec ? std::string("unknown") : endpointText(peer);
  socket.set_option(tcp::no_delay(true), ec);
  if (!tls) {
    serveConnection(socket, remote, *handler);
    lingerClose(socket);
    return;
  }
  asio::ssl::stream<tcp::socket> stream(std::move(socket), tls->ctx);
  stream.handshake(asio::ssl::stream_base::server, ec);
  if (ec) {
    std::string why = ec == asio::error::eof ? std::string("EOF") : ec.message();
    stdlog::printLine("http: TLS handshake error from %s: %s", remote.c_str(), why.c_str());
    lingerClose(stream.next_layer());
    return;
  }
  serveConnection(stream, remote, *handler);
  sendCloseNotify(stream);
  lingerClose(stream.next_layer());
}

Result<std::shared_ptr<TlsContext>> makeTlsContext(const TlsSettings& settings) {
  auto tls = std::make_shared<TlsContext>();
  SSL_CTX* ctx = tls->ctx.native_handle();
  // The listener speaks TLS 1.2 only.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (!settings.cipherSuites.empty()) {
    std::string list = opensslCipherList(settings.cipherSuites);
    if (list.empty() || SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1)
      return Error{"tls: no supported cipher suite among the configured ones"};
  }
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx, settings.certFile.c_str()) != 1)
    return Error{formatString("open %s: %s", settings.certFile.c_str(), loadFailure("certificate").c_str())};
  if (SSL_CTX_use_PrivateKey_file(ctx, settings.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ERR_GET_LIB(ERR_peek_error()) == ERR_LIB_X509 &&
        ERR_GET_REASON(ERR_peek_error()) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      return Error{"tls: private key does not match public key"};
    }
    return Error{formatString("open %s: %s", settings.keyFile.c_str(), loadFailure("private key").c_str())};
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Error{"tls: private key does not match public key"};
  }
  return tls;
}

Result<tcp::endpoint> resolveListenAddress(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Error{formatString("address %s: missing port in address", address.c_str())};
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return Error{formatString("address %s: missing ']' in address", address.c_str())};
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Error{formatString("address %s: too many colons in address", address.c_str())};
  }
  unsigned long portNumber = 0;
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) ||
      (portNumber = std::stoul(port)) > 65535)
    return Error{formatString("address %s: invalid port", address.c_str())};
  auto portValue = static_cast<unsigned short>(portNumber);
  if (host.empty()) return tcp::endpoint(tcp::v6(), portValue);
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, portValue);
  asio::io_context io;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, port, ec);
  if (ec || results.empty())
    return Error{formatString("lookup %s: %s", host.c_str(), ec ? lowerFirst(ec.message()).c_str() : "no such host")};
  // Prefer IPv4, as most resolvers of "localhost" are meant.
  for (const auto& entry : results)
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  return results.begin()->endpoint();
}

bool temporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec.value() == ENFILE ||
         ec == asio::error::try_again;
}

}  // namespace

bool ResponseWriter::answer(int status, const HeaderMap& headers, std::string_view body) {
  if (!writeHead(status, headers, body.size())) return false;
  if (!write(body)) return false;
  return finish();
}

std::string statusText(int status) {
  // The registered reason phrases only: a code that is merely common (444,
  // 499, 599) gets the generic text, like any other unregistered code.
  static constexpr std::pair<int, std::string_view> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, text] : kReasons)
    if (code == status) return std::string(text);
  return formatString("status code %d", status);
}

bool isHopByHop(std::string_view name) {
  return name == "Connection" || name == "Keep-Alive" || name == "Transfer-Encoding" || name == "Te" ||
         name == "Trailer" || name == "Upgrade" || name.substr(0, 6) == "Proxy-";
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    if (seg.empty() || seg == ".") {
      // nothing
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += "/";
    out += seg;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out += "/";
  return out;
}

void Router::handle(std::string path, Handler handler) { exact_.emplace_back(std::move(path), std::move(handler)); }

void Router::handleAll(Handler handler) { fallback_ = std::move(handler); }

void Router::operator()(ResponseWriter& w, Request& r) const {
  if (r.method != "CONNECT" && r.path != "*") {
    std::string clean = cleanPath(r.path);
    if (clean != r.path) {
      std::string location = escapePathText(clean);
      if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
      HeaderMap headers;
      headers.set("Location", location);
      std::string body;
      if (r.method == "GET" || r.method == "HEAD") {
        headers.set("Content-Type", "text/html; charset=utf-8");
        body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
      }
      w.answer(301, headers, body);
      return;
    }
  }
  for (const auto& [path, handler] : exact_) {
    if (path == r.path) {
      handler(w, r);
      return;
    }
  }
  if (fallback_) {
    fallback_(w, r);
    return;
  }
  HeaderMap headers;
  headers.set("Content-Type", "text/plain; charset=utf-8");
  w.answer(404, headers, "404 page not found\n");
}

Result<void> listenAndServe(const std::string& address, const Handler& handler, const std::optional<TlsSettings>& tls,
                            const std::function<void()>& onListening) {
  std::shared_ptr<TlsContext> tlsContext;
  if (tls) {
    auto made = makeTlsContext(*tls);
    if (!made) return Error{made.error()};
    tlsContext = made.value();
  }
  auto endpoint = resolveListenAddress(address);
  if (!endpoint) return Error{formatString("listen tcp %s: %s", address.c_str(), endpoint.error().c_str())};

  // Shared with the connection threads: their sockets must not outlive it.
  auto io = std::make_shared<asio::io_context>();
  tcp::acceptor acceptor(*io);
  error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  if (!ec && endpoint->protocol() == tcp::v6() && endpoint->address().is_unspecified())
    acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) {
    acceptor.bind(*endpoint, ec);
    if (ec) return Error{formatString("listen tcp %s: bind: %s", address.c_str(), lowerFirst(ec.message()).c_str())};
  }
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{formatString("listen tcp %s: %s", address.c_str(), lowerFirst(ec.message()).c_str())};
  if (onListening) onListening();

  auto shared = std::make_shared<const Handler>(handler);
  auto delay = std::chrono::milliseconds(0);
  for (;;) {
    tcp::socket socket(*io);
    acceptor.accept(socket, ec);
    if (ec) {
      if (!temporaryAcceptError(ec))
        return Error{formatString("accept tcp %s: %s", address.c_str(), ec.message().c_str())};
      delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
      stdlog::printLine("http: Accept error: %s; retrying in %lldms", ec.message().c_str(),
                        static_cast<long long>(delay.count()));
      std::this_thread::sleep_for(delay);
      continue;
    }
    delay = std::chrono::milliseconds(0);
    try {
      std::thread(
          [io, shared, tlsContext](tcp::socket s) {
            try {
              serveSocket(std::move(s), shared, tlsContext);
            } catch (const std::exception& e) {
              log::errorf("http: connection fault: %s", e.what());
            }
          },
          std::move(socket))
          .detach();
    } catch (const std::system_error& e) {
      stdlog::printLine("http: cannot start a connection thread: %s", e.what());
    }
  }
}

}  // namespace proxy::http
