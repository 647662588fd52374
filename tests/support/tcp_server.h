#pragma once
// The accept loop under the test peers (receiver, forward proxy): listens on
// 127.0.0.1, serves each connection on its own thread, and stops within a
// bounded time by shutting down every socket it knows of.
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace zrstest {

class TcpServer;

// Handed to the connection handler.
class Connection {
 public:
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  int index() const { return index_; }  // 0 for the first accepted connection
  bool stopping() const;
  // Sleeps up to d in small steps; false when the server began stopping.
  bool sleepFor(std::chrono::milliseconds d) const;
  // Other sockets the handler opened (an upstream connection, say) are shut
  // down with the server's own when it stops. Untrack before closing them.
  void track(int fd);
  void untrack(int fd);

 private:
  friend class TcpServer;
  Connection(TcpServer& server, boost::asio::ip::tcp::socket socket, int index)
      : server_(server), socket_(std::move(socket)), index_(index) {}
  TcpServer& server_;
  boost::asio::ip::tcp::socket socket_;
  int index_;
};

class TcpServer {
 public:
  using Handler = std::function<void(Connection&)>;

  explicit TcpServer(Handler handler);
  ~TcpServer();  // stop()
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Binds 127.0.0.1:port (0: an ephemeral port) and starts accepting; throws
  // std::runtime_error when the port cannot be bound.
  void start(uint16_t port = 0);
  // Stops accepting, shuts down all connections and joins every thread.
  void stop();
  uint16_t port() const { return port_; }
  int connectionCount() const { return accepted_.load(); }

 private:
  friend class Connection;
  void acceptLoop();
  void serveOne(boost::asio::ip::tcp::socket socket, int fd, int index);
  void track(int fd);
  void untrack(int fd);

  Handler handler_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptThread_;
  std::mutex mu_;
  std::set<int> liveFds_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers_;
};

}  // namespace zrstest
