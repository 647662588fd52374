#include "support/tcp_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <stdexcept>

namespace zrstest {

namespace asio = boost::asio;
using asio::ip::tcp;

bool Connection::stopping() const { return server_.stopping_.load(); }

bool Connection::sleepFor(std::chrono::milliseconds d) const {
  auto deadline = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stopping()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
  }
  return !stopping();
}

void Connection::track(int fd) { server_.track(fd); }
void Connection::untrack(int fd) { server_.untrack(fd); }

TcpServer::TcpServer(Handler handler) : handler_(std::move(handler)), acceptor_(ioc_) {}

TcpServer::~TcpServer() { stop(); }

void TcpServer::start(uint16_t port) {
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    throw std::runtime_error("test server cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  port_ = acceptor_.local_endpoint().port();
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void TcpServer::acceptLoop() {
  while (!stopping_) {
    // Poll with a short time-out so that stop() is noticed promptly.
    pollfd p{acceptor_.native_handle(), POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    if (r <= 0) continue;
    boost::system::error_code ec;
    tcp::socket sock(ioc_);
    acceptor_.accept(sock, ec);
    if (ec) continue;
    sock.set_option(tcp::no_delay(true), ec);
    int index = accepted_++;
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) break;
    int fd = sock.native_handle();
    liveFds_.insert(fd);
    // Join the threads of connections that have ended, so a long test with
    // many short connections does not pile them up.
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, fd, index, done, s = std::move(sock)]() mutable {
                          serveOne(std::move(s), fd, index);
                          done->store(true);
                        }),
                        done});
  }
}

void TcpServer::serveOne(tcp::socket socket, int fd, int index) {
  Connection c(*this, std::move(socket), index);
  try {
    handler_(c);
  } catch (const std::exception& e) {
    // A broken connection ends its handler; say why in the test log.
    std::fprintf(stderr, "test server connection %d: %s\n", index, e.what());
  }
  // Forget the descriptor before the socket closes it, so that stop() never
  // shuts down a number the system has handed out again.
  untrack(fd);
}

void TcpServer::track(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  liveFds_.insert(fd);
  if (stopping_) ::shutdown(fd, SHUT_RDWR);
}

void TcpServer::untrack(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  liveFds_.erase(fd);
}

void TcpServer::stop() {
  if (stopping_.exchange(true)) {
    // Already stopping or stopped; the first caller joins.
    return;
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  boost::system::error_code ec;
  acceptor_.close(ec);
  std::list<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Wakes every blocked read and write; handlers then return.
    for (int fd : liveFds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& w : workers)
    if (w.thread.joinable()) w.thread.join();
}

}  // namespace zrstest
