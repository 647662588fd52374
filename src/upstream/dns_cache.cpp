#include "upstream/dns_cache.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>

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
  // An address needs no resolver, whose lookups run on a thread of their own.
  boost::system::error_code numeric;
  const auto address = boost::asio::ip::make_address(host, numeric);
  if (!numeric && !port.empty() && port.find_first_not_of("0123456789") == std::string::npos && port.size() <= 5) {
    const unsigned long number = std::stoul(port);
    if (number <= 65535) co_return Results::create(tcp::endpoint(address, static_cast<uint16_t>(number)), host, port);
  }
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
