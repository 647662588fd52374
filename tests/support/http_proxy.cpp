/*
 * Runs a small forwarding HTTP proxy on a local port and keeps a list of what it was asked for.
 * The server hands a connection to serve(), which reads requests in a loop and refuses hosts other
 * than the two loopback spellings. CONNECT turns the connection into a byte tunnel, while an
 * absolute-form request is forwarded and its answer relayed. Each request that was read is added
 * to requests_ under mu_, which also wakes waitForRequests().
 */
#include "support/http_proxy.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <limits>

#include "support/tcp_server.h"

namespace zrstest {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

struct Target {
  std::string host;
  std::string port;
  std::string path;  // origin form, for absolute-form requests
};

// Compares the text as written, with no look-up, so any other spelling of a loopback host is
// refused.
bool isLoopback(const std::string& host) { return host == "127.0.0.1" || host == "localhost"; }

// "host:port" (CONNECT) or "http://host[:port]/path" (absolute form).
bool parseTarget(std::string_view t, bool connect, Target& out) {
  std::string_view rest = t;
  if (!connect) {
    if (rest.substr(0, 7) != "http://") return false;
    rest.remove_prefix(7);
  }
  size_t slash = connect ? std::string_view::npos : rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // A query may follow the authority directly: "?x=1" becomes the path "/?x=1".
  if (!out.path.empty() && out.path[0] == '?') out.path = "/" + out.path;
  // The last colon splits host from port. CONNECT has to name a port, while absolute form falls
  // back to 80.
  size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    if (connect) return false;
    out.host = std::string(authority);
    out.port = "80";
  } else {
    out.host = std::string(authority.substr(0, colon));
    out.port = std::string(authority.substr(colon + 1));
  }
  return !out.host.empty() && !out.port.empty();
}

// Copies bytes both ways until either side closes or the server stops.
void tunnel(tcp::socket& a, tcp::socket& b, Connection& c) {
  std::vector<char> buf(64 * 1024);
  pollfd fds[2] = {{a.native_handle(), POLLIN, 0}, {b.native_handle(), POLLIN, 0}};
  tcp::socket* socks[2] = {&a, &b};
  while (!c.stopping()) {
    fds[0].revents = fds[1].revents = 0;
    // The 50 ms limit lets the loop notice stopping() while neither side sends anything.
    int r = ::poll(fds, 2, 50);
    if (r < 0) return;
    for (int i = 0; i < 2; ++i) {
      // Hang-up and error go to read_some too, which reports them through ec and so ends the
      // tunnel.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      error_code ec;
      size_t n = socks[i]->read_some(asio::buffer(buf), ec);
      if (ec) return;
      asio::write(*socks[1 - i], asio::buffer(buf.data(), n), ec);
      if (ec) return;
    }
  }
}

}  // namespace

HttpProxy::HttpProxy() {
  server_ = std::make_unique<TcpServer>([this](Connection& c) { serve(c); });
  server_->start(0);
}

HttpProxy::~HttpProxy() { stop(); }

void HttpProxy::stop() {
  if (server_) server_->stop();
}

uint16_t HttpProxy::port() const { return server_->port(); }

std::string HttpProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<ProxiedRequest> HttpProxy::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool HttpProxy::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Compares n with the length of the whole list, not with the number added since the call. The
  // result is false if the time-out passes first.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void HttpProxy::record(const ProxiedRequest& r) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(r);
  }
  cv_.notify_all();
}

void HttpProxy::serve(Connection& c) {
  tcp::socket& client = c.socket();
  // Lives outside the loop because a read may take in bytes beyond the current message. They
  // belong to the next request or, after CONNECT, to the tunnel.
  boost::beast::flat_buffer buf;
  while (!c.stopping()) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec;
    bool isConnect = false;
    http::read_header(client, buf, parser, ec);
    if (ec) return;
    isConnect = parser.get().method() == http::verb::connect;
    // A CONNECT has no body; reading on would wait for tunnel data.
    if (!isConnect) {
      http::read(client, buf, parser, ec);
      if (ec) return;
    }
    bool keep = parser.keep_alive();
    auto req = parser.release();

    ProxiedRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

    Target t;
    // Also sets r.status, so it has to run before record(r), which stores a copy of r.
    auto answer = [&](int status, const char* text) {
      r.status = status;
      std::string s = "HTTP/1.1 " + std::to_string(status) + " " + text + "\r\nContent-Length: 0\r\n\r\n";
      asio::write(client, asio::buffer(s), ec);
    };
    if (!parseTarget(r.target, isConnect, t)) {
      answer(400, "Bad Request");
      record(r);
      return;
    }
    if (!isLoopback(t.host)) {
      r.refused = true;
      answer(403, "Forbidden");
      record(r);
      if (isConnect) return;
      // The request was read in full, body included, so the connection stands at the start of the
      // next one.
      continue;
    }

    tcp::socket upstream(client.get_executor());
    tcp::resolver resolver(client.get_executor());
    auto eps = resolver.resolve(t.host == "localhost" ? "127.0.0.1" : t.host, t.port, ec);
    if (!ec) asio::connect(upstream, eps, ec);
    if (ec) {
      answer(502, "Bad Gateway");
      record(r);
      if (isConnect) return;
      continue;
    }
    int upFd = upstream.native_handle();
    // Both paths that follow untrack the descriptor before upstream goes out of scope and closes
    // it.
    c.track(upFd);

    if (isConnect) {
      std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      r.status = 200;
      // Recorded before the 200 goes out, so a client that has its answer already finds the entry
      // in requests().
      record(r);
      asio::write(client, asio::buffer(ok), ec);
      if (!ec && buf.size() > 0) asio::write(upstream, buf.data(), ec);  // bytes sent early
      if (!ec) tunnel(client, upstream, c);
      c.untrack(upFd);
      return;
    }

    // Absolute form: forward in origin form, one upstream connection per request.
    req.target(t.path);
    // This header and the next are meant for the proxy, not for the origin server.
    req.erase("Proxy-Connection");
    req.erase("Proxy-Authorization");
    req.keep_alive(false);
    // The body was collected whole, so its framing is set anew from its size, which replaces a
    // chunked coding.
    req.prepare_payload();
    http::write(upstream, req, ec);
    http::response_parser<http::string_body> rp;
    rp.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::beast::flat_buffer upBuf;
    if (!ec) http::read(upstream, upBuf, rp, ec);
    c.untrack(upFd);
    if (ec) {
      answer(502, "Bad Gateway");
      record(r);
      return;
    }
    auto res = rp.release();
    r.status = res.result_int();
    record(r);
    // The upstream was asked to close, so its answer may say so; the client's own keep-alive
    // choice is put in its place.
    res.keep_alive(keep);
    res.prepare_payload();
    http::write(client, res, ec);
    if (ec || !keep) return;
  }
}

}  // namespace zrstest
