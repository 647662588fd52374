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

#include "common/capped_read.h"
#include "common/lazy_alarm.h"

namespace proxy {

// One connection to an endpoint, maybe through a proxy: TCP, then TLS to the
// first hop that speaks it, then (endpoint over TLS behind a TLS proxy) TLS
// to the endpoint inside the first.
//
// Ownership: exactly one owner at a time, by unique_ptr: the exchange that
// runs on it, or the pool while it idles. Its buffers belong to that owner
// alone, so an exchange may hold views into them across awaits; nothing
// taken from the pool or the client may be held past the exchange.
struct UpstreamConnection {
  using Tcp = boost::beast::tcp_stream;
  using Tls = boost::asio::ssl::stream<Tcp&>;
  using TlsInTls = boost::asio::ssl::stream<Tls&>;
  // One read or write of a relayed body, in the connection's own buffers;
  // it also sizes the answer's read buffer. Kept small: a kept connection
  // holds the pages its bodies reached (64 KiB here held 9 MiB more at idle
  // with 64 connections kept after 256 KiB posts).
  static constexpr size_t kRelayBytes = 16 * 1024;
  // A body is long once this much of it has gone through: its further
  // pieces are of kLongRelayBytes, in pages the exchange maps and gives back
  // when the body ends (a third less CPU per byte than small pieces; past
  // this length the mapping costs less than the pieces it saves).
  static constexpr uint64_t kLongBodyAfter = 256 * 1024;
  static constexpr size_t kLongRelayBytes = 64 * 1024;
  // What an endpoint can make the client hold while it answers: the head,
  // a chunk-size line with its extensions, trailers within the head's
  // budget, and the read buffer (whichever of these is pending, plus a read).
  static constexpr ReadLimits kAnswerLimits{.head = size_t{1} << 20, .chunkLine = 4 * 1024, .piece = kRelayBytes};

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
  // bytes (on the socket, in the read buffer or inside a TLS layer): either
  // way it cannot carry another exchange, however briefly it idled. Bytes an
  // endpoint sends after this look and before the next answer cannot be told
  // from that answer: HTTP/1.1 keep-alive leaves that window open.
  bool stillUsable();
  // The endpoint must make progress within limit (zero: no limit) or the
  // connection is closed and timedOut set; clear() the alarm when it has.
  void expectProgress(std::chrono::steady_clock::duration limit) {
    if (limit != std::chrono::steady_clock::duration::zero()) progress.set(limit);
  }
  // The SSL object of the TLS layer that reaches the endpoint, if any.
  SSL* endpointSsl();

  std::string key;
  bool timedOut = false;                            // the progress limit closed it
  bool exchangeEnded = false;                       // the last exchange ended well; none is under way
  std::chrono::steady_clock::time_point idleSince;  // when it went back to the pool
  Tcp tcp;
  LazyAlarm progress;
  std::unique_ptr<Tls> outer;
  std::unique_ptr<TlsInTls> inner;
  // Answer bytes read ahead of the parser, capped by kAnswerLimits.buffer();
  // reserved so reads are not small.
  boost::beast::flat_buffer buffer;
  // Request head, rebuilt per exchange in the same storage.
  std::string head;
  // Relay buffers: request body pieces out, answer body pieces in. Left
  // uninitialised: only bytes a read has just filled are used, and zeroing
  // them would make 32 KiB resident for every connection, small bodies or
  // not. A kept connection holds the pages its largest bodies reached.
  std::array<char, kRelayBytes> up;
  std::array<char, kRelayBytes> down;
};

// A connection idle for idleTimeout (unless zero) is closed, so that a quiet
// service does not hold connections the endpoint has long given up on.
// One pool per outbound client (so per loop), used on that loop only; take()
// hands out ownership, never a view into the pool.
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
