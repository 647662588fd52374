/*
 * Runs a single background thread that accepts connections and deals with them one after another:
 * read a request, store it, ask the handler for a Reply, send it and close. Tests read copies of
 * the stored requests from their own thread, with a mutex guarding the list. The destructor raises
 * a stop flag that the loops check between short polls, joins the thread, and then closes the
 * sockets still open. A handler runs on the background thread, so state it shares with a test
 * needs its own synchronization.
 */
#pragma once
// A minimal HTTP/1.1 receiver on 127.0.0.1 for push-client tests: records
// every request and answers what the test's handler says, or never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/strings.h"

namespace promclient_test {

// Filled by readRequest in arrival order. Header names keep their case and repeated headers stay
// separate entries, so tests can check both.
struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;

  // Every value sent under exactly this name.
  std::vector<std::string> values(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (n == name) out.push_back(v);
    }
    return out;
  }
  // Meant for checks that a header is absent in any spelling, where values() would miss one sent
  // in another case.
  bool hasHeaderIgnoringCase(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (proxy::toLower(n) == proxy::toLower(name)) return true;
    }
    return false;
  }
};

// status and body are ignored when neverAnswer is set. For 204 the body is left out even if one is
// given.
struct Reply {
  int status = 200;
  std::string body;
  bool neverAnswer = false;  // keep the connection open and say nothing
};

class Receiver {
 public:
  using Handler = std::function<Reply(const ReceivedRequest&)>;

  // Listens on 127.0.0.1:port (0: any free port).
  explicit Receiver(Handler handler, uint16_t port = 0) : handler_(std::move(handler)) {
    // The socket is listening before the constructor returns, so a client may connect at once and
    // wait in the backlog until the thread accepts it.
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket");
    // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT, which
    // is common here because this side closes first.
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0) {
      ::close(listenFd_);
      // The destructor does not run when a constructor throws, so the socket is closed by hand
      // before this.
      throw std::runtime_error("bind/listen on 127.0.0.1");
    }
    // With port 0 the system picks the port, and reading the address back is the way to learn
    // which one.
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the port is known and all members are constructed, since serve() uses
    // them right away.
    thread_ = std::thread([this] { serve(); });
  }

  ~Receiver() {
    // The order matters: the flag ends the loop, and the join makes sure that nobody still uses
    // held_ or the listening socket when they are closed.
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listenFd_);
  }

  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Returns a copy, so the caller can go through it without the lock while more requests arrive.
  std::vector<ReceivedRequest> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  size_t requestCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.size();
  }

  // A port that was free a moment ago, for a receiver started later.
  static uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose. Closing the socket frees the number again, so another process
    // could take it before the caller does.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

 private:
  // Timeout and poll error both give false, and the callers then check their stop conditions and
  // try again.
  static bool waitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

  void serve() {
    while (!stop_) {
      // The 20 ms limit is what lets an idle receiver notice stop_; a blocking accept would hang
      // the join in the destructor.
      if (!waitReadable(listenFd_, 20)) continue;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      handle(fd);
    }
  }

  // Reads one request (head and Content-Length body), bounded in time.
  bool readRequest(int fd, ReceivedRequest& req) {
    std::string data;
    size_t headEnd = std::string::npos;
    size_t bodyLength = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      // The head is parsed once, as soon as its blank line is in. Without a Content-Length the
      // body counts as empty.
      if (headEnd == std::string::npos) {
        headEnd = data.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
          parseHead(data.substr(0, headEnd), req);
          for (const auto& [n, v] : req.headers) {
            if (proxy::toLower(n) == "content-length") bodyLength = std::strtoul(v.c_str(), nullptr, 10);
          }
        }
      }
      // The 4 skips the blank line's CR LF CR LF. For "POST / HTTP/1.1" with "Content-Length: 3"
      // the head ends at 34, the body starts at 38, and 41 bytes are needed.
      if (headEnd != std::string::npos && data.size() >= headEnd + 4 + bodyLength) {
        req.body = data.substr(headEnd + 4, bodyLength);
        return true;
      }
      if (stop_ || std::chrono::steady_clock::now() > deadline) return false;
      if (!waitReadable(fd, 20)) continue;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
  }

  static void parseHead(const std::string& head, ReceivedRequest& req) {
    size_t pos = head.find("\r\n");
    std::string line = head.substr(0, pos);
    // In "POST /write HTTP/1.1" the spaces are at 4 and 11, so the target is the 6 characters from
    // position 5. The query string stays part of it.
    size_t s1 = line.find(' ');
    size_t s2 = line.find(' ', s1 + 1);
    req.method = line.substr(0, s1);
    req.target = line.substr(s1 + 1, s2 - s1 - 1);
    while (pos != std::string::npos) {
      size_t start = pos + 2;
      // The last header has no CR LF after it, because the head was cut before the blank line;
      // npos then takes the rest and ends the loop.
      pos = head.find("\r\n", start);
      std::string h = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
      size_t colon = h.find(':');
      // A line without a colon is skipped. The loop still moves on, as pos was already advanced.
      if (colon == std::string::npos) continue;
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(h.substr(0, colon), value);
    }
  }

  // Codes not listed get a neutral word; clients go by the number.
  static const char* reason(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 204:
        return "No Content";
      case 401:
        return "Unauthorized";
      case 404:
        return "Not Found";
      case 500:
        return "Internal Server Error";
      case 503:
        return "Service Unavailable";
      default:
        return "Status";
    }
  }

  // Takes ownership of fd: each path closes it or puts it in held_ for the destructor to close.
  void handle(int fd) {
    ReceivedRequest req;
    if (!readRequest(fd, req)) {
      ::close(fd);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Stored before the handler runs, so a request that is never answered still counts. The lock
      // is released first, so the handler may call requests() or requestCount().
      requests_.push_back(req);
    }
    Reply reply = handler_(req);
    if (reply.neverAnswer) {
      // Closing here would give the client an error at once instead of the silence the test wants.
      // The list is used by the serving thread alone until the join.
      held_.push_back(fd);
      return;
    }
    std::string out = proxy::formatString("HTTP/1.1 %d %s\r\n", reply.status, reason(reply.status));
    // A 204 response has no body, and HTTP does not allow a Content-Length in it.
    if (reply.status != 204) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "Content-Type: text/plain\r\nConnection: close\r\n\r\n";
    if (reply.status != 204) out += reply.body;
    size_t off = 0;
    while (off < out.size()) {
      // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a client that has
      // already left into an error return instead of a SIGPIPE that would end the test program.
      ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  }

  Handler handler_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<int> held_;
  // Guards requests_, and is mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<ReceivedRequest> requests_;
};

}  // namespace promclient_test
