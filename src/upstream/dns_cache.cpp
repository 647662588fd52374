#include "upstream/dns_cache.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

namespace proxy {

Task<Result<DnsCache::Results>> DnsCache::resolve(const std::string& host, const std::string& port,
                                                  Clock::time_point deadline) {
  std::string key = host + ':' + port;
  const auto now = Clock::now();
  if (auto it = entries_.find(key); it != entries_.end()) {
    if (it->second.expires > now) co_return it->second.results;
    entries_.erase(it);
  }
  using boost::asio::ip::tcp;
  // Shared with the time limit's handler, which may run after this returns.
  auto resolver = std::make_shared<tcp::resolver>(executor_);
  boost::asio::steady_timer limit(executor_);
  if (deadline != Clock::time_point::max()) {
    limit.expires_at(deadline);
    limit.async_wait([resolver](boost::system::error_code ec) {
      if (!ec) resolver->cancel();
    });
  }
  boost::system::error_code ec;
  Results results =
      co_await resolver->async_resolve(host, port, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  limit.cancel();
  if (ec == boost::asio::error::operation_aborted && Clock::now() >= deadline) co_return Error{"i/o timeout"};
  if (ec) co_return Error{ec.message()};
  if (results.empty()) co_return Error{"no such host"};
  // Expired entries go when a new one comes, so the map stays as small as
  // the set of hosts in use.
  for (auto it = entries_.begin(); it != entries_.end();)
    it = it->second.expires <= now ? entries_.erase(it) : std::next(it);
  entries_[key] = Entry{results, now + keep_};
  co_return results;
}

}  // namespace proxy
