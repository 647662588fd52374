#pragma once
// One client connection, served as a coroutine on its loop: requests are read
// one after another with time limits, handed to the loop's handler, and the
// connection is kept alive when both sides allow it.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/task.h"
#include "http/http_server.h"

namespace proxy::http {

// The live connections of one loop, for a graceful stop and for freeing
// descriptors when they run out. Used only on the loop's own thread.
class LoopConnections {
 public:
  struct Entry {
    boost::asio::ip::tcp::socket* socket = nullptr;
    bool busy = false;                                     // between a request's first byte and its answer's end
    Request* request = nullptr;                            // the request being served, if any
    std::chrono::steady_clock::time_point waitingSince{};  // when it last became idle
  };

  void add(Entry* entry) { entries_.insert(entry); }
  void remove(Entry* entry) { entries_.erase(entry); }
  size_t size() const { return entries_.size(); }
  bool stopping() const { return stopping_; }
  // No new requests from here on: idle connections are closed now, busy
  // ones after their exchange.
  void beginStop();
  // Closes every connection left and tells their handlers the client is
  // gone; gives how many there were.
  size_t closeAll();
  // Closes up to most of the connections that wait for a request (new ones
  // that have sent nothing yet and kept-alive ones between requests), those
  // waiting longest first, to free descriptors for new clients; never one
  // with an exchange in progress. Gives how many it closed.
  size_t closeWaiting(size_t most);

 private:
  std::unordered_set<Entry*> entries_;
  bool stopping_ = false;
};

// What every connection of a loop shares: owned by the server's loop and
// used on that loop's thread only. Connections interleave at every await, so
// none holds a reference into it across one: a spare buffer is moved out
// (owned) before use, and moved back when the connection idles.
struct LoopContext {
  const Handler* handler = nullptr;
  ServerLimits limits;
  boost::asio::ssl::context* tls = nullptr;  // null: plain HTTP
  LoopConnections connections;
  // Read buffers that connections waiting for their next request gave back,
  // for the next one that has bytes to read: a kept-alive connection then
  // allocates nothing per request, and an idle one still holds no buffer.
  std::vector<boost::beast::flat_buffer> spareBuffers;
  // The last request target that parsed, short and without a query, with the
  // path it gave: a loop's requests nearly all have the same one. Copied
  // out, never referred to.
  struct ParsedTarget {
    std::string target;
    std::string path;
  };
  std::optional<ParsedTarget> lastTarget;
};

// Serves one accepted connection until it ends.
Task<void> serveConnection(boost::asio::ip::tcp::socket socket, LoopContext& loop);

}  // namespace proxy::http
