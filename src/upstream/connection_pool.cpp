#include "upstream/connection_pool.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace proxy {

UpstreamConnection::UpstreamConnection(const boost::asio::any_io_executor& executor, std::string poolKey)
    : key(std::move(poolKey)),
      tcp(executor),
      progress(executor,
               [this] {
                 timedOut = true;
                 close();
               }),
      buffer(kAnswerLimits.buffer()) {
  buffer.reserve(kRelayBytes);
}

UpstreamConnection::~UpstreamConnection() {
  if (!exchangeEnded) return;
  for (SSL* ssl : {inner ? inner->native_handle() : nullptr, outer ? outer->native_handle() : nullptr})
    if (ssl != nullptr) SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
}

void UpstreamConnection::close() {
  boost::system::error_code ignored;
  tcp.socket().close(ignored);
}

bool UpstreamConnection::stillUsable() {
  if (!tcp.socket().is_open() || buffer.size() != 0) return false;
  // Looked at before every reuse, however fresh: an endpoint that sent more
  // than its answer, or closed, must not hand the next request its bytes.
  // Through TLS the look is a read that must find nothing: bytes may wait
  // inside the TLS layers (records read ahead, not yet decrypted) where no
  // peek at the socket sees them, and the layers deal with what is no data
  // (a session ticket) or an end (close_notify) themselves.
  char byte = 0;
  boost::system::error_code ec;
  if (inner) {
    inner->read_some(boost::asio::buffer(&byte, 1), ec);
  } else if (outer) {
    outer->read_some(boost::asio::buffer(&byte, 1), ec);
  } else {
    ssize_t n = ::recv(tcp.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

SSL* UpstreamConnection::endpointSsl() {
  if (inner) return inner->native_handle();
  if (outer) return outer->native_handle();
  return nullptr;
}

ConnectionPool::ConnectionPool(const boost::asio::any_io_executor& executor, size_t idlePerKey,
                               Clock::duration idleTimeout)
    : idlePerKey_(idlePerKey), idleTimeout_(idleTimeout), sweeper_(executor, [this] { sweep(); }) {}

std::unique_ptr<UpstreamConnection> ConnectionPool::take(const std::string& key) {
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& list = it->second;
  const auto now = Clock::now();
  // Most recently used first: the least likely to have been closed by an
  // idle limit of the peer.
  while (!list.empty()) {
    std::unique_ptr<UpstreamConnection> conn = std::move(list.back());
    list.pop_back();
    const bool fresh = idleTimeout_ == Clock::duration::zero() || now - conn->idleSince < idleTimeout_;
    if (fresh && conn->stillUsable()) return conn;
  }
  return nullptr;
}

void ConnectionPool::put(std::unique_ptr<UpstreamConnection> conn) {
  if (idlePerKey_ == 0) return;
  conn->idleSince = Clock::now();
  auto& list = idle_[conn->key];
  // The oldest goes: it has waited longest and is the likeliest dead.
  if (list.size() >= idlePerKey_) list.erase(list.begin());
  list.push_back(std::move(conn));
  if (!sweepPending_ && idleTimeout_ != Clock::duration::zero()) {
    sweepPending_ = true;
    sweeper_.set(idleTimeout_);
  }
}

size_t ConnectionPool::idleCount() const {
  size_t n = 0;
  for (const auto& [key, list] : idle_) n += list.size();
  return n;
}

void ConnectionPool::sweep() {
  sweepPending_ = false;
  const auto now = Clock::now();
  auto oldest = Clock::time_point::max();
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    // Oldest first in each list.
    size_t expired = 0;
    while (expired < list.size() && now - list[expired]->idleSince >= idleTimeout_) ++expired;
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(expired));
    if (list.empty()) {
      it = idle_.erase(it);
      continue;
    }
    oldest = std::min(oldest, list.front()->idleSince);
    ++it;
  }
  if (oldest != Clock::time_point::max()) {
    sweepPending_ = true;
    sweeper_.set(oldest + idleTimeout_ - now);
  }
}

}  // namespace proxy
