#pragma once
// A tiny HTTP/1.1 server for tests of the outbound client: 127.0.0.1 only,
// one thread per connection, keep-alive, Content-Length and chunked request
// bodies, optional TLS. It records every request and counts connections.
// Every wait is bounded; the destructor stops and joins everything.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testpeer {

struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value under name (compared without regard to case), or empty.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
    return {};
  }
  bool has(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return true;
    return false;
  }
};

struct Response {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, written verbatim instead of the fields above.
  std::string raw;
  // When set, the body is produced by this function (after a head with
  // Content-Length streamLength); it returns false when a write failed.
  std::function<bool(const std::function<bool(const char*, size_t)>& write)> stream;
  uint64_t streamLength = 0;
  // Close the connection after the answer.
  bool close = false;
};

using Handler = std::function<Response(const Request&)>;

class HttpPeer {
 public:
  // tls: a server context to speak TLS with (the peer takes no ownership).
  explicit HttpPeer(Handler handler, SSL_CTX* tls = nullptr) : handler_(std::move(handler)), tls_(tls) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0)
      throw std::runtime_error("test peer: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  ~HttpPeer() {
    stopping_ = true;
    acceptThread_.join();
    ::close(listenFd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int accepted() const { return accepted_.load(); }
  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
  }

 private:
  static constexpr auto kIdleLimit = std::chrono::seconds(20);

  struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string buf;
  };

  // Writes to a client that has gone must fail, not end the test program.
  static void ignorePipeOnThisThread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

  void acceptLoop() {
    ignorePipeOnThisThread();
    while (!stopping_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard<std::mutex> guard(mutex_);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Waits until fd is readable; false on stop or when idle too long.
  bool waitReadable(int fd) {
    auto deadline = std::chrono::steady_clock::now() + kIdleLimit;
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, 50);
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return false;
    }
    return false;
  }

  bool fill(Conn& c) {
    char tmp[65536];
    for (;;) {
      if (!(c.ssl && SSL_pending(c.ssl) > 0) && !waitReadable(c.fd)) return false;
      long n;
      if (c.ssl) {
        n = SSL_read(c.ssl, tmp, sizeof tmp);
        if (n <= 0) {
          int err = SSL_get_error(c.ssl, static_cast<int>(n));
          if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
          return false;
        }
      } else {
        n = ::recv(c.fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
      }
      c.buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }

  bool writeAll(Conn& c, const char* data, size_t len) {
    while (len > 0) {
      long n;
      if (c.ssl) {
        n = SSL_write(c.ssl, data, static_cast<int>(std::min<size_t>(len, 1 << 20)));
      } else {
        pollfd p{c.fd, POLLOUT, 0};
        if (::poll(&p, 1, 20000) <= 0) return false;
        n = ::send(c.fd, data, len, MSG_NOSIGNAL);
      }
      if (n <= 0) return false;
      data += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }

  bool readLine(Conn& c, std::string& line) {
    for (;;) {
      size_t eol = c.buf.find("\r\n");
      if (eol != std::string::npos) {
        line = c.buf.substr(0, eol);
        c.buf.erase(0, eol + 2);
        return true;
      }
      if (!fill(c)) return false;
    }
  }

  bool readExact(Conn& c, size_t n, std::string& out) {
    while (c.buf.size() < n)
      if (!fill(c)) return false;
    out.append(c.buf, 0, n);
    c.buf.erase(0, n);
    return true;
  }

  bool readRequest(Conn& c, Request& req) {
    std::string line;
    if (!readLine(c, line)) return false;
    size_t a = line.find(' '), b = line.rfind(' ');
    if (a == std::string::npos || a == b) return false;
    req.method = line.substr(0, a);
    req.target = line.substr(a + 1, b - a - 1);
    for (;;) {
      if (!readLine(c, line)) return false;
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string::npos) return false;
      size_t v = line.find_first_not_of(" \t", colon + 1);
      req.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
    }
    if (req.header("Transfer-Encoding") == "chunked") {
      for (;;) {
        if (!readLine(c, line)) return false;
        size_t size = std::stoul(line.substr(0, line.find(';')), nullptr, 16);
        if (size == 0) {
          do {
            if (!readLine(c, line)) return false;
          } while (!line.empty());
          break;
        }
        if (!readExact(c, size, req.body) || !readLine(c, line)) return false;
      }
    } else if (req.has("Content-Length")) {
      if (!readExact(c, std::stoul(req.header("Content-Length")), req.body)) return false;
    }
    return true;
  }

  bool writeResponse(Conn& c, const Response& r) {
    if (!r.raw.empty()) return writeAll(c, r.raw.data(), r.raw.size());
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
    for (const auto& [n, v] : r.headers) head += n + ": " + v + "\r\n";
    uint64_t length = r.stream ? r.streamLength : r.body.size();
    head += "Content-Length: " + std::to_string(length) + "\r\n";
    if (r.close) head += "Connection: close\r\n";
    head += "\r\n";
    if (!writeAll(c, head.data(), head.size())) return false;
    if (r.stream) return r.stream([&](const char* d, size_t n) { return writeAll(c, d, n); });
    return writeAll(c, r.body.data(), r.body.size());
  }

  void serve(int fd) {
    ignorePipeOnThisThread();
    Conn c;
    c.fd = fd;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, &SSL_free);
    bool ok = true;
    if (tls_) {
      ssl.reset(SSL_new(tls_));
      SSL_set_fd(ssl.get(), fd);
      c.ssl = ssl.get();
      // Blocking handshake, bounded by the client's own behaviour and a
      // receive time limit on the socket.
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ok = SSL_accept(c.ssl) == 1;
    }
    while (ok && !stopping_) {
      Request req;
      if (!readRequest(c, req)) break;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        requests_.push_back(req);
      }
      Response resp = handler_(req);
      if (!writeResponse(c, resp) || resp.close || !resp.raw.empty()) break;
    }
    if (c.ssl && ok) SSL_shutdown(c.ssl);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  Handler handler_;
  SSL_CTX* tls_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptThread_;
  mutable std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<Request> requests_;
};

}  // namespace testpeer
