#pragma once
// Reads and writes on a plain TCP socket that are tried at once and wait on
// the event loop only when the kernel has nothing to give or no room to
// take. Even an asynchronous operation that completes at once goes through
// the loop's queue and costs an extra poll of the reactor; under load that
// was one system call in three. These are plain functions, not coroutines:
// the caller awaits the loop only for what they leave, and a read or write
// that completes at once costs no coroutine frame.
#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <optional>
#include <type_traits>

#include "common/task.h"

namespace proxy {

inline bool mustWait(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

// Writes what a non-blocking socket takes of buffers now. Gives what is left
// to send through the loop when the kernel had no room for all of it (ec is
// then clear); nothing when all went or the write failed (ec says which).
template <class Buffers>
std::optional<boost::beast::buffers_suffix<Buffers>> writeAtOnce(boost::asio::ip::tcp::socket& socket,
                                                                 const Buffers& buffers,
                                                                 boost::system::error_code& ec) {
  ec = {};
  const size_t done = boost::asio::write(socket, buffers, ec);
  if (!mustWait(ec)) return std::nullopt;
  ec = {};
  std::optional<boost::beast::buffers_suffix<Buffers>> rest(std::in_place, buffers);
  rest->consume(done);
  return rest;
}

// Reads what a plain non-blocking socket has for buffers now into n (with
// ec). False when the read must wait on the loop: always for any other
// stream, whose reads go through its own layer.
template <class Stream, class Buffers>
bool readAtOnce(Stream& stream, const Buffers& buffers, size_t& n, boost::system::error_code& ec) {
  ec = {};
  n = 0;
  if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
    n = stream.read_some(buffers, ec);
    if (!mustWait(ec)) return true;
    ec = {};
  }
  return false;
}

// Work done with reads and writes that complete at once never passes
// through the loop: a body relayed between a client and an endpoint that are
// both always ready, or requests a client pipelines that are answered without
// waiting, would hold the loop, and every other exchange on it, until they
// end. Such a loop gives the loop a turn every so often (so many body bytes
// or pieces, so many requests).
class LoopTurns {
 public:
  // A turn every 16 requests a client pipelines.
  static LoopTurns perRequests() { return LoopTurns(16, 1); }
  // A turn every 256 KiB of relayed body, and at least every 16 pieces
  // however small: a piece costs a read and a write whatever its size.
  static LoopTurns perBodyBytes() { return LoopTurns(kBodyBytes, kBodyBytes / 16); }
  static constexpr size_t kBodyBytes = 256 * 1024;

  // Counts a step (a request: 1; a body piece: its bytes); true when the
  // loop's turn has come. A turn costs one pass through the loop's queue.
  bool due(size_t amount) {
    used_ += std::max(amount, minStep_);
    if (used_ < budget_) return false;
    used_ = 0;
    return true;
  }

 private:
  LoopTurns(size_t budget, size_t minStep) : budget_(budget), minStep_(minStep) {}

  size_t budget_;
  size_t minStep_;
  size_t used_ = 0;
};

// Lets every handler queued on the executor's loop run before going on.
template <class Executor>
Task<void> giveLoopATurn(Executor executor) {
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

}  // namespace proxy
