#pragma once
// The outbound connections of one client and the idle ones kept alive for
// reuse, a bounded number per scheme, host, port and proxy.
#include <array>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/lazy_alarm.h"

namespace proxy {

// One connection to an endpoint, maybe through a proxy: TCP, then TLS to the
// first hop that speaks it, then (endpoint over TLS behind a TLS proxy) TLS
// to the endpoint inside the first.
struct UpstreamConnection {
  using Tcp = boost::beast::tcp_stream;
  using Tls = boost::asio::ssl::stream<Tcp&>;
  using TlsInTls = boost::asio::ssl::stream<Tls&>;
  static constexpr size_t kRelayBytes = 16 * 1024;

  explicit UpstreamConnection(const boost::asio::any_io_executor& executor, std::string poolKey);
  // A connection whose last exchange ended well ends like a closed one for
  // OpenSSL, which would otherwise take the missing close_notify for an
  // attack and spoil the TLS session kept for the next handshake.
  ~UpstreamConnection();
  UpstreamConnection(const UpstreamConnection&) = delete;
  UpstreamConnection& operator=(const UpstreamConnection&) = delete;

  // Closes the socket at once; pending operations end with an error.
  void close();
  // False when the idle connection was closed by its peer or has unread
  // bytes: either way it cannot carry another exchange.
  bool stillUsable(std::chrono::steady_clock::time_point now);
  // The SSL object of the TLS layer that reaches the endpoint, if any.
  SSL* endpointSsl();

  std::string key;
  bool exchangeEnded = false;                       // the last exchange ended well; none is under way
  std::chrono::steady_clock::time_point idleSince;  // when it went back to the pool
  Tcp tcp;
  std::unique_ptr<Tls> outer;
  std::unique_ptr<TlsInTls> inner;
  // Answer bytes read ahead of the parser; reserved so reads are not small.
  boost::beast::flat_buffer buffer;
  // Request head, rebuilt per exchange in the same storage.
  std::string head;
  // Relay buffers: request body pieces out, answer body pieces in.
  std::array<char, kRelayBytes> up{};
  std::array<char, kRelayBytes> down{};
};

// A connection idle for idleTimeout (unless zero) is closed, so that a quiet
// service does not hold connections the endpoint has long given up on.
class ConnectionPool {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectionPool(const boost::asio::any_io_executor& executor, size_t idlePerKey, Clock::duration idleTimeout);

  // An idle connection for key that still looks alive, or null.
  std::unique_ptr<UpstreamConnection> take(const std::string& key);
  // Keeps conn for reuse, or closes it when its key has enough idle ones.
  void put(std::unique_ptr<UpstreamConnection> conn);
  size_t idleCount() const;

 private:
  // Closes the connections idle for idleTimeout and waits for the next one.
  void sweep();

  size_t idlePerKey_;
  Clock::duration idleTimeout_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<UpstreamConnection>>> idle_;
  bool sweepPending_ = false;
  LazyAlarm sweeper_;
};

}  // namespace proxy
